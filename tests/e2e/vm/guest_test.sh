#!/bin/bash
# Runs inside the test virtual machine (scripts/vm): the stick with serial $1 is exported
# by kernel_box and attached through each driver daemon on the kernel host, with the
# command-line tool and with the window's attach path.
#
#   guest_test.sh SERIAL BIN_DIR DATA_DIR [kbd]
#
# DATA_DIR holds pattern.img (the stick's contents at boot) and write.bin (data written
# to the stick). Every region written is printed as "vm-written SERIAL DISK_OFFSET LENGTH
# WRITE_OFFSET" so that the caller checks the image after the machine has stopped.
# One line per check, "ok ..." or "FAIL ...". Exit status 0 when every check passed.
set -u
serial=$1 bin=$2 data=$3 with_kbd=${4:-}
cli=$bin/talverinoksum-cli
export TALV_DEVIO_DIR=/run/talv-vm-test
export QT_QPA_PLATFORM=offscreen
mib=$((1024 * 1024))
failures=0
box_pid="" daemon_pid="" vhci_cli_pid=""

ok() { echo "ok $serial [${SECONDS}s] $*"; }
fail() {
  echo "FAIL $serial [${SECONDS}s] $*"
  failures=$((failures + 1))
}
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
# io_check WHAT SECONDS CMD...: a check of disk I/O, which may hang in the kernel when a
# path is broken; after SECONDS it counts as failed and the rest goes on.
io_check() {
  local what=$1 limit=$2 pid deadline
  shift 2
  deadline=$(($(date +%s) + limit))
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$(date +%s)" -ge $deadline ]; then
      fail "$what (no end after $limit s)"
      kill -KILL "$pid" 2>/dev/null
      return
    fi
    sleep 0.2
  done
  if wait "$pid"; then ok "$what"; else fail "$what"; fi
}
# wait_for SECONDS CMD...: true once CMD succeeds; polled until SECONDS have passed, and
# once more after that, so that a slow poll is never taken for a late result.
wait_for() {
  local deadline=$(($(date +%s%N) + $1 * 1000000000))
  shift
  while [ "$(date +%s%N)" -lt $deadline ]; do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

busid_of_serial() {
  local f
  for f in /sys/bus/usb/devices/*/serial; do
    if [ "$(cat "$f" 2>/dev/null)" = "$1" ]; then
      basename "${f%/serial}"
      return 0
    fi
  done
  return 1
}
busid_of_ids() {
  local d
  for d in /sys/bus/usb/devices/*; do
    [ -f "$d/idVendor" ] || continue
    if [ "$(cat "$d/idVendor")" = "$1" ] && [ "$(cat "$d/idProduct")" = "$2" ]; then
      basename "$d"
      return 0
    fi
  done
  return 1
}

# The disk whose device hangs below vhci_hcd, i.e. one that came over USB/IP.
attached_disk() {
  local b
  for b in /sys/block/sd*; do
    [ -e "$b" ] || continue
    case "$(readlink -f "$b")" in *vhci_hcd*) basename "$b"; return 0 ;; esac
  done
  return 1
}
has_attached_disk() { attached_disk >/dev/null; }
no_attached_disk() { ! has_attached_disk; }

# Ports of vhci_hcd in use, over every controller.
used_vhci_ports() {
  cat /sys/devices/platform/vhci_hcd.*/status* 2>/dev/null | awk '$3 == "006"' | wc -l
}
no_used_vhci_port() { [ "$(used_vhci_ports)" = 0 ]; }

attached_input() {
  local i
  for i in /sys/class/input/input*; do
    case "$(readlink -f "$i")" in *vhci_hcd*) return 0 ;; esac
  done
  return 1
}
no_attached_input() { ! attached_input; }

start_box() {
  "$bin/kernel_box" --export-kernel "$1" >/tmp/box.out 2>>/tmp/box.err &
  box_pid=$!
  wait_for 10 grep -qx ready /tmp/box.out
}
stop_box() {
  [ -n "$box_pid" ] || return 0
  kill -TERM "$box_pid" 2>/dev/null
  wait "$box_pid" 2>/dev/null
  box_pid=""
}

# A box that lists the device $1 (so that a client that lists first goes on to the
# import), takes every import request and closes the connection without an answer, on
# the box's port in place of kernel_box.
start_closing_box() {
  : >/tmp/closing-box.out
  python3 -c '
import socket, struct, sys
busid = sys.argv[1].encode()
device = struct.pack(">256s32sIIIHHH6B", b"/sys/devices/closing", busid, 1, 2, 3,
                     0x1234, 0x5678, 0x0100, 0, 0, 0, 1, 1, 1)
devlist = struct.pack(">HHII", 0x0111, 0x0005, 0, 1) + device + bytes([8, 6, 80, 0])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 3240))
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(10)
    try:
        head = c.recv(8, socket.MSG_WAITALL)
        if len(head) == 8 and head[2:4] == bytes([0x80, 0x05]):
            c.sendall(devlist)
        elif len(head) == 8 and head[2:4] == bytes([0x80, 0x03]):
            c.recv(32, socket.MSG_WAITALL)
    except OSError:
        pass
    c.close()
