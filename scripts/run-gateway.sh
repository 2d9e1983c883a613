#!/bin/bash
# Starts the gateway core in a sandbox root under the build folder and shows
# what happens. Ctrl-C (or SIGTERM) stops everything it started.
#
#   run-gateway.sh [BUILD [SANDBOX]]   (default: build, BUILD/sandbox)
#
#   GSMGW_MODEL=KVQUAD4        appliance model: KV-MONO (default) one modem, KVQUAD4 four, KVOCTA8 eight
#   GSMGW_TIME_SCALE=0.1       run the daemons' timers ten times faster
#   GSMGW_LIVE_DEBUG=1         show the daemons' debug lines in the live view too
#   GSMGW_PUSH=1               push mode: pushagent posts received messages to the test push server
#   GSMGW_PUSH_PORT=8090       the test push server's port (default: one of this run's slot)
#   GSMGW_PUSH=mqtt            push mode to an MQTT broker: a local mosquitto, and a subscriber whose lines show here
#   GSMGW_MQTT_PORT=11883      that broker's port (default: one of this run's slot)
#   MODEMSIM_RESTART_DELAY=3   seconds a simulated modem takes to restart
#   GSMGW_RUN_BUILT=1          take the programs as they are built in BUILD, do not build
#   GSMGW_RESTART=0            do not restart a daemon that ended unexpectedly (default 1: restart it)
#   GSMGW_RESTART_DELAY=1      seconds before its first restart, doubling to 60 at most
#   DEMO=1                     run the announced demonstration once everything is up
#   MODEM_PROFILE=std-qind     which modem the simulated modems play (modemsim --profiles lists
#                              them; default wind); their modem_family follows it
#   SEND_PACE=answer           every modem's send_pace (fixed or answer; default: its family's)
#   MESSAGE_MODE=pdu           every modem's message_mode (text or pdu; default text)
#   DELIVERY_REPORTS=1         every modem's delivery_reports (0 or 1; default 0)
#   MODEM=/dev/ttyUSB2         the first modem is that real device (the others simulated)
#   MODEM_FAMILY=auto          its modem_family (auto, standard or wind; default auto); with
#                              no MODEM, the simulated modems' (default: their profile's)
#   SIM_PIN=1234               its sim_pin, when its SIM asks for a PIN
set -u
build=${1:-build}
mkdir -p "$build" && build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
root=${2:-$build/sandbox}
mkdir -p "$(dirname "$root")" && root="$(cd "$(dirname "$root")" && pwd)/$(basename "$root")"
gwctl="$build/tools/gwctl/gwctl"
modemsim="$build/tools/modemsim/modemsim"

# ---- settings: one that cannot be used stops the run before anything starts --
bad_setting=0
refuse() { echo "make run: $1"; bad_setting=1; }
is_number() { [[ $1 =~ ^([0-9]+([.][0-9]*)?|[.][0-9]+)$ ]]; }
case "${GSMGW_MODEL:-KV-MONO}" in
  KV-MONO | KVQUAD4 | KVOCTA8) ;;
  *) refuse "GSMGW_MODEL=${GSMGW_MODEL} is not a model: KV-MONO (one modem, the default), KVQUAD4 (four) or KVOCTA8 (eight)" ;;
esac
if [ -n "${GSMGW_TIME_SCALE:-}" ] && ! { is_number "$GSMGW_TIME_SCALE" && [[ $GSMGW_TIME_SCALE =~ [1-9] ]]; }; then
  refuse "GSMGW_TIME_SCALE=$GSMGW_TIME_SCALE cannot be used: it is a number above 0 (1 normal speed, 0.1 ten times faster)"
fi
if [ -n "${GSMGW_PUSH_PORT:-}" ] && ! { [[ $GSMGW_PUSH_PORT =~ ^[0-9]{1,5}$ ]] && [ "$GSMGW_PUSH_PORT" -ge 1 ] && [ "$GSMGW_PUSH_PORT" -le 65535 ]; }; then
  refuse "GSMGW_PUSH_PORT=$GSMGW_PUSH_PORT cannot be used: it is a TCP port from 1 to 65535"
fi
if [ -n "${GSMGW_MQTT_PORT:-}" ] && ! { [[ $GSMGW_MQTT_PORT =~ ^[0-9]{1,5}$ ]] && [ "$GSMGW_MQTT_PORT" -ge 1 ] && [ "$GSMGW_MQTT_PORT" -le 65535 ]; }; then
  refuse "GSMGW_MQTT_PORT=$GSMGW_MQTT_PORT cannot be used: it is a TCP port from 1 to 65535"
