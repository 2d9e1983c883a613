#!/bin/bash
# The demonstration of make run DEMO=1, run by run-gateway.sh once every
# modem is up: each step is announced, done through gwctl and the simulated
# modem's control socket, and its result shown. A step whose daemon side this
# build does not serve yet says so after its deadline and the next one goes on.
#   demo.sh BUILD ROOT PUSH(0|1)
set -u
build=$1 root=$2 push=$3
gwctl="$build/tools/gwctl/gwctl"
modemsim="$build/tools/modemsim/modemsim"
modem() { "$modemsim" --control /var/run/modemsim.ctl --command "@1 $1"; }
sent_count() { local n; n=$(modem sent | sed -n 's/^OK count=\([0-9]*\).*/\1/p'); echo "${n:-0}"; }
sent_at_least() { [ "$(sent_count)" -ge "$1" ]; }
inbox_has() { "$gwctl" inbox 1 | grep -q "$1"; }
# waits up to $1 seconds for the command in the rest of the line to succeed
within() { local t=$1; shift; for _ in $(seq "$t"); do "$@" >/dev/null 2>&1 && return 0; sleep 1; done; return 1; }
step() { echo; echo "---- $*"; }
show() { printf '$ gwctl'; printf ' %q' "$@"; echo; "$gwctl" "$@"; }

step "1. a job to three recipients (gwctl send writes the job file and hands its name to modem 1's command port)"
before=$(sent_count)
show send 1 "Hello from the demonstration" +4917000001 +4917000002 +4917000003
if within 60 sent_at_least $((before + 3)); then
  echo "the simulated modem sent it three times:"
  for n in $(seq $((before + 1)) $((before + 3))); do modem "sent $n"; done
  within 10 grep -q "Msg_Modem:0:1:0" "$root/setup.log" && echo "and the LD FIFO says: $(grep -o 'Msg_Modem:0:1:0 .*' "$root/setup.log" | tail -1)"
else
  echo "(not sent within 60 s: this build's modem daemon does not serve its command port yet)"
fi

step "2. a long message: 300 characters go out in two parts, (1of2) and (2of2)"
before=$(sent_count)
long=$(printf 'This long message is sent in two parts. %.0s' $(seq 8) | cut -c1-300)
show send 1 "$long" +4917000004
if within 60 sent_at_least $((before + 2)); then
  for n in $((before + 1)) $((before + 2)); do modem "sent $n"; done
else
  echo "(not sent within 60 s: this build's modem daemon does not send jobs yet)"
fi

step "3. a received message reaches the inbox (the network delivers it to simulated modem 1)"
[ "$push" = 1 ] && show push off
echo "\$ modemsim --command '@1 deliver from=+4917099999 text=\"Hello inbox\"'"
modem 'deliver from=+4917099999 text="Hello inbox"'
if within 30 inbox_has "Hello inbox"; then
  show inbox 1
else
  echo "(not in the inbox within 30 s: this build's modem daemon does not receive messages yet)"
fi

step "4. a poll through the receive API fetches it and marks it read"
if show --timeout 10 poll fetch --from +4917099999; then
  echo "(the plain reply, each value labelled: Response_End 1 for the last part, Unread_Available,"
  echo " Msg_Count, then each message: its index in the reply, sender, date, time, encoding and text;"
  echo " gwctl poll fetch --raw prints the lines as msgvault sends them)"
else
  echo "(no reply: this build's msgvault does not serve the polling receive API yet)"
fi

step "5. a push arriving at the test push server"
if [ "$push" = 1 ] && [ -e "$root/pushserver.log" ]; then
  show push on
  show push timer 5
  echo "\$ modemsim --command '@1 deliver from=+4917088888 text=\"HelloPush\"'"
  modem 'deliver from=+4917088888 text="HelloPush"'
  if within 90 grep -q "HelloPush" "$root/pushserver.log"; then
    echo "the test push server received a POST; its body around the message, URL-decoded:"
    body=$(grep -m 1 "HelloPush" "$root/pushserver.log" | grep -o '%3CMessageNotification.*HelloPush.*%3C%2FMessageNotification%3E')
    [ -n "$body" ] || body=$(grep -m 1 "HelloPush" "$root/pushserver.log" | grep -o '.\{0,80\}HelloPush.\{0,60\}')
    printf '%b\n' "${body//%/\\x}" | tr -d '\r'

  else
    echo "(nothing arrived within 90 s: this build does not deliver pushes yet)"
  fi
else
  echo "(pushagent or the test push server is not built yet: no push step)"
fi