' "$1" >/tmp/closing-box.out 2>&1 &
  box_pid=$!
  wait_for 10 grep -qx ready /tmp/closing-box.out
}
# The tool fails naming the cause when the box closes during the import; nothing stays.
closed_import() {
  local -a args=(attach 127.0.0.1 "$2")
  [ "$1" = vhci ] && args=(--driver vhci "${args[@]}")
  local out rc
  out=$(timeout 30 "$cli" "${args[@]}" 2>&1)
  rc=$?
  echo "$1: the tool says: $out"
  [ $rc = 1 ] && grep -qF "the box at 127.0.0.1 closed the connection during the import of $2" <<<"$out" &&
    not_listed "$1" && no_used_vhci_port
}

daemon_program() {
  if [ "$1" = ude ]; then echo "$bin/driver/ude/usbip_ude_driver"; else echo "$bin/driver/vhci/usbip_vbus_driver"; fi
}
start_daemon() {
  rm -rf "$TALV_DEVIO_DIR"
  "$(daemon_program "$1")" --host=kernel >>"/tmp/daemon-$1.log" 2>&1 &
  daemon_pid=$!
  wait_for 10 "$cli" --driver "$1" attached >/dev/null 2>&1
}
# The daemon started again over what it left behind (its registry folder, its port
# records), as after a crash.
restart_daemon() {
  "$(daemon_program "$1")" --host=kernel >>"/tmp/daemon-$1.log" 2>&1 &
  daemon_pid=$!
  wait_for 10 "$cli" --driver "$1" attached >/dev/null 2>&1
}
kill_daemon() {
  kill -KILL "$daemon_pid" 2>/dev/null
  wait "$daemon_pid" 2>/dev/null
  daemon_pid=""
}
stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  kill -TERM "$daemon_pid" 2>/dev/null
  wait "$daemon_pid" 2>/dev/null
  daemon_pid=""
}

# attach DRIVER BUSID: attaches with the command-line tool; sets `port` (the port the tool
# printed; for the older driver the tool stays in the foreground carrying the traffic).
port=""
attach() {
  port=""
  if [ "$1" = ude ]; then
    local out
    out=$(timeout 20 "$cli" attach 127.0.0.1 "$2" 2>&1) || { echo "$out"; return 1; }
    port=$(echo "$out" | sed -n 's/^attached .* on port \([0-9]*\)$/\1/p')
  else
    : >/tmp/vhci-cli.out
    "$cli" --driver vhci attach 127.0.0.1 "$2" >/tmp/vhci-cli.out 2>&1 &
    vhci_cli_pid=$!
    wait_for 20 grep -q '^attached ' /tmp/vhci-cli.out || { cat /tmp/vhci-cli.out; return 1; }
    port=$(sed -n 's/^attached .* on port \([0-9]*\)$/\1/p' /tmp/vhci-cli.out)
  fi
  [ -n "$port" ]
}
# The tool fails with a message for a bus id the box refuses, and nothing is attached.
refused_attach() {
  local -a args=(attach 127.0.0.1 9-9)
  [ "$1" = vhci ] && args=(--driver vhci "${args[@]}")
  local out rc
  out=$(timeout 30 "$cli" "${args[@]}" 2>&1)
  rc=$?
  [ $rc = 1 ] && [ -n "$out" ] && not_listed "$1" && no_used_vhci_port
}
detach() {
  if [ "$1" = ude ]; then
    timeout 20 "$cli" detach "$port" >/dev/null
  else
    [ -n "$vhci_cli_pid" ] || return 1
    kill -TERM "$vhci_cli_pid" 2>/dev/null
    timeout 20 tail --pid="$vhci_cli_pid" -f /dev/null
    wait "$vhci_cli_pid" 2>/dev/null
    vhci_cli_pid=""
  fi
}
listed() { "$cli" --driver "$1" attached 2>/dev/null | awk 'NR > 1' | grep -q .; }
not_listed() { ! listed "$1"; }
listed_on_port() { "$cli" --driver "$1" attached 2>/dev/null | awk -v p="$2" 'NR > 1 && $1 == p' | grep -q .; }

