#!/bin/sh
# Installs the Debian packages the build needs, but only when one is missing.
# libmosquitto-dev builds pushagent's MQTT delivery; mosquitto (the broker),
# mosquitto-clients and openssl (a test CA) serve its tests and make run.
# gammu, gammu-smsd and smstools are SMS tools from outside that the
# interoperability tests drive the simulated modem with (peers, not code of ours).
set -eu
packages="cmake g++ make libsqlite3-dev googletest libgtest-dev libgmock-dev libmosquitto-dev mosquitto mosquitto-clients openssl gammu gammu-smsd smstools"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
# other installs may hold the package lock for a while: wait for it
$sudo apt-get -o DPkg::Lock::Timeout=600 update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $missing
