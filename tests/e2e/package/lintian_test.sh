#!/usr/bin/env bash
# lintian over what scripts/package built (TALV_DEB_DIR, else build/package): the source
# package (.dsc) and the binary packages of the .changes, no error and no warning.
# Informational tags are shown, not failed on; a tag the packages override (each with its
# reason in debian/) is neither. Exit 77 (skipped) when nothing has been built.
set -euo pipefail
src=${TALV_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
dir=${TALV_DEB_DIR:-$src/build/package}
changes=$(ls "$dir"/talverinoksum_*.changes 2>/dev/null | head -n1 || true)
dsc=$(ls "$dir"/talverinoksum_*.dsc 2>/dev/null | head -n1 || true)
if [ -z "$changes" ] || [ -z "$dsc" ]; then
  echo "no packages built (scripts/package): skipped"
  exit 77
fi
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (scripts/setup package)" >&2; exit 1; }
for pkg in talverinoksum talverinoksum-cli talverinoksum-drivers; do
  grep -q " ${pkg}_.*\.deb\$" "$changes" || { echo "FAIL: $pkg is not in $changes" >&2; exit 1; }
done
# One run over all: lintian's start-up is most of its time.
if lintian --fail-on error,warning --display-info --tag-display-limit 0 "$dsc" "$changes"; then
  echo "PASS"
else
  echo "FAIL: lintian found errors or warnings" >&2
  exit 1
fi
