#!/bin/bash
# Boots the test virtual machine (scripts/vm) with one stick, SuperSpeed (with a
# keyboard beside it) or high-speed, and runs guest_test.sh in it. Afterwards every
# region the guest wrote is checked in the stick's image on this side.
#
#   vm_test.sh BUILD_DIR talv-ss|talv-hs
#
# Exit status 77 (skipped) when QEMU or the kernel are not installed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../../.." && pwd)
build=$(cd "$1" && pwd)
serial=$2
vm=$source_dir/scripts/vm
if ! "$vm" check; then
  echo "skipped: needs qemu-system-x86_64, busybox-static and the kernel in .cache/vm-kernel (scripts/setup vm)"
  exit 77
fi
# The guest sees this machine's root read-only, with tmpfs over /tmp: the data lives in
# the build folder.
data=$(mktemp -d "$build/vm-test.XXXXXX")
trap 'rm -rf "$data"' EXIT
head -c $((40 << 20)) /dev/urandom >"$data/pattern.img"
head -c $((12 << 20)) /dev/urandom >"$data/write.bin"

failures=0
img=$data/$serial.img
cp "$data/pattern.img" "$img"
if [ "$serial" = talv-ss ]; then
  usb=(--usb "storage=$img" --usb kbd)
  extra=kbd
else
  usb=(--usb "storage-hs=$img")
  extra=""
fi
"$vm" run --timeout 560 "${usb[@]}" -- "$here/guest_test.sh" "$serial" "$build/bin" "$data" $extra |
  tee "$data/guest.out"
[ "${PIPESTATUS[0]}" = 0 ] || failures=$((failures + 1))

# Each region written in the guest is in the stick's image now that the machine has
# stopped.
grep -q "^vm-written $serial " "$data/guest.out" || {
  echo "FAIL $serial: nothing was written"
  failures=$((failures + 1))
}
while read -r _ _ off len src; do
  if cmp -s <(tail -c +$((off + 1)) "$img" | head -c "$len") \
    <(tail -c +$((src + 1)) "$data/write.bin" | head -c "$len"); then
    echo "ok $serial: $len bytes written at $off are in the image"
  else
    echo "FAIL $serial: $len bytes written at $off are not in the image"
    failures=$((failures + 1))
  fi
done < <(grep "^vm-written $serial " "$data/guest.out")
echo "vm_test $serial: $failures failed"
[ $failures = 0 ]
