#!/bin/sh
# Installs the Debian packages the build needs, but only when one is missing.
# libmosquitto-dev builds pushagent's MQTT delivery; mosquitto (the broker),
# mosquitto-clients and openssl (a test CA) serve its tests and make run.
# gammu, gammu-smsd and smstools are SMS tools from outside that the
# interoperability tests drive the simulated modem with (peers, not code of ours).
set -eu
. "$(dirname "$0")/install-missing.sh"
packages="cmake g++ make libsqlite3-dev googletest libgtest-dev libgmock-dev libmosquitto-dev mosquitto mosquitto-clients openssl gammu gammu-smsd smstools"
# shellcheck disable=SC2086
install_missing $packages
