#!/bin/bash
# Starts the gateway core in a sandbox root under the build folder and shows
# what happens. Ctrl-C stops everything.
set -u
build=${1:-build}
build=$(cd "$build" && pwd)
root="$build/sandbox"
rm -rf "$root"
mkdir -p "$root"/var/{run,config,Inbox,tmp} "$root/dev"

export GSMGW_ROOT="$root"
export GSMGW_TIME_SCALE=${GSMGW_TIME_SCALE:-1}
export GSMGW_PORT_OFFSET=${GSMGW_PORT_OFFSET:-0}
export GSMGW_IPC_KEY_OFFSET=${GSMGW_IPC_KEY_OFFSET:-0}
export GSMGW_LOG_FILE="$root/gsmgw.log"
: >"$GSMGW_LOG_FILE"

pids=()
stop_all() {
  trap - INT TERM EXIT
  echo
  echo "stopping..."
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  wait 2>/dev/null
  echo "stopped; the sandbox stays in $root"
  exit 0
}
trap stop_all INT TERM EXIT

# prefix every line of a program's output with its name
label() { sed -u "s/^/[$1] /"; }

echo "sandbox root: $root"
"$build/tools/smsserver/smsserver" > >(label smsserver) 2>&1 &
pids+=($!)

# the system log of all daemons, as it is written
tail -n +1 -F "$GSMGW_LOG_FILE" 2>/dev/null | label log &
pids+=($!)

# ---------------------------------------------------------------- modem daemons
# The appliance model decides how many modems there are: KV-MONO (default)
# one, KVQUAD4 four, KVOCTA8 eight; GSMGW_MODEL overrides it. For them:
#   - tools/appliance stands in for the appliance's outside processes: it
#     writes the model file, creates the two shared memory segments and the
#     pid file, holds the LD FIFO open and shows its lines ([appliance]);
#   - one tools/modemsim process simulates all the modems, steered through
#     the control socket /var/run/modemsim.ctl;
#   - one gsmlinkd per modem; their (chatty) standard error goes to
#     $root/gsmlinkd.<letter>.stderr, their live log shows up in [log].
model=${GSMGW_MODEL:-KV-MONO}
case "$model" in
  KVOCTA8*) letters="a b c d e f g h" ;;
  KVQUAD4*) letters="a b c d" ;;
  *) letters="a" ;;
esac
"$build/tools/appliance/appliance" --model "$model" > >(label appliance) 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$root/var/run/appliance.ready" ] && break; sleep 0.1; done

sim_args=()
for letter in $letters; do sim_args+=(--device "/dev/ttyMU1$letter"); done
"$build/tools/modemsim/modemsim" "${sim_args[@]}" --control /var/run/modemsim.ctl > >(label modemsim) 2>&1 &
pids+=($!)
modem_pids=($!)
for _ in $(seq 100); do [ -S "$root/var/run/modemsim.ctl" ] && break; sleep 0.1; done

for letter in $letters; do
  "$build/gsmlinkd/gsmlinkd" "/dev/ttyMU1$letter" 2>"$root/gsmlinkd.$letter.stderr" &
  pids+=($!)
  modem_pids+=($!)
done

# Ctrl-C: the modem daemons and the simulator first. A process that has not
# ended after a while gets the signal again (the simulator has been seen to
# miss one), and is killed as a last resort, so that stopping never hangs.
running() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null); [ -n "$state" ] && [ "${state#Z}" = "$state" ]; }
stop_modem_daemons() {
  local round pid alive
  for round in 1 2 3; do
    for pid in "${modem_pids[@]}"; do
      if running "$pid"; then
        if [ $round = 3 ]; then kill -KILL "$pid" 2>/dev/null; else kill -TERM "$pid" 2>/dev/null; fi
      fi
    done
    for _ in $(seq 30); do
      alive=0
      for pid in "${modem_pids[@]}"; do running "$pid" && alive=1; done
      [ $alive = 0 ] && return
      sleep 0.1
    done
  done
}
trap 'stop_modem_daemons; stop_all' INT TERM EXIT
echo "modems ($model): $letters; a reset takes about 40 seconds at GSMGW_TIME_SCALE=1"
echo "try: $build/tools/modemsim/modemsim --control /var/run/modemsim.ctl --command \"@1 wind 1\""
echo "     kill -USR1 <gsmlinkd pid>; cat $root/var/run/sms_stats_modem0"
# ---------------------------------------------------------------- end of the modem daemons

echo "gateway running; Ctrl-C stops it"
echo "try: a record to the forwarder, e.g."
echo "  python3 -c \"import socket;s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM);s.sendto(b'SMSG^|^+4917^|^26/12/20^|^10:00:00^|^hello^|^0^|^','$root/var/run/UNIXSOCKET')\""
wait