fi
case "${GSMGW_PUSH:-0}" in 0 | 1 | mqtt) ;; *) refuse "GSMGW_PUSH=${GSMGW_PUSH} cannot be used: it is 0, 1 (the test push server) or mqtt (a local MQTT broker)" ;; esac
if [ -n "${GSMGW_RESTART_DELAY:-}" ] && ! { is_number "$GSMGW_RESTART_DELAY" && [[ $GSMGW_RESTART_DELAY =~ [1-9] ]]; }; then
  refuse "GSMGW_RESTART_DELAY=$GSMGW_RESTART_DELAY cannot be used: it is a number of seconds above 0 (default 1)"
fi
if [ -n "${MODEMSIM_RESTART_DELAY:-}" ] && ! is_number "$MODEMSIM_RESTART_DELAY"; then
  refuse "MODEMSIM_RESTART_DELAY=$MODEMSIM_RESTART_DELAY cannot be used: it is a number of seconds (default 3)"
fi
case "${MODEM_FAMILY:-auto}" in auto | standard | wind) ;; *) refuse "MODEM_FAMILY=${MODEM_FAMILY} cannot be used: it is auto, standard or wind" ;; esac
# settings of every modem's init strings that a make variable passes through: variable, key, values
modem_settings=("SEND_PACE send_pace fixed|answer" "MESSAGE_MODE message_mode text|pdu" "DELIVERY_REPORTS delivery_reports 0|1")
for row in "${modem_settings[@]}"; do
  read -r variable key values <<<"$row"
  value=${!variable:-}
  [ -z "$value" ] && continue
  [[ "|$values|" == *"|$value|"* ]] || refuse "$variable=$value cannot be used: it is ${values//|/ or }"
done
if [ -n "${MODEM_PROFILE:-}" ] && ! [[ $MODEM_PROFILE =~ ^[a-z0-9-]+$ ]]; then
  refuse "MODEM_PROFILE=$MODEM_PROFILE cannot be used: it is the name of a simulator profile (wind, std-qind ...)"
fi
for flag in GSMGW_LIVE_DEBUG DEMO GSMGW_RUN_BUILT GSMGW_RESTART; do
  case "${!flag:-0}" in 0 | 1) ;; *) refuse "$flag=${!flag} cannot be used: it is 0 or 1" ;; esac
done
if [ $bad_setting = 1 ]; then echo "make run: nothing was started"; exit 1; fi

# ---- this sandbox is ours alone ----------------------------------------------
# A live run holds the lock (through every program it started); a second run
# on the same sandbox stops here instead of removing the first one's files.
exec 9>>"$root.lock"
if ! flock -n 9; then
  echo "make run: the sandbox $root is in use by a live run (pid $(cat "$root.pid" 2>/dev/null || echo '?'), or programs it left running)."
  echo "make run: stop that one first (Ctrl-C in its terminal, or kill -TERM that pid), or use another build folder: make run BUILD=build2"
  exit 1
fi
echo $$ >"$root.pid"

# ---- a quiet build, its log kept ---------------------------------------------
log="$build/build.log"
if [ "${GSMGW_RUN_BUILT:-0}" = 1 ]; then
  echo "taking the programs built in $build as they are"
