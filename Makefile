# The two commands of a newcomer:
#   make test   set up (Debian packages, configure, build) and run every test
#   make run    set up and start the gateway in a sandbox root with simulated modems
MAKEFLAGS += --no-print-directory
BUILD ?= build
DEMO ?= 0
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup build test test-sanitize test-bigendian fuzz bench acceptance run clean

all: build

setup:
	./scripts/setup-deps.sh

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# a short run: one progress line, each failure in full, the verdict; the whole
# output in $(BUILD)/test.log (the build's in $(BUILD)/build.log)
test: setup
	./scripts/run-tests.sh $(BUILD) $(JOBS)

# every test again with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer: any report fails the test
test-sanitize: setup
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 GSMGW_TEST_NAME="make test-sanitize" \
	  ./scripts/run-tests.sh $(BUILD)-asan $(JOBS) -DGSMGW_SANITIZE=ON

# the unit and line tests on the appliance's byte order: a 32-bit big-endian target under qemu-user
test-bigendian:
	./scripts/test-bigendian.sh $(BUILD)-mips

# every libFuzzer target for RUNS executions (clang; see tests/fuzz)
RUNS ?= 10000000
fuzz:
	./scripts/fuzz.sh $(RUNS)

# every benchmark, one table of figures and goals
bench: build
	./bench/run_all.sh $(BUILD)

# the no-loss acceptance table against the whole built gateway, from outside
# (about 15 minutes; ROWS="2 5" plays some rows, ROWS=--short the drills' short ones)
ROWS ?=
acceptance: build
	$(BUILD)/tests/acceptance/acceptance_no_loss $(ROWS)

# the build is quiet there (its log in $(BUILD)/build.log); DEMO=1 runs the demonstration;
# MODEM=/dev/ttyUSB2 runs the first modem on that real device, the others simulated;
# MODEM_PROFILE=std-qind makes the simulated modems that module (modem_family follows),
# SEND_PACE=answer, MESSAGE_MODE=pdu and DELIVERY_REPORTS=1 set every modem's send_pace,
# message_mode and delivery_reports
MODEM ?=
MODEM_PROFILE ?=
SEND_PACE ?=
MESSAGE_MODE ?=
DELIVERY_REPORTS ?=
run: setup
	DEMO=$(DEMO) MODEM=$(MODEM) MODEM_PROFILE=$(MODEM_PROFILE) SEND_PACE=$(SEND_PACE) MESSAGE_MODE=$(MESSAGE_MODE) \
	  DELIVERY_REPORTS=$(DELIVERY_REPORTS) ./scripts/run-gateway.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-mips $(BUILD)-fuzz
