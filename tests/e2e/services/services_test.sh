#!/usr/bin/env bash
# services_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d /tmp/talv_services_XXXXXX)
prefix=$tmp/prefix
pids=()
cleanup() {
  local all=("${pids[@]}" $(cat "$tmp"/*.pid 2>/dev/null))
  for p in "${all[@]}"; do kill "$p" 2>/dev/null || true; done
  # A daemon withdraws its registry entry as it ends: let it finish before the folder goes.
  for _ in $(seq 50); do
    local alive=0
    for p in "${all[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  rm -rf "$tmp" || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# Installing writes into the build tree too (its install manifest, the units as
# configured). Under sudo that part is done as the user whose tree it is, so that no file
# of root's is left there for that user's own next install to trip over; the prefix is
# then root's, as a real install is.
install_from_build() {
  if [ "$(id -u)" = 0 ] && [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
    chmod 711 "$tmp"
    mkdir -p "$prefix"
    chown "$SUDO_UID:$SUDO_GID" "$prefix"
    setpriv --reuid="$SUDO_UID" --regid="$SUDO_GID" --clear-groups \
      cmake --install "$build" --prefix "$prefix"
    chown -R 0:0 "$prefix"
  else
    cmake --install "$build" --prefix "$prefix"
  fi
}

step "install into $prefix"
install_from_build >/dev/null
units=$prefix/lib/systemd/system
drivers=$prefix/lib/talverinoksum/driver
# usb.ids is the system's list: outside the prefix, so linked by its full path.
[ "$(readlink "$prefix/lib/talverinoksum/usb.ids")" = /usr/share/misc/usb.ids ] ||
  fail "usb.ids links to $(readlink "$prefix/lib/talverinoksum/usb.ids")"

step "systemd-analyze verify"
# The units name their manuals, which verify asks man for: they are in the prefix.
export MANPATH="$prefix/share/man:"
systemd-analyze verify "$units/talverinoksum-ude.service" "$units/talverinoksum-vhci.service"
grep -qx "ExecStart=$drivers/ude/usbip_ude_driver --host=kernel --foreground" "$units/talverinoksum-ude.service" ||
  fail "ude unit does not start the installed daemon on the kernel host"
grep -qx "ExecStart=$drivers/vhci/usbip_vbus_driver --host=kernel --foreground" "$units/talverinoksum-vhci.service" ||
  fail "vhci unit does not start the installed daemon on the kernel host"
for unit in talverinoksum-ude.service talverinoksum-vhci.service; do
  grep -q '^After=.*systemd-modules-load.service' "$units/$unit" || fail "$unit starts before vhci-hcd is loaded"
done
grep -qx 'vhci-hcd' "$prefix/lib/modules-load.d/talverinoksum.conf" || fail "vhci-hcd not loaded at boot"
grep -q '^WantedBy=multi-user.target' "$units/talverinoksum-ude.service" || fail "not started at boot"
grep -qx 'g talverinoksum -' "$prefix/lib/sysusers.d/talverinoksum.conf" || fail "sysusers entry"
# The registry folder as systemd-tmpfiles makes it in a root whose group database knows
# the group: root's, setgid, the group may only read.
troot=$tmp/tmpfiles-root
mkdir -p "$troot/etc" "$troot/run"
printf 'root:x:0:0::/root:/bin/sh\n' >"$troot/etc/passwd"
printf 'root:x:0:\ntalverinoksum:x:4242:\n' >"$troot/etc/group"
systemd-tmpfiles --root="$troot" --create "$prefix/lib/tmpfiles.d/talverinoksum.conf" ||
  fail "tmpfiles entry not applied"
[ "$(stat -c '%u %g %a' "$troot/run/talverinoksum")" = "0 4242 2750" ] ||
  fail "registry folder made as $(stat -c '%u %g %a' "$troot/run/talverinoksum")"
# The attach template, checked as the instance a user would enable.
cp "$units/talverinoksum-attach@.service" "$tmp/talverinoksum-attach@office.service"
systemd-analyze verify "$tmp/talverinoksum-attach@office.service"
grep -qx 'EnvironmentFile=-/etc/talverinoksum/attach/%i.conf' "$units/talverinoksum-attach@.service" ||
  fail "attach unit reads no settings"
# A driver's restart drops its devices; the attach unit must be restarted with it.
for driver in ude vhci; do
  grep -q "^PartOf=.*talverinoksum-$driver.service" "$units/talverinoksum-attach@.service" ||
    fail "attach unit is not restarted with the $driver driver's service"
  grep -q "^After=.*talverinoksum-$driver.service" "$units/talverinoksum-attach@.service" ||
    fail "attach unit may start before the $driver driver's service"
done

# The daemons tell the service manager when they serve; one that cannot start, or an
# attach whose settings are wrong (exit status 2), is a failed unit, not a restart loop.
for unit in talverinoksum-ude.service talverinoksum-vhci.service; do
  grep -qx 'Type=notify' "$units/$unit" || fail "$unit is not Type=notify"
done
for unit in talverinoksum-ude.service talverinoksum-vhci.service talverinoksum-attach@.service; do
  grep -qx 'RestartPreventExitStatus=2' "$units/$unit" || fail "$unit restarts after exit status 2"
done

step "attach unit: its settings are checked as it starts"
# The unit's command as the service manager runs it: the continued lines joined, \$\$ a
# dollar sign, %i the instance, the settings file's variables over the unit's default;
# the settings are looked for in a folder of the test's, and the command line is a
# stand-in that shows what it was given.
script=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$units/talverinoksum-attach@.service" |
  sed 's/\\$//' | tr -d '\n' | sed "s/^ExecStart=\/bin\/sh -c '//; s/'\$//")
script=${script//\$\$/\$}
script=${script//%i/printer}
script=${script//\/etc\/talverinoksum\/attach\//$tmp/attach/}
script=${script//$prefix\/bin\/talverinoksum-cli/echo talverinoksum-cli}
mkdir -p "$tmp/attach"
attach_unit() {  # SETTINGS ("" for no file): runs the unit's command, output in $tmp/said
  rm -f "$tmp/attach/printer.conf"
  local env=(DRIVER=ude)
  if [ -n "$1" ]; then
    printf '%s\n' "$1" >"$tmp/attach/printer.conf"
    mapfile -t -O 1 env <"$tmp/attach/printer.conf"
  fi
  env -i PATH=/usr/bin:/bin "${env[@]}" sh -c "$script" >"$tmp/said" 2>&1
}
while IFS='|' read -r settings status said; do
  rc=0
  attach_unit "$(printf '%b' "$settings")" || rc=$?
  [ "$rc" = "$status" ] || fail "settings '$settings': exit $rc, not $status: $(cat "$tmp/said")"
  [ "$(cat "$tmp/said")" = "${said//@/$tmp/attach/printer.conf}" ] ||
    fail "settings '$settings' said: $(cat "$tmp/said")"
done <<'CASES'
|2|@: missing: it names the box (HOST=) and the device (BUSID=) to attach
BUSID=1-1|2|@: HOST= is missing: the box to attach the device from
HOST=10.0.0.5|2|@: BUSID= is missing: the device to attach, by its bus id on the box (1-1)
HOST=10.0.0.5\nBUSID=1-1\nDRIVER=usb|2|@: DRIVER=usb: ude or vhci
HOST=10.0.0.5\nBUSID=1-1|0|talverinoksum-cli attach --keep --driver ude 10.0.0.5 1-1
HOST=box-1\nBUSID=2-1\nDRIVER=vhci|0|talverinoksum-cli attach --keep --driver vhci box-1 2-1
CASES

step "exposure of the units"
# The daemons' sandboxes score at most 3.0; the boot-attach unit's score is shown.
systemd-analyze verify "$units/talverinoksum-autoattach.service"
grep -qx "ExecStart=$prefix/lib/talverinoksum/talverinoksum-autoattach" \
  "$units/talverinoksum-autoattach.service" || fail "auto-attach unit does not run the installed service"
grep -qx 'Type=notify' "$units/talverinoksum-autoattach.service" || fail "auto-attach unit is not Type=notify"
for unit in "$units/talverinoksum-ude.service" "$units/talverinoksum-vhci.service" \
            "$tmp/talverinoksum-attach@office.service" "$units/talverinoksum-autoattach.service"; do
  report=$(systemd-analyze security --offline=yes "$unit" 2>&1 || true)
  score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$report")
  [ -n "$score" ] || fail "no exposure level for $unit: $report"
  echo "$(basename "$unit"): $score"
  case "$unit" in
    *attach@*) ;;
    *) awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }' || fail "$unit exposed: $score > 3.0" ;;
  esac
done

# A stand-in for systemctl: knows the installed units, records what it is asked, and
# starts a unit's ExecStart detached as the service manager would, with the unit's
# capability bounding set, umask and no new privileges.
mkdir -p "$tmp/bin"
cat >"$tmp/bin/systemctl" <<FAKE
#!/usr/bin/env bash
echo "\$*" >>"$tmp/systemctl.log"
case "\$1" in
  list-units) cat "$tmp/loaded" 2>/dev/null; exit 0 ;;
esac
unit=\${@: -1}
[ -f "$units/\$unit" ] || exit 1
case "\$1" in
  cat) exit 0 ;;
  enable)
    [ -e "$tmp/refuse" ] && exit 1
    cmd=\$(sed -n 's/^ExecStart=//p' "$units/\$unit")
    caps=\$(sed -n 's/^CapabilityBoundingSet=//p' "$units/\$unit" | tr 'A-Z ' 'a-z\\n' |
      sed -n 's/^cap_/+/p' | paste -sd, -)
    mask=\$(sed -n 's/^UMask=//p' "$units/\$unit")
    (umask "\${mask:-0022}"
     exec setsid setpriv --no-new-privs --inh-caps=-all --bounding-set="-all\${caps:+,\$caps}" \\
       \$cmd) </dev/null >/dev/null 2>&1 &
    echo \$! >"$tmp/\$unit.pid"
    exit 0 ;;
esac
exit 1
FAKE
chmod +x "$tmp/bin/systemctl"
# The registry folder and sockets go to a group root is not in: giving them to it takes
# the capabilities the units keep. The units ask for the kernel host: vhci_hcd's files
# are played by a folder.
mkdir -p "$tmp/sysfs/devices/platform/vhci_hcd.0"
printf 'hub port sta spd dev      sockfd local_busid\nhs  0000 004 000 00000000 000000 0-0\n' \
  >"$tmp/sysfs/devices/platform/vhci_hcd.0/status"
export PATH="$tmp/bin:$PATH" TALV_VHCI_SYSFS=$tmp/sysfs TALV_DEVIO_GROUP=nogroup

# install KIND MANAGER: runs the installed devcon for one package with a fresh registry.
install_driver() {
  local kind=$1 manager=$2 inf id
  if [ "$kind" = ude ]; then inf=$drivers/ude/usbip2_ude.inf id='ROOT\USBIP_WIN2\UDE'
  else inf=$drivers/vhci/USBIPEnum.inf id='root\usbipenum'; fi
  runs=$((runs + 1))
  export TALV_DEVIO_DIR=$tmp/registry-$runs
  : >"$tmp/systemctl.log"
  TALV_SERVICE_MANAGER=$manager "$drivers/devcon" install "$inf" "$id" >"$tmp/out" 2>&1
}
runs=0
published() { ls "$TALV_DEVIO_DIR" 2>/dev/null | grep -q .; }

for kind in ude vhci; do
  step "$kind: service manager present: the service is enabled and started"
  install_driver "$kind" systemd || { cat "$tmp/out"; fail "devcon through the service manager"; }
  grep -qx "enable --now talverinoksum-$kind.service" "$tmp/systemctl.log" ||
    fail "systemctl not asked: $(cat "$tmp/systemctl.log")"
  grep -q "Started service talverinoksum-$kind.service" "$tmp/out" || fail "$(cat "$tmp/out")"
  published || fail "no interface published"
  [ "$(stat -c %G "$TALV_DEVIO_DIR")" = nogroup ] || fail "registry folder not the group's"
  [ -z "$(find "$TALV_DEVIO_DIR" -type s ! -group nogroup)" ] || fail "a socket not the group's"
  kill "$(cat "$tmp/talverinoksum-$kind.service.pid")"

  step "$kind: no service manager: the daemon is started directly"
  install_driver "$kind" none || { cat "$tmp/out"; fail "devcon without a service manager"; }
  [ ! -s "$tmp/systemctl.log" ] || fail "systemctl asked without a service manager"
  pid=$(sed -n 's/.* as process \([0-9]*\)\./\1/p' "$tmp/out")
  [ -n "$pid" ] || fail "$(cat "$tmp/out")"
  pids+=("$pid")
  published || fail "no interface published"
  kill "$pid"
done

step "a service the manager does not know: started directly"
mv "$units/talverinoksum-ude.service" "$tmp/hidden.service"
install_driver ude systemd || { cat "$tmp/out"; fail "devcon with an unknown service"; }
grep -q "as process" "$tmp/out" || fail "$(cat "$tmp/out")"
pids+=("$(sed -n 's/.* as process \([0-9]*\)\./\1/p' "$tmp/out")")
mv "$tmp/hidden.service" "$units/talverinoksum-ude.service"

step "the service manager refuses: a clear failure"
touch "$tmp/refuse"
if install_driver ude systemd; then fail "devcon reported success"; fi
grep -q "the service manager could not start talverinoksum-ude.service" "$tmp/out" ||
  fail "$(cat "$tmp/out")"
rm "$tmp/refuse"

step "prerm: services and boot-attach instances stopped, daemons started directly ended"
# The packages' scripts as debhelper completes them: its stop of the driver services in
# place of #DEBHELPER# (the command line's has none), the daemons looked for under this
# prefix.
autoscript=/usr/share/debhelper/autoscripts/prerm-systemd-restart
[ -f "$autoscript" ] || fail "debhelper is not installed (scripts/setup package)"
debian=$(dirname "$0")/../../../debian
stop_units=$(sed "s/#UNITFILES#/'talverinoksum-ude.service' 'talverinoksum-vhci.service'/" "$autoscript")
awk -v part="$stop_units" '$0 == "#DEBHELPER#" { print part; next } { print }' \
  "$debian/talverinoksum-drivers.prerm" |
  sed "s#^drivers=/usr/lib/talverinoksum/driver#drivers=$prefix/lib/talverinoksum/driver#" >"$tmp/prerm"
grep -q "^drivers=$prefix/" "$tmp/prerm" || fail "the drivers' prerm looks for its daemons elsewhere"
cp "$debian/talverinoksum-cli.prerm" "$tmp/cli-prerm"
install_driver ude none || { cat "$tmp/out"; fail "devcon without a service manager"; }
direct=$(sed -n 's/.* as process \([0-9]*\)\./\1/p' "$tmp/out")
pids+=("$direct")
install_driver vhci systemd || { cat "$tmp/out"; fail "devcon through the service manager"; }
managed=$(cat "$tmp/talverinoksum-vhci.service.pid")
: >"$tmp/systemctl.log"
printf '#!/bin/sh\nexit 0\n' >"$tmp/policy-rc.d"
chmod +x "$tmp/policy-rc.d"
# A service manager seen only by the scripts, and no local policy against stopping
# services (a container may have one).
# shellcheck disable=SC2016 # expanded by the inner shell
unshare -m sh -ec '
  mount -t tmpfs none /run && mkdir -p /run/systemd/system
  if [ -e /usr/sbin/policy-rc.d ]; then mount --bind "$3" /usr/sbin/policy-rc.d; fi
  sh "$1" remove
  sh "$2" remove' prerm "$tmp/prerm" "$tmp/cli-prerm" "$tmp/policy-rc.d" || fail "prerm failed"
grep -qx "stop talverinoksum-ude.service talverinoksum-vhci.service" "$tmp/systemctl.log" ||
  fail "services not stopped: $(cat "$tmp/systemctl.log")"
grep -qxF "stop talverinoksum-attach@*.service talverinoksum-autoattach.service" "$tmp/systemctl.log" ||
  fail "attach instances and the auto-attach service not stopped: $(cat "$tmp/systemctl.log")"
# The links that enabled them are the administrator's until the packages are purged.
! grep -q able "$tmp/systemctl.log" || fail "prerm enabled or disabled: $(cat "$tmp/systemctl.log")"
for pid in "$direct" "$managed"; do
  ! kill -0 "$pid" 2>/dev/null || fail "daemon $pid still runs"
done
echo PASS
