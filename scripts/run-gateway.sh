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

# ---- msgvault, the inbox store ------------------------------------------------
# Started before the forwarder, so the first forwarded record finds its socket.
# Polling mode unless a settings file is already there (push delivery needs
# pushagent). Each stored message shows as a "[log] ... stored message of
# modem N ..." line. A stand-in killall on its PATH keeps a push-mode switch
# from signalling a real boa on this machine and logs the call instead.
if [ -x "$build/msgvault/msgvault" ]; then
  [ -e "$root/var/config/http_server_conf" ] || echo "status=disable" >"$root/var/config/http_server_conf"
  mkdir -p "$root/bin"
  printf '#!/bin/sh\nprintf "killall\\tuser\\tinfo\\tkillall %%s\\n" "$*" >>"$GSMGW_LOG_FILE"\n' >"$root/bin/killall"
  chmod 755 "$root/bin/killall"
  PATH="$root/bin:$PATH" "$build/msgvault/msgvault" > >(label msgvault) 2>&1 &
  pids+=($!)
fi
"$build/tools/smsserver/smsserver" > >(label smsserver) 2>&1 &
pids+=($!)

# ---------------------------------------------------------------- appliance stand-in (gsmlinkd)
# tools/appliance stands in for the appliance's processes around the modem
# daemons: it writes the model file (GSMGW_MODEL, default KV-MONO: one modem;
# KVQUAD4 four, KVOCTA8 eight) before the simulated modems are counted,
# creates the two shared memory segments and the pid file, holds the LD FIFO
# open and shows its lines and the status bytes ([appliance]).
"$build/tools/appliance/appliance" --model "${GSMGW_MODEL:-KV-MONO}" > >(label appliance) 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$root/var/run/appliance.ready" ] && break; sleep 0.1; done
pids_before_modems=${#pids[@]}
# ---------------------------------------------------------------- end of the appliance stand-in

# ---- simulated modems (tools/modemsim) ------------------------------------
# One simulated modem per modem of the model (/var/run/model-no: KVOCTA8 eight,
# KVQUAD4 four, anything else or no file one), each a pty linked at
# /dev/ttyMU1a ... under the sandbox, all steered over one control socket and
# recorded in /var/tmp/modem.log (one file per modem when there are several).
# modem_devices lists the logical device paths for whatever starts on them.
modem_devices=()
if [ -x "$build/tools/modemsim/modemsim" ]; then
  model=$(head -c 7 "$root/var/run/model-no" 2>/dev/null)
  case "$model" in
    KVOCTA8) modem_count=8 ;;
    KVQUAD4) modem_count=4 ;;
    *) modem_count=1 ;;
  esac
  modem_args=()
  for letter in a b c d e f g h; do
    [ ${#modem_devices[@]} -ge "$modem_count" ] && break
    modem_devices+=("/dev/ttyMU1$letter")
    modem_args+=(--device "/dev/ttyMU1$letter")
  done
  "$build/tools/modemsim/modemsim" "${modem_args[@]}" --control /var/run/modemsim.ctl \
    --restart-delay "${MODEMSIM_RESTART_DELAY:-8}" --transcript /var/tmp/modem.log \
    > >(label modemsim) 2>&1 &
  pids+=($!)
  for device in "${modem_devices[@]}"; do
    for _ in $(seq 50); do [ -e "$root$device" ] && break; sleep 0.1; done
  done
  echo "simulated modems: ${modem_devices[*]} (under $root)"
  echo "a message to the first modem:"
  echo "  GSMGW_ROOT=$root $build/tools/modemsim/modemsim --control /var/run/modemsim.ctl --command '@1 deliver from=+4917012345 text=hello'"
fi
# ---- end of simulated modems ----------------------------------------------

# the system log of all daemons, as it is written
tail -n +1 -F "$GSMGW_LOG_FILE" 2>/dev/null | label log &
pids+=($!)

# ---------------------------------------------------------------- modem daemons (gsmlinkd)
# One gsmlinkd per simulated modem; their (chatty) standard error goes to
# $root/gsmlinkd.<letter>.stderr, their live log shows up in [log].
modem_pids=("${pids[@]:$pids_before_modems}")   # the simulator started above
for device in "${modem_devices[@]}"; do
  "$build/gsmlinkd/gsmlinkd" "$device" 2>"$root/gsmlinkd.${device: -1}.stderr" &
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
echo "gsmlinkd on ${modem_devices[*]}; a modem reset takes about a minute at GSMGW_TIME_SCALE=1"
echo "try: kill -USR1 <gsmlinkd pid>; cat $root/var/run/sms_stats_modem0"
echo "     touch $root/var/run/reregister_now.0"
# ---------------------------------------------------------------- end of the modem daemons

echo "gateway running; Ctrl-C stops it"
if [ -x "$build/msgvault/msgvault" ]; then
  echo "stored messages: sqlite3 $root/var/Inbox/Inbox.db 'select * from inbox'"
fi
echo "try: a record to the forwarder, e.g."
echo "  python3 -c \"import socket;s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM);s.sendto(b'SMSG^|^+4917^|^26/12/20^|^10:00:00^|^hello^|^0^|^','$root/var/run/UNIXSOCKET')\""
wait
