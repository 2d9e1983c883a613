# install_missing PACKAGE...: installs the Debian packages named that are not
# installed yet (apt-get update first, through sudo when not root); does
# nothing when every one is there. Sourced by the scripts that need packages:
#   . scripts/install-missing.sh
#   install_missing cmake g++ make
install_missing() {
  missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  # other installs may hold the package lock for a while: wait for it
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  # shellcheck disable=SC2086
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $missing
}
