#!/bin/sh
# Writes tests/common/pdu_vectors.inc from python3-gammu (installed from
# Debian when missing). The vectors are kept in the tree; run this only to
# make them again.
set -e
cd "$(dirname "$0")/.."
. scripts/install-missing.sh
install_missing python3-gammu
/usr/bin/python3 tests/common/make_pdu_vectors.py > tests/common/pdu_vectors.inc.new
mv tests/common/pdu_vectors.inc.new tests/common/pdu_vectors.inc
echo "wrote tests/common/pdu_vectors.inc"
