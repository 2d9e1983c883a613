#!/bin/bash
# Starts the gateway core in a sandbox root under the build folder and shows
# what happens. Ctrl-C stops everything.
#
#   GSMGW_MODEL=KVQUAD4        appliance model: KV-MONO (default) one modem, KVQUAD4 four, KVOCTA8 eight
#   GSMGW_TIME_SCALE=0.1       run the daemons' timers ten times faster
#   GSMGW_LIVE_DEBUG=1         show the daemons' debug lines in the live view too
#   MODEMSIM_RESTART_DELAY=3   seconds a simulated modem takes to restart
#   GSMGW_PUSH=1               push mode: pushagent posts received messages to a local push server
#   GSMGW_PUSH_PORT=8090       the local push server's port
set -u
build=${1:-build}
build=$(cd "$build" && pwd)
root="$build/sandbox"
rm -rf "$root"
mkdir -p "$root"/var/{run,config,Inbox,tmp} "$root/dev" "$root/bin"

export GSMGW_ROOT="$root"
export GSMGW_TIME_SCALE=${GSMGW_TIME_SCALE:-1}
export GSMGW_PORT_OFFSET=${GSMGW_PORT_OFFSET:-0}
export GSMGW_IPC_KEY_OFFSET=${GSMGW_IPC_KEY_OFFSET:-0}
export GSMGW_LOG_FILE="$root/gsmgw.log"
: >"$GSMGW_LOG_FILE"

pids=()
# alive and not a zombie (read from /proc, so no procps is needed)
running() { local stat; stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1; stat=${stat##*) }; [ "${stat%% *}" != Z ]; }
# SIGTERM to everything in the reverse order of starting (the modem daemons
# first, the log view last); whatever has not ended after three seconds is
# killed, so stopping never hangs.
stop_all() {
  trap - INT TERM EXIT
  echo
  echo "stopping..."
  local i pid alive
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null; done
  for _ in $(seq 30); do
    alive=0
    for pid in "${pids[@]}"; do running "$pid" && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do running "$pid" && kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  echo "stopped; the sandbox stays in $root"
  exit 0
}
trap stop_all INT TERM EXIT

# prefix every line of a program's output with its name
label() { sed -u "s/^/[$1] /"; }

echo "sandbox root: $root"

# ---- the live view of the system log ----------------------------------------
# Every entry of every daemon as "[log] ident facility priority message". Debug
# lines are left out unless GSMGW_LIVE_DEBUG=1, except msgvault's line for each
# stored message.
if [ "${GSMGW_LIVE_DEBUG:-0}" = 1 ]; then
  tail -n +1 -F "$GSMGW_LOG_FILE" 2>/dev/null > >(label log) &
else
  tail -n +1 -F "$GSMGW_LOG_FILE" 2>/dev/null > >(grep --line-buffered -v -P '\tdebug\t(?!.*stored message of modem)' | label log) &
fi
pids+=($!)

# ---- push mode settings ------------------------------------------------------
# With GSMGW_PUSH=1 msgvault starts in push mode and pushagent delivers to the
# local push server (started below) every 30 seconds, by HTTP POST.
if [ "${GSMGW_PUSH:-0}" = 1 ] && [ ! -e "$root/var/config/http_server_conf" ]; then
  printf 'status=enable\ntimeout=30\nprotocol=1\n' >"$root/var/config/http_server_conf"
  printf 'hostname=127.0.0.1\nport=%s\ndefault-page=recv\n' "${GSMGW_PUSH_PORT:-8090}" \
    >"$root/var/config/http_server_conf_1"
fi

# ---- msgvault, the inbox store ----------------------------------------------
# Started before the forwarder, so the first forwarded record finds its socket.
# Polling mode unless a settings file is already there (push delivery needs
# pushagent). A stand-in killall on its PATH keeps a push-mode switch from
# signalling a real boa on this machine and logs the call instead.
if [ -x "$build/msgvault/msgvault" ]; then
  [ -e "$root/var/config/http_server_conf" ] || echo "status=disable" >"$root/var/config/http_server_conf"
  printf '#!/bin/sh\nprintf "killall\\tuser\\tinfo\\tkillall %%s\\n" "$*" >>"$GSMGW_LOG_FILE"\n' >"$root/bin/killall"
  chmod 755 "$root/bin/killall"
  PATH="$root/bin:$PATH" "$build/msgvault/msgvault" > >(label msgvault) 2>&1 &
  pids+=($!)
fi

# ---- push delivery: the local push server and pushagent ----------------------
# The server prints each request it receives as [pushserver] and answers 200.
if [ "${GSMGW_PUSH:-0}" = 1 ] && [ -x "$build/pushagent/pushagent" ]; then
  "$build/tools/pushserver/pushserver" --http --port "${GSMGW_PUSH_PORT:-8090}" > >(label pushserver) 2>&1 &
  pids+=($!)
  "$build/pushagent/pushagent" > >(label pushagent) 2>&1 &
  pids+=($!)
fi

# ---- smsserver stand-in: records from the modem daemons to msgvault ----------
"$build/tools/smsserver/smsserver" > >(label smsserver) 2>&1 &
pids+=($!)

# ---- appliance stand-in ------------------------------------------------------
# Writes the model file and creates what the appliance's own processes provide
# for the modem daemons: the two shared memory segments, the pid file and the
# LD FIFO, which it holds open and shows ([appliance]) with the status bytes.
"$build/tools/appliance/appliance" --model "${GSMGW_MODEL:-KV-MONO}" > >(label appliance) 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$root/var/run/appliance.ready" ] && break; sleep 0.1; done

# ---- simulated modems --------------------------------------------------------
# One per modem of the model, each a pty linked at /dev/ttyMU1a ... under the
# sandbox, all steered over one control socket and recorded in /var/tmp/modem.log.
case "$(head -c 7 "$root/var/run/model-no" 2>/dev/null)" in
  KVOCTA8) modem_count=8 ;;
  KVQUAD4) modem_count=4 ;;
  *) modem_count=1 ;;