# The disk's whole contents equal what it should hold.
whole_disk_equal() {
  dd if="/dev/$1" bs=1M iflag=direct status=none | cmp - /tmp/expected.img
}
# write_and_record DISK DISK_OFFSET LENGTH WRITE_OFFSET BLOCK: direct writes of BLOCK
# bytes each, then a direct read of the region compared with what was written.
write_region() {
  local disk=$1 off=$2 len=$3 src=$4 bs=$5
  dd if="$data/write.bin" of="/dev/$disk" bs="$bs" skip="$src" seek="$off" count=$((len / bs)) \
    iflag=skip_bytes oflag=direct,seek_bytes conv=fsync,notrunc status=none || return 1
  dd if="$data/write.bin" of=/tmp/expected.img bs="$bs" skip="$src" seek="$off" count=$((len / bs)) \
    iflag=skip_bytes oflag=seek_bytes conv=notrunc status=none || return 1
  echo "vm-written $serial $off $len $src"
  dd if="/dev/$disk" bs="$bs" skip="$off" count=$((len / bs)) iflag=direct,skip_bytes status=none |
    cmp - <(dd if="$data/write.bin" bs="$bs" skip="$src" count=$((len / bs)) iflag=skip_bytes status=none)
}
# Direct reads of exactly max_sectors_kb, compared with what the disk holds.
read_max_requests() {
  local disk=$1 bs=$2
  dd if="/dev/$disk" bs="$bs" skip=2 count=4 iflag=direct status=none |
    cmp - <(dd if=/tmp/expected.img bs="$bs" skip=2 count=4 status=none)
}

cleanup() {
  [ -n "$vhci_cli_pid" ] && kill -TERM "$vhci_cli_pid" 2>/dev/null
  stop_daemon
  stop_box
  umount /tmp/fs 2>/dev/null
  true
}
trap cleanup EXIT

stick=$(busid_of_serial "$serial") || { echo "FAIL no stick with serial $serial"; exit 1; }
kbd=""
if [ -n "$with_kbd" ]; then
  kbd=$(busid_of_ids 0627 0001) || { echo "FAIL no keyboard"; exit 1; }
fi
disk_bytes=$(stat -c %s "$data/pattern.img")
cp "$data/pattern.img" /tmp/expected.img
echo "stick $stick ($serial, speed $(cat "/sys/bus/usb/devices/$stick/speed")), ${disk_bytes} bytes"

exported=$stick${kbd:+,$kbd}
check "kernel_box exports $exported" start_box "$exported"

# Where each driver writes: several MiB at 24 MiB / 28 MiB, two requests of
# max_sectors_kb at 36 MiB / 38 MiB; the filesystem keeps below 24 MiB.
declare -A big_at=([ude]=$((24 * mib)) [vhci]=$((28 * mib)))
declare -A big_from=([ude]=0 [vhci]=$((4 * mib)))
declare -A max_at=([ude]=$((36 * mib)) [vhci]=$((38 * mib)))
declare -A max_from=([ude]=$((8 * mib)) [vhci]=$((10 * mib)))

for driver in ude vhci; do
  echo "== $driver: data"
  check "$driver: daemon starts with the kernel host" start_daemon "$driver"
  check "$driver: a device the box does not export is refused, nothing stays" refused_attach "$driver"
  if ! check "$driver: the tool attaches $stick" attach "$driver" "$stick"; then
    stop_daemon
    continue
  fi
  check "$driver: the disk appears" wait_for 20 has_attached_disk
  disk=$(attached_disk)
  check "$driver: the attached list shows port $port" listed_on_port "$driver" "$port"
  if [ -n "$disk" ]; then
    max_kb=$(cat "/sys/block/$disk/queue/max_sectors_kb")
    echo "$driver: /dev/$disk, max_sectors_kb $max_kb"
    io_check "$driver: the whole disk reads back equal" 60 whole_disk_equal "$disk"
    io_check "$driver: direct reads of ${max_kb} KiB" 30 read_max_requests "$disk" $((max_kb * 1024))
    io_check "$driver: direct writes of ${max_kb} KiB land" 30 write_region "$disk" "${max_at[$driver]}" \
      $((2 * max_kb * 1024)) "${max_from[$driver]}" $((max_kb * 1024))
    io_check "$driver: a 4 MiB write lands" 30 write_region "$disk" "${big_at[$driver]}" $((4 * mib)) \
      "${big_from[$driver]}" $mib
  fi
  check "$driver: detach" detach "$driver"
  check "$driver: the disk goes away" wait_for 5 no_attached_disk
  check "$driver: the kernel's port is free" wait_for 2 no_used_vhci_port
  check "$driver: the attached list is empty" wait_for 2 not_listed "$driver"

  echo "== $driver: the window's attach path"
  check "$driver: window attach, disk, list and detach" env TALV_VM_BUSID="$stick" \
    TALV_VM_DRIVER="$driver" TALV_VM_EXPECTED=/tmp/expected.img timeout 90 "$bin/vm_window_attach_test"
  check "$driver: no port left in use" wait_for 2 no_used_vhci_port
  stop_daemon
