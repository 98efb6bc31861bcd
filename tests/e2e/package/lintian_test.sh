#!/usr/bin/env bash
# lintian over the three Debian packages that scripts/package built (TALV_DEB_DIR, else
# build/package): no error and no warning. Informational tags are shown, not failed on;
# a tag the packages override (usr/share/lintian/overrides) is neither.
# Exit 77 (skipped) when no packages have been built.
set -euo pipefail
src=${TALV_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
dir=${TALV_DEB_DIR:-$src/build/package}
debs=()
for pkg in talverinoksum talverinoksum-cli talverinoksum-drivers; do
  deb=$(ls "$dir/$pkg"_*.deb 2>/dev/null | head -n1 || true)
  [ -n "$deb" ] && debs+=("$deb")
done
if [ ${#debs[@]} -ne 3 ]; then
  echo "no packages built (scripts/package): skipped"
  exit 77
fi
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (scripts/setup)" >&2; exit 1; }
# One run over the three: lintian's start-up is most of its time.
if lintian --fail-on error,warning --display-info --tag-display-limit 0 "${debs[@]}"; then
  echo "PASS"
else
  echo "FAIL: lintian found errors or warnings" >&2
  exit 1
fi
