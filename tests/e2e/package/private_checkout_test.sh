#!/usr/bin/env bash
# private_checkout_test.sh BUILD_DIR TEST_REGEX
# The tests that act as another user, or as root without its powers, run as root from a
# checkout that no other user may enter. In a mount namespace of its own the folder that
# holds the checkout becomes a root-only (0700) one in which the checkout is seen at the
# same path, so every path the build knows still holds while nobody else can reach it.
# The tests run with ctest, whose records go to a folder of the namespace's own.
# Exit 77 (skipped) when not root, or where the checkout's folder cannot be replaced.
set -euo pipefail
build=$1
regex=$2
src=${TALV_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "$*: skipped"; exit 77; }

[ "$(id -u)" = 0 ] || skip "not root"
src=$(realpath "$src")
build=$(realpath "$build")
parent=$(dirname "$src")
# Replacing / or /tmp would take away what every test writes to.
case "$parent" in
  / | /tmp) skip "the checkout lies directly in $parent" ;;
esac
case "$build" in
  "$src"/*) ;;
  *) skip "the build tree $build lies outside the checkout" ;;
esac
case /tmp/ in
  "$parent"/*) skip "/tmp lies inside $parent" ;;
esac
command -v unshare >/dev/null || skip "no unshare"

if [ -z "${TALV_PRIVATE_CHECKOUT:-}" ]; then
  exec unshare --mount --propagation private env TALV_PRIVATE_CHECKOUT=1 "$0" "$@"
fi

hold=$(mktemp -d /tmp/talv_private_XXXXXX)
mount --bind "$src" "$hold"
mount -t tmpfs -o mode=0700 talv-private "$parent"
mkdir "$parent/$(basename "$src")"
mount --move "$hold" "$src"
rmdir "$hold"
mount -t tmpfs talv-testing "$build/Testing" 2>/dev/null ||
  { mkdir -p "$build/Testing" && mount -t tmpfs talv-testing "$build/Testing"; }

[ "$(stat -c %a "$parent")" = 700 ] || fail "$parent is $(stat -c %a "$parent"), not 700"
! setpriv --reuid=65534 --regid=65534 --clear-groups test -r "$src/CMakeLists.txt" ||
  fail "another user still reaches $src"
echo "$src, seen by root only"
ctest --test-dir "$build" -R "$regex" --output-on-failure --no-tests=error