done

# The keyboard comes before the filesystem: a path that hangs the kernel's I/O there
# leaves this part tested.
if [ -n "$kbd" ]; then
  for driver in ude vhci; do
    echo "== $driver: keyboard"
    check "$driver: daemon starts" start_daemon "$driver"
    check "$driver: the tool attaches the keyboard $kbd" attach "$driver" "$kbd"
    check "$driver: its input device appears" wait_for 20 attached_input
    check "$driver: detach the keyboard" detach "$driver"
    check "$driver: the input device goes away" wait_for 5 no_attached_input
    stop_daemon
  done
fi

for driver in ude vhci; do
  echo "== $driver: filesystem, box gone"
  check "$driver: daemon starts" start_daemon "$driver"
  if check "$driver: attach for the filesystem" attach "$driver" "$stick" &&
    check "$driver: the disk appears" wait_for 20 has_attached_disk; then
    disk=$(attached_disk)
    mkdir -p /tmp/fs
    head -c $((16 * mib)) "$data/pattern.img" >/tmp/file.bin
    io_check "$driver: mkfs.ext4, mount, copy 16 MiB, sync, read back" 90 sh -c "
      mkfs.ext4 -q -F /dev/$disk 24M && mount /dev/$disk /tmp/fs && cp /tmp/file.bin /tmp/fs/ &&
      sync && umount /tmp/fs && mount /dev/$disk /tmp/fs && cmp /tmp/file.bin /tmp/fs/file.bin &&
      umount /tmp/fs || { dmesg | tail -n 5; false; }"
    check "$driver: detach after the filesystem" detach "$driver"
    check "$driver: the kernel's port is free" wait_for 2 no_used_vhci_port
  fi
  check "$driver: attach before the box goes" attach "$driver" "$stick"
  check "$driver: the disk appears" wait_for 20 has_attached_disk
  stop_box
  check "$driver: box gone: the kernel frees the port" wait_for 2 no_used_vhci_port
  check "$driver: box gone: the driver drops the device within 2 s" wait_for 2 not_listed "$driver"
  check "$driver: box gone: the disk goes away" wait_for 5 no_attached_disk
  [ -n "$vhci_cli_pid" ] && detach vhci
  check "$driver: kernel_box exports again" start_box "$exported"
  stop_daemon
done

# The newer driver's devices are held by the kernel: a daemon that ends without releasing
# them finds them again when it starts, and can let them go.
echo "== ude: the daemon ends without a word and starts again"
check "ude: daemon starts" start_daemon ude
if check "ude: attach before the daemon ends" attach ude "$stick" &&
  check "ude: the disk appears" wait_for 20 has_attached_disk; then
  kill_daemon
  check "ude: the disk stays while no daemon runs" has_attached_disk
  check "ude: the daemon starts again" restart_daemon ude
  check "ude: the device is listed again on port $port" wait_for 5 listed_on_port ude "$port"
  io_check "ude: the disk still reads" 30 sh -c "dd if=/dev/$(attached_disk) of=/dev/null bs=1M count=4 iflag=direct status=none"
  check "ude: detach after the restart" detach ude
  check "ude: the disk goes away" wait_for 5 no_attached_disk
  check "ude: the kernel's port is free" wait_for 2 no_used_vhci_port
  check "ude: the attached list is empty" wait_for 2 not_listed ude
fi
stop_daemon

stop_box
echo "== a box that closes the connection during the import"
check "a box that closes during the import listens" start_closing_box "$stick"
for driver in ude vhci; do
  check "$driver: daemon starts" start_daemon "$driver"
  check "$driver: the import cut short fails naming the cause, nothing stays" closed_import "$driver" "$stick"
  stop_daemon
done
stop_box

check "the stick is back with its own driver" wait_for 10 test -e "/sys/bus/usb/devices/$stick:1.0/driver"
if [ $failures -gt 0 ]; then
  echo "--- kernel_box"; cat /tmp/box.err 2>/dev/null
  for d in ude vhci; do echo "--- $d daemon"; tail -n 20 "/tmp/daemon-$d.log" 2>/dev/null; done
  echo "--- kernel"; dmesg | grep -v -e 'vhci_hcd vhci_hcd\.' | tail -n 40
fi
echo "$failures failed"
[ $failures = 0 ]