esac
modem_devices=()
modem_args=()
for letter in a b c d e f g h; do
  [ ${#modem_devices[@]} -ge "$modem_count" ] && break
  modem_devices+=("/dev/ttyMU1$letter")
  modem_args+=(--device "/dev/ttyMU1$letter")
done
"$build/tools/modemsim/modemsim" "${modem_args[@]}" --control /var/run/modemsim.ctl \
  --restart-delay "${MODEMSIM_RESTART_DELAY:-3}" --transcript /var/tmp/modem.log \
  > >(label modemsim) 2>&1 &
pids+=($!)
for device in "${modem_devices[@]}"; do
  for _ in $(seq 50); do [ -e "$root$device" ] && break; sleep 0.1; done
done

# ---- modem daemons -----------------------------------------------------------
# One gsmlinkd per simulated modem; their (chatty) standard error goes to
# $root/gsmlinkd.<letter>.stderr, their live log shows up in [log].
for device in "${modem_devices[@]}"; do
  "$build/gsmlinkd/gsmlinkd" "$device" 2>"$root/gsmlinkd.${device: -1}.stderr" &
  pids+=($!)
done

cat <<HELP
gateway running on ${modem_devices[*]} (model ${GSMGW_MODEL:-KV-MONO}); Ctrl-C stops it
  a message to the first modem:
    GSMGW_ROOT=$root $build/tools/modemsim/modemsim --control /var/run/modemsim.ctl --command '@1 deliver from=+4917012345 text=hello'
  a stored message, announced with +CMTI (read, handed on and deleted):
    GSMGW_ROOT=$root $build/tools/modemsim/modemsim --control /var/run/modemsim.ctl --command '@1 store from=+4917012345 text=stored notify'
  a record straight to the forwarder:
    python3 -c "import socket;s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM);s.sendto(b'SMSG^|^+4917^|^26/12/20^|^10:00:00^|^hello^|^0^|^','$root/var/run/UNIXSOCKET')"
  statistics: kill -USR1 \$(pgrep -f 'gsmlinkd/gsmlinkd /dev/ttyMU1a'); cat $root/var/run/sms_stats_modem0
  re-register: touch $root/var/run/reregister_now.0
  stored messages: sqlite3 $root/var/Inbox/Inbox.db 'select * from inbox'
HELP
wait