elif printf 'building (log: %s) ... ' "$log"; { [ -e "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo; } >"$log" 2>&1 &&
   cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >>"$log" 2>&1; then
  echo done
else
  echo FAILED; tail -n 30 "$log"; echo "make run: the build failed; nothing was started"; exit 1
fi
# the simulated modems' profile, and the modem_family that goes with it
profile=${MODEM_PROFILE:-wind}
profile_family=$("$modemsim" --profiles 2>/dev/null | while read -r name family; do [ "$name" = "$profile" ] && echo "$family"; done)
if [ -z "$profile_family" ]; then
  echo "make run: MODEM_PROFILE=$profile is not a profile of the simulator: $("$modemsim" --profiles 2>/dev/null | cut -d' ' -f1 | tr '\n' ' ')"
  echo "make run: nothing was started"; exit 1
fi
sim_family=$profile_family
[ -z "${MODEM:-}" ] && [ -n "${MODEM_FAMILY:-}" ] && sim_family=$MODEM_FAMILY

# ---- ports and IPC keys no other run on this machine uses --------------------
# Run slots are locks in /tmp that every run, of every clone and user, takes
# one of; the slot gives the offsets, which are checked to be free as well.
pick_slot() {
  local n lock
  for n in $(seq 0 99); do
    lock="/tmp/gsmgw-run-slot.$n.lock"
    { : >>"$lock"; } 2>/dev/null || continue
    exec 8>>"$lock"
    chmod 666 "$lock" 2>/dev/null
    if flock -n 8; then
      if "$gwctl" free-offsets $((n * 10)) $((50000 + n * 100)); then
        slot=$n; return 0
      fi
      flock -u 8
    fi
    exec 8>&-
  done
  return 1
}
if ! pick_slot; then echo "make run: no free run slot (ports and IPC keys) on this machine"; exit 1; fi
export GSMGW_PORT_OFFSET=$((slot * 10)) GSMGW_IPC_KEY_OFFSET=$((50000 + slot * 100))

# ---- a real modem for the first line ------------------------------------------
# Checked before anything starts: the usual obstacles get named here rather
# than found in a daemon's standard error.
real_modem=${MODEM:-}
if [ -n "$real_modem" ]; then
  if [ ! -e "$real_modem" ]; then
    echo "make run: $real_modem does not exist (is the modem plugged in? ls /dev/ttyUSB* /dev/ttyACM*)"; exit 1
  fi
  if [ ! -c "$real_modem" ]; then echo "make run: $real_modem is not a character device"; exit 1; fi
  case "$(readlink -f "$real_modem")" in
    /dev/pts/*|/dev/ptmx|/dev/tty) echo "make run: $real_modem is a pseudo-terminal, not a modem"; exit 1 ;;
  esac
  if [ ! -r "$real_modem" ] || [ ! -w "$real_modem" ]; then
    echo "make run: no read and write access to $real_modem (owner $(stat -c '%U:%G' "$real_modem"), mode $(stat -c '%A' "$real_modem"))."
    echo "make run: join its group and log in again: sudo usermod -aG $(stat -c '%G' "$real_modem") $USER"
    exit 1
  fi
  # another program on the port (a modem manager, a terminal) would take the
  # modem's answers away from gsmlinkd
  holders=""
  target=$(readlink -f "$real_modem")
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$target" ] || continue
    pid=${fd#/proc/}; pid=${pid%%/*}
    [ "$pid" = $$ ] && continue
    case " $holders " in *" $pid("*) continue ;; esac
    holders="$holders $pid($(cat "/proc/$pid/comm" 2>/dev/null))"
  done
  if [ -n "$holders" ]; then
    echo "make run: $real_modem is held open by:$holders"
    echo "make run: stop that program first (a modem manager: sudo systemctl stop ModemManager)"
    exit 1
  fi
fi

# ---- the sandbox: a fresh one, the previous run's kept beside it -------------
# One generation is kept: the last run's sandbox becomes $root.previous, and
# the one that was there before goes.
if [ -e "$root" ]; then
  rm -rf "$root.previous" && mv "$root" "$root.previous" ||
    { echo "make run: cannot move the last run's sandbox to $root.previous"; exit 1; }
  echo "the last run's sandbox (inbox, jobs, logs) is kept in $root.previous; this run starts afresh"
fi
mkdir -p "$root"/var/{run,config,Inbox,tmp} "$root/dev" "$root/bin" ||
  { echo "make run: cannot create the sandbox $root"; exit 1; }
export GSMGW_ROOT="$root"
# the demonstration runs the daemons' clocks four times faster, so that its
# steps (a modem reset, seconds between sends) take seconds, not minutes
if [ "${DEMO:-0}" = 1 ]; then export GSMGW_TIME_SCALE=${GSMGW_TIME_SCALE:-0.25}; fi
export GSMGW_TIME_SCALE=${GSMGW_TIME_SCALE:-1}
export GSMGW_LOG_FILE="$root/gsmgw.log"
: >"$GSMGW_LOG_FILE"
printf 'GSMGW_PORT_OFFSET=%s\nGSMGW_IPC_KEY_OFFSET=%s\n' "$GSMGW_PORT_OFFSET" "$GSMGW_IPC_KEY_OFFSET" >"$root/sandbox.env"
model=${GSMGW_MODEL:-KV-MONO}
case "$model" in
  KVOCTA8) modem_count=8 ;;
  KVQUAD4) modem_count=4 ;;
  *) modem_count=1 ;;
esac

pids=()
names=()
outputs=()   # where each program's standard error goes
ended=()     # 1 once its end has been reported
# A daemon of the gateway is started by a function, so that it can be started
# again: restart_with[i] names it ("" for the programs that are not restarted).
restart_with=()
restart_args=()   # the argument of that function (a modem daemon's device)
restart_at=()     # ms of the real clock when it is due to start again (0: not due)
restart_delay=()  # ms of the back-off before its next restart
restart_times=()  # ms of its restarts, the last ten minutes' only
started_at=()     # ms of its last start
demo_pid=
# alive and not a zombie (read from /proc, so no procps is needed)
running() { local stat; stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1; stat=${stat##*) }; [ "${stat%% *}" != Z ]; }
# SIGTERM to everything in the reverse order of starting (the modem daemons
# first, the log view last); whatever has not ended after three seconds is
# killed, so stopping never hangs and nothing is left running.
stop_all() {
  local code=${1:-0}
  trap - INT TERM EXIT
  echo
  echo "stopping..."
  local i pid alive
  [ -n "$demo_pid" ] && kill -TERM "$demo_pid" 2>/dev/null
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null; done
  for _ in $(seq 30); do
    alive=0
    for pid in "${pids[@]}"; do running "$pid" && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do running "$pid" && kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -f "$root.pid"
  echo "stopped; the sandbox stays in $root (the next run keeps it as $root.previous)"
  exit "$code"
}
trap 'stop_all 0' INT TERM
trap 'stop_all $?' EXIT
# A set-up step that failed: its reason, then everything stops.
fail_run() {
  echo "make run: $*"
  stop_all 1
}

# prefix every line of a program's output with its name
label() { sed -u "s|^|[$1] |"; }
now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $((10#$t / 1000)); }
# the first delay in ms: GSMGW_RESTART_DELAY seconds, 1 by default
first_delay_ms=$(awk -v s="${GSMGW_RESTART_DELAY:-1}" 'BEGIN { printf "%d", s * 1000 }')
[ "$first_delay_ms" -ge 1 ] || first_delay_ms=1
# started PID NAME STDERR [START_FUNCTION [ITS_ARGUMENT]]
started() {
  pids+=("$1"); names+=("$2"); outputs+=("$3"); ended+=(0)
  restart_with+=("${4:-}"); restart_args+=("${5:-}"); restart_at+=(0); restart_delay+=("$first_delay_ms")
  restart_times+=(""); started_at+=("$(now_ms)")
}

# How program i ended, in one line (in $ending): which, its exit status or
# signal, where its standard error is. Only for a program that is no longer
# running; not in a subshell, which could not wait for it.
how_it_ended() {
  local i=$1 status how
  wait "${pids[i]}" 2>/dev/null
  status=$?
  if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
    how="killed by signal $((status - 128)) (SIG$(kill -l $((status - 128)) 2>/dev/null))"
  else
    how="exit status $status"
  fi
  ending="${names[i]} (pid ${pids[i]}) ended $2: $how; its standard error: ${outputs[i]}"
}
# Names each program that has ended since the last look; false if one has.
watch_programs() {
  local i one_ended=1
  for i in "${!pids[@]}"; do
    [ "${ended[i]}" = 1 ] && continue
    running "${pids[i]}" && continue
    ended[i]=1
    one_ended=0
    how_it_ended "$i" unexpectedly
    echo "======== $ending ========"
    [ "${restarting:-0}" = 1 ] && schedule_restart "$i"
  done
  [ $one_ended = 1 ]
}
# A daemon that ended comes back after its back-off (1 s doubling to 60 s,
# back to 1 s once it has run ten minutes); after five restarts within ten
# minutes it is left ended, and the run says so.
schedule_restart() {
  local i=$1 now kept="" t count=0
  [ -n "${restart_with[i]}" ] && [ "${GSMGW_RESTART:-1}" = 1 ] || return 0
  now=$(now_ms)
  for t in ${restart_times[i]}; do
    [ $((now - t)) -lt 600000 ] && { kept="$kept $t"; count=$((count + 1)); }
  done
  restart_times[i]=$kept
  if [ $count -ge 5 ]; then
    echo "======== ${names[i]} ended after 5 restarts within ten minutes: not restarted again; its standard error: ${outputs[i]} ========"
    return 0
  fi
  # a daemon that ran ten minutes starts its back-off afresh
  [ $((now - started_at[i])) -ge 600000 ] && restart_delay[i]=$first_delay_ms
  restart_at[i]=$((now + restart_delay[i]))
}
# Starts each daemon whose back-off is over; says so in the form of the line that said it ended.
restart_due() {
  local i now delay count t
  now=$(now_ms)
  for i in "${!pids[@]}"; do
    [ "${restart_at[i]}" != 0 ] && [ "$now" -ge "${restart_at[i]}" ] || continue
    restart_at[i]=0
    delay=${restart_delay[i]}
    if [ -n "${restart_args[i]}" ]; then "${restart_with[i]}" "${restart_args[i]}"; else "${restart_with[i]}"; fi
    pids[i]=$!
    ended[i]=0
    started_at[i]=$now
    restart_times[i]="${restart_times[i]} $now"
    count=0
    for t in ${restart_times[i]}; do count=$((count + 1)); done
    echo "======== ${names[i]} (pid ${pids[i]}) restarted after $(awk -v ms="$delay" 'BEGIN { printf "%g", ms / 1000 }') s (restart $count of 5 within ten minutes); its standard error: ${outputs[i]} ========"
    restart_delay[i]=$((delay * 2 > 60000 ? 60000 : delay * 2))
  done
}
# Waits up to $2 seconds for the command in the rest of the line to succeed
# while the program started last runs; a program that ends, or a condition
# that does not come, stops the run.
await() {
  local what=$1 seconds=$2 last=$((${#pids[@]} - 1)) t
  shift 2
  for ((t = 0; t < seconds * 10; t++)); do
    "$@" && return 0
    running "${pids[last]}" || break
    sleep 0.1
  done
  "$@" && return 0
  ended[last]=1
  if running "${pids[last]}"; then
    fail_run "${names[last]} (pid ${pids[last]}) did not get ready within $seconds s: no $what; its standard error: ${outputs[last]}"
  fi
  how_it_ended "$last" "during set-up"
  fail_run "$ending (no $what)"
}
bound() { [ -S "$root$1" ]; }

echo "sandbox root: $root   run slot $slot: port offset $GSMGW_PORT_OFFSET, IPC key offset $GSMGW_IPC_KEY_OFFSET"
cat <<LOGS
logs (in $root):
  gsmgw.log             the whole system log of the daemons, debug lines too (the live view leaves those out)
  setup.log             gwctl setup: every LD FIFO line and status byte change
  <program>.stderr      each program's standard error (and output): msgvault, smsserver, smsserver-keeper, modemsim, pushagent,
                        gsmlinkd.a.stderr for modem 1's daemon, gsmlinkd.b.stderr for modem 2's ...
  var/tmp/modem.log     the simulated modem's transcript (with several modems modem.log.ttyMU1a ...)
LOGS

# ---- the live view of the system log -----------------------------------------
# Every entry as "[program modem N device] message": the modem daemons log
# under "modem" (modem 1) and "gsmlinkdN-modem" (modem N+1), msgvault and
# pushagent both under "recvapi". Debug lines are left out unless
# GSMGW_LIVE_DEBUG=1, except msgvault's line for each stored message.
# Message texts are ISO 8859-1: gwctl text-filter shows them in the
# terminal's character set.
debug=${GSMGW_LIVE_DEBUG:-0}
# a shell loop, not awk: some awks read a pipe in blocks and would hold lines back
live_view() {
  local ident facility priority message who n letters=abcdefgh
  while IFS=$'\t' read -r ident facility priority message; do
    if [ "$priority" = debug ] && [ "$debug" != 1 ] && [[ $message != *"stored message of modem"* ]]; then continue; fi
    case "$ident" in
      modem) who="gsmlinkd modem 1 ttyMU1a" ;;
      gsmlinkd[1-7]-modem) n=${ident:8:1}; who="gsmlinkd modem $((n + 1)) ttyMU1${letters:n:1}" ;;
      recvapi) who="msgvault/pushagent" ;;
      *) who=$ident ;;
    esac
    # debug lines already start with "debug: "; others get their priority once
    [ "$priority" = info ] || [[ $message == "$priority: "* ]] || message="$priority: $message"
    printf '[%s] %s\n' "$who" "$message"
  done
}
# (tail is the program watched and stopped: the view ends with its input)
tail -n +1 -F --pid=$$ "$GSMGW_LOG_FILE" 2>/dev/null > >(LC_ALL=C live_view | "$gwctl" text-filter) &
started $! "log view" "(the terminal)"

# ---- gwctl setup: what the appliance provides before the daemons start --------
# folders, model file, configuration, pid file, shared memory, the LD FIFO
# reader; its view shows each LD FIFO line and the status bytes
# push mode only when asked (the demonstration asks), and when pushagent is built
push=0
if [ -x "$build/pushagent/pushagent" ] && { [ "${GSMGW_PUSH:-0}" = 1 ] || [ "${GSMGW_PUSH:-0}" = mqtt ] || [ "${DEMO:-0}" = 1 ]; }; then push=1; fi
push_port=${GSMGW_PUSH_PORT:-$((18080 + slot * 10))}
# GSMGW_PUSH=mqtt: pushagent publishes to a broker of this run (protocol 3)
mqtt=0
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
if [ $push = 1 ] && [ "${GSMGW_PUSH:-0}" = mqtt ]; then
  if [ -x "$mosquitto" ] && command -v mosquitto_sub >/dev/null; then
    mqtt=1; push_port=${GSMGW_MQTT_PORT:-$((11883 + slot * 10))}
  else
    echo "make run: GSMGW_PUSH=mqtt needs the mosquitto and mosquitto-clients packages (make setup installs them)"
  fi
fi
# the push port must be free: a program already listening there would take
# (and answer) pushagent's deliveries in place of this run's server or broker
port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if [ $push = 1 ] && { [ $mqtt = 1 ] || [ -x "$build/tools/pushserver/pushserver" ]; } && port_answers "$push_port"; then
  fail_run "the push port 127.0.0.1:$push_port is taken by another program; pick a free one with $([ $mqtt = 1 ] && echo GSMGW_MQTT_PORT || echo GSMGW_PUSH_PORT)=PORT"
fi
setup_args=(--model "$model")
[ $push = 1 ] && setup_args+=(--push --push-server "127.0.0.1:$push_port")
"$gwctl" setup "${setup_args[@]}" > >(tee "$root/setup.log" | label "gwctl setup") 2>&1 &
started $! "gwctl setup" "$root/setup.log"
await "/var/run/gwctl_setup.ready" 10 [ -e "$root/var/run/gwctl_setup.ready" ]
# MQTT mode with the fleet's status too: each modem's, retained, and the appliance's last will
[ $mqtt = 1 ] && sed -i 's/^protocol=.*/protocol=3/' "$root/var/config/http_server_conf" &&
  echo "mqtt-status=1" >>"$root/var/config/http_server_conf_1"
# a push-mode switch would signal the machine's web server: a stand-in on the
# daemons' PATH only logs the call
printf '#!/bin/sh\nprintf "killall\\tuser\\tinfo\\tkillall %%s (stand-in: nothing signalled)\\n" "$*" >>"$GSMGW_LOG_FILE"\n' >"$root/bin/killall"
chmod 755 "$root/bin/killall"

# ---- simulated modems --------------------------------------------------------
# One per modem of the model, each a pty linked at /dev/ttyMU1a ... under the
# sandbox, all steered over one control socket and recorded in /var/tmp/modem.log.
# With MODEM=..., /dev/ttyMU1a is a link to that real device instead (a
# character device that is no pseudo-terminal: gsmlinkd opens it as it is).
devices=()
sim_args=()
for letter in a b c d e f g h; do
  [ ${#devices[@]} -ge "$modem_count" ] && break
  devices+=("/dev/ttyMU1$letter")
  [ -n "$real_modem" ] && [ $letter = a ] && continue
  sim_args+=(--device "/dev/ttyMU1$letter")
done
if [ -n "$real_modem" ]; then
  ln -sfn "$(readlink -f "$real_modem")" "$root/dev/ttyMU1a"
  {
    echo "modem_family=${MODEM_FAMILY:-auto}"
    [ -n "${SIM_PIN:-}" ] && echo "sim_pin=$SIM_PIN"
  } >>"$root/var/config/mdm0_initstrings"
  chmod 600 "$root/var/config/mdm0_initstrings"
  echo "modem 1 (/dev/ttyMU1a) is the real modem $real_modem, modem_family=${MODEM_FAMILY:-auto}"
fi
# The simulated modems' settings: the family of their profile (nothing for
# the wind family, whose file stays as it always was), and the pace asked for.
for ((i = 0; i < modem_count; i++)); do
  file="$root/var/config/mdm${i}_initstrings"
  family_asked=0   # MODEM_FAMILY without MODEM: the simulated modems take it
  [ -z "$real_modem" ] && [ -n "${MODEM_FAMILY:-}" ] && family_asked=1
  if ! { [ -n "$real_modem" ] && [ $i = 0 ]; } && { [ "$sim_family" != wind ] || [ $family_asked = 1 ]; }; then
    echo "modem_family=$sim_family" >>"$file"
  fi
  for row in "${modem_settings[@]}"; do
    read -r variable key values <<<"$row"
    [ -n "${!variable:-}" ] && echo "$key=${!variable}" >>"$file"
  done
  # gwctl status shows every simulated modem's registration, the wind family's too
  if ! { [ -n "$real_modem" ] && [ $i = 0 ]; } && [ "$sim_family" = wind ]; then echo "registration_query=1" >>"$file"; fi
done
passed=""
for row in "${modem_settings[@]}"; do
  read -r variable key values <<<"$row"
  [ -n "${!variable:-}" ] && passed+=", $key=${!variable}"
done
[ ${#sim_args[@]} -gt 0 ] && echo "simulated modems: profile $profile, modem_family=$sim_family$passed"
if [ ${#sim_args[@]} -gt 0 ]; then
  "$modemsim" "${sim_args[@]}" --profile "$profile" --control /var/run/modemsim.ctl --restart-delay "${MODEMSIM_RESTART_DELAY:-3}" \
    --transcript /var/tmp/modem.log > >(tee "$root/modemsim.stderr" | label modemsim) 2>&1 &
  started $! modemsim "$root/modemsim.stderr"
  for device in "${devices[@]}"; do
    await "device link $root$device" 5 [ -e "$root$device" ]
  done
  await "control socket /var/run/modemsim.ctl" 5 bound /var/run/modemsim.ctl
fi

# ---- msgvault, the forwarder, pushagent and the test push server -------------
# each daemon's start, again after it ended (its output appended)
start_msgvault() { PATH="$root/bin:$PATH" "$build/msgvault/msgvault" > >(tee -a "$root/msgvault.stderr" | label msgvault) 2>&1 & }
# the keeper holds the forwarder's listening socket, so that what the modem
# daemons send while the forwarder is started again waits in it
start_keeper() { "$build/tools/smsserver/smsserver" --keep-socket > >(tee -a "$root/smsserver-keeper.stderr" | label "smsserver socket keeper") 2>&1 & }
start_smsserver() { "$build/tools/smsserver/smsserver" --from-keeper > >(tee -a "$root/smsserver.stderr" | label "smsserver forwarder") 2>&1 & }
start_pushagent() { "$build/pushagent/pushagent" > >(tee -a "$root/pushagent.stderr" | label pushagent) 2>&1 & }
start_gsmlinkd() { "$build/gsmlinkd/gsmlinkd" "$1" 2>>"$root/gsmlinkd.${1: -1}.stderr" & }
start_msgvault
started $! msgvault "$root/msgvault.stderr" start_msgvault
await "socket /var/run/INBOXSQL_SMS" 5 bound /var/run/INBOXSQL_SMS
start_keeper
started $! "smsserver socket keeper" "$root/smsserver-keeper.stderr" start_keeper
await "socket /var/run/UNIXSOCKET_KEEPER" 5 bound /var/run/UNIXSOCKET_KEEPER
start_smsserver
started $! "smsserver forwarder" "$root/smsserver.stderr" start_smsserver
await "socket /var/run/UNIXSOCKET_STORED" 5 bound /var/run/UNIXSOCKET_STORED
if [ $mqtt = 1 ]; then
  # the broker (its log in the sandbox) and a subscriber to everything the gateway publishes
  mkdir -p "$root/broker"
  { printf 'listener %s 127.0.0.1\nallow_anonymous true\nlog_dest file %s\n' "$push_port" "$root/broker/mosquitto.log"
    [ "$(id -u)" = 0 ] && echo "user root"; } >"$root/broker/mosquitto.conf"
  "$mosquitto" -c "$root/broker/mosquitto.conf" > >(tee "$root/mosquitto.stderr" | label "mqtt broker") 2>&1 &
  started $! "mqtt broker" "$root/mosquitto.stderr"
  await "MQTT listener on 127.0.0.1:$push_port" 5 port_answers "$push_port"
  mosquitto_sub -h 127.0.0.1 -p "$push_port" -t 'gsmgw/#' -v -q 1 > >(tee "$root/mqtt-subscriber.stderr" | label "mqtt subscriber") 2>&1 &
  started $! "mqtt subscriber" "$root/mqtt-subscriber.stderr"
fi
if [ $push = 1 ]; then
  if [ $mqtt = 0 ] && [ -x "$build/tools/pushserver/pushserver" ]; then
    "$build/tools/pushserver/pushserver" --http --port "$push_port" > >(tee "$root/pushserver.log" | label "push server") 2>&1 &
    started $! "push server" "$root/pushserver.log"
    await "HTTP listener on 127.0.0.1:$push_port" 5 port_answers "$push_port"
  fi
  start_pushagent
  started $! pushagent "$root/pushagent.stderr" start_pushagent
  await "socket /var/run/UNIXSOCKETHTTP" 5 bound /var/run/UNIXSOCKETHTTP
fi

# ---- modem daemons -----------------------------------------------------------
# One gsmlinkd per simulated modem; their (chatty) developer lines go to
# $root/gsmlinkd.<letter>.stderr, their live log shows in the view above.
for device in "${devices[@]}"; do
  start_gsmlinkd "$device"
  started $! "gsmlinkd ${device#/dev/}" "$root/gsmlinkd.${device: -1}.stderr" start_gsmlinkd "$device"
done

if [ $mqtt = 1 ]; then
  echo "push mode on: pushagent publishes to the MQTT broker at 127.0.0.1:$push_port; [mqtt subscriber] lines show each message"
elif [ $push = 1 ]; then
  echo "push mode on: pushagent posts to the test push server at http://127.0.0.1:$push_port/sms"
fi
echo "started (pid, program):"
for i in "${!pids[@]}"; do printf '  %-7s %s\n' "${pids[i]}" "${names[i]}"; done
cat <<HINTS
in a second terminal, from any folder (every line reaches this run only):
  export GSMGW_ROOT=$root GSMGW_PORT_OFFSET=$GSMGW_PORT_OFFSET GSMGW_IPC_KEY_OFFSET=$GSMGW_IPC_KEY_OFFSET PATH=$build/tools/gwctl:$build/tools/modemsim:\$PATH
  gwctl status                                                  # every modem on one screen
  gwctl send 1 "Hello" +4917012345 +4917012346                  # a job to two recipients
  modemsim --control /var/run/modemsim.ctl --command '@1 sent'  # how many messages modem 1 sent
  modemsim --control /var/run/modemsim.ctl --command '@1 sent 1' --command '@1 sent 2'  # those messages
  modemsim --control /var/run/modemsim.ctl --command '@1 deliver from=+4917012345 text="Hi there"'
  modemsim --control /var/run/modemsim.ctl --command '@1 store from=+4917012345 text=stored notify'  # stored, announced with +CMTI
  gwctl inbox 1                                                 # modem 1's inbox
  gwctl inbox --all --since 1h                                  # what came in during the last hour, every modem
  gwctl poll fetch                                              # the receive API returns it, marked read
  gwctl --help                                                  # all commands
HINTS
if [ -n "$real_modem" ]; then
  if [ ${#sim_args[@]} -gt 0 ]; then
    echo "  (modem 1 is the real modem $real_modem: modemsim's @1 is the first simulated one, /dev/ttyMU1b)"
  else
    echo "  (modem 1 is the real modem $real_modem; this run has no simulated modem: send to your own phone number to see one come back)"
  fi
fi

# ---- ready: every modem set up -----------------------------------------------
# A modem is set up once it announced itself free on the LD FIFO and its
# daemon's start-up has queried the signal strength (the answer is in its live
# log). Until then a message given to a simulated modem waits in its store.
# A program that ends before that is a start that failed: the run stops.
modem_ident() { if [ "$1" = 0 ]; then echo modem; else echo "gsmlinkd$1-modem"; fi; }
ready=0
for _ in $(seq 1800); do
  watch_programs || fail_run "a program ended before every modem was set up (above); see its standard error"
  n=0
  for ((i = 0; i < modem_count; i++)); do
    grep -q "LD_FIFO: free:$i " "$root/setup.log" 2>/dev/null &&
      grep -q "^$(modem_ident $i)"$'\t'"local0"$'\t'"info"$'\t'"livelog: \[RECV\] : .*+CSQ:" "$GSMGW_LOG_FILE" && n=$((n + 1))
  done
  [ $n = "$modem_count" ] && { ready=1; break; }
  sleep 0.1
done
if [ $ready = 1 ]; then
  echo "======== ready: $modem_count modem(s) set up (${devices[*]}); Ctrl-C stops the gateway ========"
else
  echo "======== not every modem came up within 180 s; gwctl status tells which (Ctrl-C stops) ========"
  [ -n "$real_modem" ] && echo "the real modem: its live log above, $root/gsmlinkd.a.stderr, and docs/real-modem.md"
fi

if [ "${DEMO:-0}" = 1 ] && [ $ready = 1 ]; then
  "$here/scripts/demo.sh" "$build" "$root" "$push" 2>&1 | label demo &
  demo_pid=$!
fi
# From here on the run watches its programs: one that ends is named at once,
# and a daemon of the gateway started again after its back-off.
restarting=1
while :; do
  watch_programs
  restart_due
  if [ -n "$demo_pid" ] && ! running "$demo_pid"; then
    demo_pid=
    echo "======== demonstration over; the gateway stays up until Ctrl-C ========"
  fi
  sleep 0.5
done
