# The two commands of a newcomer:
#   make test   set up (Debian packages, configure, build) and run every test
#   make run    set up and start the gateway in a sandbox root with simulated modems
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup build test run clean

all: build

setup:
	./scripts/setup-deps.sh

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	./scripts/run-gateway.sh $(BUILD)

clean:
	rm -rf $(BUILD)
