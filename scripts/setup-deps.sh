#!/bin/sh
# Installs the Debian packages the build needs, but only when one is missing.
# gammu, gammu-smsd and smstools are SMS tools from outside that the
# interoperability tests drive the simulated modem with (peers, not code of ours).
set -eu
packages="cmake g++ make libsqlite3-dev googletest libgtest-dev libgmock-dev gammu gammu-smsd smstools"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
# other installs may run at the same moment: wait for the package lock
$sudo apt-get -o DPkg::Lock::Timeout=600 update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $missing
