#!/usr/bin/env bash
# Installs the package (TALV_DEB, else the one in build/package) into an empty root with
# dpkg, checks its files and its desktop entry, starts the installed window on a virtual
# display and sees it, lists the boxes of the test network with the installed command
# line, and removes the package again, leaving nothing behind.
# Exit 77 (skipped) when no package has been built.
set -euo pipefail
src=${TALV_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
deb=${TALV_DEB:-$(ls "$src"/build/package/talverinoksum_*.deb 2>/dev/null | head -n1 || true)}
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "no package built (scripts/package): skipped"
  exit 77
fi

root=$(mktemp -d /tmp/talv_pkg_XXXXXX)
xvfb_pid=""
app_pid=""
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "install $(basename "$deb") into $root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
# The root holds no other package, so the dependencies are the host's. The maintainer
# scripts run outside the root with DPKG_ROOT set, which they honour by doing nothing.
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$root/dpkg.log" 2>&1 ||
  { cat "$root/dpkg.log" >&2; fail "dpkg -i"; }
rm -f "$root/dpkg.log"
dpkg --root="$root" -s talverinoksum | grep -q '^Status: install ok installed' || fail "not installed"

step "dependencies"
depends=$(dpkg-deb -f "$deb" Depends)
for need in libqt6widgets6 usb.ids; do
  grep -q "$need" <<<"$depends" || fail "Depends lacks $need: $depends"
done
! grep -q libssl <<<"$depends" || fail "the program does not use OpenSSL: $depends"

for script in postinst prerm postrm; do
  [ -x "$root/var/lib/dpkg/info/talverinoksum.$script" ] || fail "no $script"
done

step "files"
for f in usr/bin/talverinoksum \
         usr/share/applications/talverinoksum.desktop \
         usr/share/icons/hicolor/256x256/apps/talverinoksum.png \
         usr/share/polkit-1/actions/org.talverinoksum.driver-installer.policy \
         usr/lib/systemd/system/talverinoksum-ude.service \
         usr/lib/systemd/system/talverinoksum-vhci.service \
         usr/lib/systemd/system/talverinoksum-attach@.service \
         usr/lib/sysusers.d/talverinoksum.conf \
         usr/lib/modules-load.d/talverinoksum.conf \
         usr/lib/talverinoksum/driver/ude/usbip2_ude.inf \
         usr/lib/talverinoksum/driver/vhci/USBIPEnum.inf; do
  [ -s "$root/$f" ] || fail "missing $f"
done
for f in usr/bin/talverinoksum-cli \
         usr/lib/talverinoksum/driver/devcon \
         usr/lib/talverinoksum/driver/ude/usbip_ude_driver \
         usr/lib/talverinoksum/driver/vhci/usbip_vbus_driver; do
  [ -x "$root/$f" ] || fail "missing program $f"
done
grep -qx 'ExecStart=/usr/lib/talverinoksum/driver/ude/usbip_ude_driver --host=kernel --foreground' \
  "$root/usr/lib/systemd/system/talverinoksum-ude.service" || fail "unit names another daemon"
grep -qx 'vhci-hcd' "$root/usr/lib/modules-load.d/talverinoksum.conf" || fail "vhci-hcd not loaded at boot"
[ -x "$root/usr/bin/talverinoksum" ] || fail "program not executable"
[ "$(readlink "$root/usr/lib/talverinoksum/usb.ids")" = /usr/share/misc/usb.ids ] ||
  fail "usb.ids is not the system's list"
desktop-file-validate "$root/usr/share/applications/talverinoksum.desktop" || fail "desktop entry"
grep -q '^Exec=talverinoksum$' "$root/usr/share/applications/talverinoksum.desktop" ||
  fail "desktop entry does not start the program"
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/lib/talverinoksum/driver/devcon</annotate>' \
  "$root/usr/share/polkit-1/actions/org.talverinoksum.driver-installer.policy" ||
  fail "elevation policy does not name the installer"

step "the installed program shows its window"
dfile="$root/display"
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>"$dfile" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$dfile" ] && break; sleep 0.1; done
[ -s "$dfile" ] || fail "virtual display did not start"
export DISPLAY=":$(head -n1 "$dfile")"
rm -f "$dfile"
QT_QPA_PLATFORM=xcb "$root/usr/bin/talverinoksum" >"$root/app.log" 2>&1 &
app_pid=$!
seen=0
for _ in $(seq 1 100); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"talverinoksum"'; then seen=1; break; fi
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$seen" = 1 ] || { cat "$root/app.log" >&2; fail "no window titled talverinoksum"; }
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true
app_pid=""
rm -f "$root/app.log"

step "the installed command line lists the boxes and their devices"
if [ -n "${TALV_LAN_NS:-}" ] && [ -x "${TALV_BOX_SIM:-}" ]; then
  ip netns exec "$TALV_LAN_NS" "$TALV_BOX_SIM" --boxes 2 </dev/null >/dev/null 2>&1 &
  sim_pid=$!
  sleep 0.3
  boxes=$("$root/usr/bin/talverinoksum-cli" boxes --wait 1) || fail "boxes: $boxes"
  grep -q '10\.77\.1\.2 *02:00:00:00:00:02' <<<"$boxes" || fail "boxes listed: $boxes"
  # Names prove that the installed program found usb.ids in its private folder.
  devices=$("$root/usr/bin/talverinoksum-cli" devices 10.77.1.1) || fail "devices: $devices"
  grep -q 'Logitech' <<<"$devices" || fail "devices listed: $devices"
  kill "$sim_pid"
  wait "$sim_pid" 2>/dev/null || true
else
  echo "(no test network or box simulator: skipped)"
fi

step "remove"
dpkg --root="$root" --force-script-chrootless --purge talverinoksum >/dev/null
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' \
         -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "left behind: $left"
! ls "$root/var/lib/dpkg/info" | grep -q talverinoksum || fail "package records left"
echo "PASS"
