#!/usr/bin/env bash
# Installs the three Debian packages that scripts/package built (from TALV_DEB_DIR, else
# build/package) into an empty root with dpkg: first the headless pair, the command line
# and the drivers, whose programs must not need Qt or X, and whose services the package
# enables; then the window. Checks which
# package holds each file, the links, the documents and the manuals, starts the installed
# window on a virtual display and sees it, then offscreen under English, the C locale
# and Chinese and reads its texts (TALV_WINDOW_PROBE), lists the boxes of the test network with the
# installed command line, and purges the packages again, leaving nothing behind.
# Exit 77 (skipped) when no packages have been built.
set -euo pipefail
src=${TALV_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
dir=${TALV_DEB_DIR:-$src/build/package}
deb_of() { ls "$dir/$1"_*.deb 2>/dev/null | head -n1 || true; }
window_deb=$(deb_of talverinoksum)
cli_deb=$(deb_of talverinoksum-cli)
drivers_deb=$(deb_of talverinoksum-drivers)
if [ -z "$window_deb" ] || [ -z "$cli_deb" ] || [ -z "$drivers_deb" ]; then
  echo "no packages built (scripts/package): skipped"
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

# The root holds no other package, so the dependencies are the host's. The maintainer
# scripts run outside the root with DPKG_ROOT set, which they honour.
install_debs() {
  dpkg --root="$root" --force-depends --force-script-chrootless -i "$@" >"$root/dpkg.log" 2>&1 ||
    { cat "$root/dpkg.log" >&2; fail "dpkg -i $*"; }
  rm -f "$root/dpkg.log"
}
installed() { dpkg --root="$root" -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'; }
# Packages of the host's archive that DEB's Depends pull in, all the way down.
dependency_closure() {
  dpkg-deb -f "$1" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/:any//; s/ //g' | grep . |
    xargs apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
      --no-breaks --no-replaces --no-enhances --no-pre-depends 2>/dev/null |
    grep -v '^ ' | sed 's/^<\(.*\)>$/\1/' | sort -u
}
graphical='^(libqt|qt6-|libx11|libxcb|libxext|libxrender|libgl1|libegl|libopengl|libwayland|libfontconfig|libfreetype|libgtk)'
graphical_libs='libQt|libX|libxcb|libxkb|libGL|libEGL|libOpenGL|libwayland|libfontconfig|libfreetype'
# The unit folder of this system's debhelper, as debian/rules asks it.
units=$(pkg-config --variable=systemdsystemunitdir systemd)
units=${units#/}
wants=$root/etc/systemd/system/multi-user.target.wants

step "the headless pair: $(basename "$cli_deb") $(basename "$drivers_deb")"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
install_debs "$cli_deb" "$drivers_deb"
installed talverinoksum-cli || fail "command line not installed"
installed talverinoksum-drivers || fail "drivers not installed"
installed talverinoksum && fail "the window came with the headless pair"
# Enabled on install (started too where systemd runs); the boot-attach template is not.
for unit in talverinoksum-ude.service talverinoksum-vhci.service; do
  [ "$(readlink "$wants/$unit")" = "/$units/$unit" ] || fail "$unit not enabled on install"
done
[ -z "$(ls "$wants" | grep attach)" ] || fail "an attach instance was enabled: $(ls "$wants")"
closure=$(dependency_closure "$drivers_deb")
grep -qx libc6 <<<"$closure" || fail "no dependencies resolved for the drivers: $closure"
pulled=$(grep -E "$graphical" <<<"$closure" || true)
[ -z "$pulled" ] || fail "the drivers pull in graphical libraries: $pulled"
for program in driver/devcon driver/ude/usbip_ude_driver driver/vhci/usbip_vbus_driver; do
  linked=$(ldd "$root/usr/lib/talverinoksum/$program" | grep -E "$graphical_libs" || true)
  [ -z "$linked" ] || fail "$program links graphical libraries: $linked"
done
# The command line is as headless as the daemons: nothing graphical is linked, and its
# package's own Depends name none of it, nor anything that pulls it in.
linked=$(ldd "$root/usr/bin/talverinoksum-cli" | grep -E "$graphical_libs" || true)
[ -z "$linked" ] || fail "talverinoksum-cli links graphical libraries: $linked"
cli_depends=$(dpkg-deb -f "$cli_deb" Depends)
grep -q libc6 <<<"$cli_depends" || fail "talverinoksum-cli: no library dependencies: $cli_depends"
! grep -Eiq 'qt|libx|xcb|libgl|wayland' <<<"$cli_depends" ||
  fail "talverinoksum-cli depends on graphical packages: $cli_depends"
closure=$(dependency_closure "$cli_deb")
grep -qx libc6 <<<"$closure" || fail "no dependencies resolved for the command line: $closure"
pulled=$(grep -E "$graphical" <<<"$closure" || true)
[ -z "$pulled" ] || fail "the command line pulls in graphical libraries: $pulled"

step "the window: $(basename "$window_deb")"
install_debs "$window_deb"
installed talverinoksum || fail "window not installed"

step "dependencies"
field() { dpkg-deb -f "$1" "$2"; }
grep -q libqt6widgets6 <<<"$(field "$window_deb" Depends)" || fail "window: no Qt 6 widgets"
grep -q 'talverinoksum-drivers (= ' <<<"$(field "$window_deb" Depends)" ||
  fail "window does not depend on the drivers"
grep -qF 'fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei' <<<"$(field "$window_deb" Depends)" ||
  fail "window does not depend on a CJK font"
grep -q 'talverinoksum-drivers (= ' <<<"$(field "$cli_deb" Recommends)" ||
  fail "command line does not recommend the drivers"
# Every package that shows device names reaches the system's list.
for deb in "$window_deb" "$cli_deb" "$drivers_deb"; do
  grep -q usb.ids <<<"$(field "$deb" Depends)" || fail "$deb: no usb.ids"
done
grep -q 'fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei' <<<"$(field "$window_deb" Depends)" ||
  fail "window: no font for its Chinese texts: $(field "$window_deb" Depends)"
for deb in "$window_deb" "$cli_deb" "$drivers_deb"; do
  ! grep -q libssl <<<"$(field "$deb" Depends)" || fail "nothing uses OpenSSL: $deb"
done

step "maintainer scripts"
for pkg in talverinoksum-cli talverinoksum-drivers; do
  for script in postinst prerm postrm; do
    [ -x "$root/var/lib/dpkg/info/$pkg.$script" ] || fail "$pkg has no $script"
  done
done
! grep -Eq '^[^#]*\bsystemctl +(en|dis)able' "$root"/var/lib/dpkg/info/talverinoksum-*.{postinst,prerm,postrm} ||
  fail "a maintainer script enables or disables units itself"

step "files, each in its package"
owner() { dpkg --root="$root" -S "/$1" 2>/dev/null | cut -d: -f1; }
while read -r pkg kind f; do
  case "$kind" in
    file) [ -f "$root/$f" ] && [ -s "$root/$f" ] || fail "missing $f" ;;
    program) [ -x "$root/$f" ] || fail "missing program $f" ;;
  esac
  [ "$(owner "$f")" = "$pkg" ] || fail "$f belongs to '$(owner "$f")', not $pkg"
done < <(sed "s#\\\$units#$units#" <<'EOF_FILES'
talverinoksum program usr/bin/talverinoksum
talverinoksum file usr/share/applications/talverinoksum.desktop
talverinoksum file usr/share/icons/hicolor/16x16/apps/talverinoksum.png
talverinoksum file usr/share/icons/hicolor/48x48/apps/talverinoksum.png
talverinoksum file usr/share/icons/hicolor/256x256/apps/talverinoksum.png
talverinoksum file usr/share/icons/hicolor/scalable/apps/talverinoksum.svg
talverinoksum file usr/share/metainfo/org.talverinoksum.talverinoksum.metainfo.xml
talverinoksum file usr/share/man/man1/talverinoksum.1.gz
talverinoksum-cli program usr/bin/talverinoksum-cli
talverinoksum-cli file usr/share/man/man1/talverinoksum-cli.1.gz
talverinoksum-cli file usr/share/man/man8/talverinoksum-autoattach.8.gz
talverinoksum-cli file usr/share/bash-completion/completions/talverinoksum-cli
talverinoksum-cli file usr/share/zsh/vendor-completions/_talverinoksum-cli
talverinoksum-cli file $units/talverinoksum-attach@.service
talverinoksum-cli file $units/talverinoksum-autoattach.service
talverinoksum-cli program usr/lib/talverinoksum/talverinoksum-autoattach
talverinoksum-cli program usr/lib/talverinoksum/talverinoksum-rules-helper
talverinoksum-drivers program usr/lib/talverinoksum/driver/devcon
talverinoksum-drivers program usr/lib/talverinoksum/driver/ude/usbip_ude_driver
talverinoksum-drivers program usr/lib/talverinoksum/driver/vhci/usbip_vbus_driver
talverinoksum-drivers file usr/lib/talverinoksum/driver/ude/usbip2_ude.inf
talverinoksum-drivers file usr/lib/talverinoksum/driver/vhci/USBIPEnum.inf
talverinoksum-drivers file usr/share/man/man8/talverinoksum-drivers.8.gz
talverinoksum-drivers file $units/talverinoksum-ude.service
talverinoksum-drivers file $units/talverinoksum-vhci.service
talverinoksum-drivers file usr/lib/sysusers.d/talverinoksum.conf
talverinoksum-drivers file usr/lib/tmpfiles.d/talverinoksum.conf
talverinoksum-drivers file usr/lib/modules-load.d/talverinoksum.conf
talverinoksum-drivers file usr/share/polkit-1/actions/org.talverinoksum.driver-installer.policy
talverinoksum-drivers file usr/share/polkit-1/actions/org.talverinoksum.policy
talverinoksum-drivers file usr/share/polkit-1/rules.d/60-talverinoksum.rules
EOF_FILES
)
for pkg in talverinoksum talverinoksum-cli talverinoksum-drivers; do
  doc=usr/share/doc/$pkg
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$root/$doc/copyright" || fail "$pkg: no machine-readable copyright"
  grep -q '^License: Apache-2.0' "$root/$doc/copyright" || fail "$pkg: copyright names no licence"
  zcat "$root/$doc/changelog.Debian.gz" | head -n1 |
    grep -q "^talverinoksum ($(dpkg-deb -f "$window_deb" Version))" || fail "$pkg: changelog"
  [ "$(owner "$doc/copyright")" = "$pkg" ] || fail "$doc/copyright belongs elsewhere"
done
# man finds and shows each installed page under its own name.
for page in "1 talverinoksum" "1 talverinoksum-cli" "8 talverinoksum-drivers"; do
  shown=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -M "$root/usr/share/man" $page 2>/dev/null | col -b)
  grep -q "^ *${page#* } - " <<<"$shown" || fail "man $page shows: $(head -n5 <<<"$shown")"
done
grep -qx 'ExecStart=/usr/lib/talverinoksum/driver/ude/usbip_ude_driver --host=kernel --foreground' \
  "$root/$units/talverinoksum-ude.service" || fail "unit names another daemon"
grep -qx 'Type=notify' "$root/$units/talverinoksum-ude.service" || fail "ude unit is not Type=notify"
grep -qx 'vhci-hcd' "$root/usr/lib/modules-load.d/talverinoksum.conf" || fail "vhci-hcd not loaded at boot"
grep -q '^d /run/talverinoksum 2750 root talverinoksum' "$root/usr/lib/tmpfiles.d/talverinoksum.conf" ||
  fail "registry folder not made at boot"
# usb.ids is the system's list, linked relatively so that the link holds in any root.
ids=usr/lib/talverinoksum/usb.ids
[ "$(readlink "$root/$ids")" = ../../share/misc/usb.ids ] || fail "usb.ids links to $(readlink "$root/$ids")"
[ "$(owner "$ids")" = talverinoksum-drivers ] || fail "usb.ids belongs to $(owner "$ids")"
desktop-file-validate "$root/usr/share/applications/talverinoksum.desktop" || fail "desktop entry"
grep -q '^Comment\[zh_CN\]=' "$root/usr/share/applications/talverinoksum.desktop" ||
  fail "desktop entry has no Chinese comment"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.talverinoksum.talverinoksum.metainfo.xml" ||
  fail "AppStream metainfo"
grep -q '^Exec=talverinoksum$' "$root/usr/share/applications/talverinoksum.desktop" ||
  fail "desktop entry does not start the program"
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/lib/talverinoksum/talverinoksum-rules-helper</annotate>' \
  "$root/usr/share/polkit-1/actions/org.talverinoksum.policy" ||
  fail "rule changes do not name the rules helper"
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

step "the installed window speaks English, also under the C locale, and Chinese under zh_CN"
# window_probe writes the texts of the shown window and closes it as its close box does;
# the program must then end by itself, with status 0 and nothing on its error output.
probe=${TALV_WINDOW_PROBE:-}
[ -f "$probe" ] || fail "no window probe (TALV_WINDOW_PROBE=$probe): build the tests"
# Qt wants a private run-time folder; the test's own keeps the program quiet about it.
runtime="$root/runtime"
mkdir -m 0700 "$runtime"
han='[\x{3000}-\x{303F}\x{4E00}-\x{9FFF}\x{FF00}-\x{FFEF}]'
while read -r case_env expect; do
  texts="$root/texts"
  status=0
  env -u TALV_LANG -u LC_ALL -u LC_MESSAGES -u LANG $case_env QT_QPA_PLATFORM=offscreen \
    XDG_RUNTIME_DIR="$runtime" TALV_WINDOW_PROBE_OUT="$texts" LD_PRELOAD="$probe" \
    timeout 20 "$root/usr/bin/talverinoksum" </dev/null >"$root/app.log" 2>&1 || status=$?
  [ "$status" = 0 ] || { cat "$root/app.log" >&2; fail "$case_env: the window ended with $status"; }
  [ ! -s "$root/app.log" ] || { cat "$root/app.log" >&2; fail "$case_env: the window complained"; }
  [ -s "$texts" ] || fail "$case_env: the window showed no texts"
  grep -qx talverinoksum "$texts" || fail "$case_env: no window titled talverinoksum"
  case "$expect" in
    English)
      for text in Refresh 'Please select a device'; do
        grep -qxF "$text" "$texts" || fail "$case_env: no '$text' in: $(tr '\n' '|' <"$texts")"
      done
      ! LC_ALL=C.UTF-8 grep -qP "$han" "$texts" || fail "$case_env: Chinese left: $(LC_ALL=C.UTF-8 grep -P "$han" "$texts" | tr '\n' '|')"
      ;;
    Chinese)
      for text in 刷新 请选择设备; do
        grep -qxF "$text" "$texts" || fail "$case_env: no '$text' in: $(tr '\n' '|' <"$texts")"
      done
      ! grep -qx Refresh "$texts" || fail "$case_env: English texts shown"
      ;;
  esac
  echo "$case_env: $expect ($(wc -l <"$texts") texts)"
  rm -f "$texts" "$root/app.log"
done <<'EOF_LANGUAGES'
TALV_LANG=en English
LANG=en_US.UTF-8 English
LC_ALL=C English
LC_ALL=zh_CN.UTF-8 Chinese
TALV_LANG=zh Chinese
EOF_LANGUAGES
rm -r "$runtime"

step "the installed command line lists the boxes and their devices"
# The root's usb.ids, which its package would bring, is the host's.
mkdir -p "$root/usr/share/misc"
ln -s /usr/share/misc/usb.ids "$root/usr/share/misc/usb.ids"
if [ -n "${TALV_LAN_NS:-}" ] && [ -x "${TALV_BOX_SIM:-}" ]; then
  ip netns exec "$TALV_LAN_NS" "$TALV_BOX_SIM" --boxes 2 </dev/null >/dev/null 2>&1 &
  sim_pid=$!
  sleep 0.3
  boxes=$("$root/usr/bin/talverinoksum-cli" boxes --wait 1) || fail "boxes: $boxes"
  grep -q '10\.77\.1\.2 *02:00:00:00:00:02' <<<"$boxes" || fail "boxes listed: $boxes"
  # Names prove that the installed program found usb.ids through its private folder.
  devices=$("$root/usr/bin/talverinoksum-cli" devices 10.77.1.1) || fail "devices: $devices"
  grep -q 'Logitech' <<<"$devices" || fail "devices listed: $devices"
  # Without the drivers' link the command line reads the system's list itself.
  mv "$root/usr/lib/talverinoksum/usb.ids" "$root/usb.ids.link"
  devices=$("$root/usr/bin/talverinoksum-cli" devices 10.77.1.1) || fail "devices: $devices"
  mv "$root/usb.ids.link" "$root/usr/lib/talverinoksum/usb.ids"
  grep -q 'Logitech' <<<"$devices" || fail "devices listed without the drivers' link: $devices"
  kill "$sim_pid"
  wait "$sim_pid" 2>/dev/null || true
else
  echo "(no test network or box simulator: skipped)"
fi

step "remove, then purge"
rm -r "$root/usr/share/misc"
# The services the package enabled, and a boot-attach instance an administrator enabled:
# the links stay while the packages are only removed, as Debian keeps a removed
# package's settings, and go when they are purged.
ln -s "/$units/talverinoksum-attach@.service" "$wants/talverinoksum-attach@printer.service"
dpkg --root="$root" --force-script-chrootless --remove talverinoksum talverinoksum-cli \
  talverinoksum-drivers >/dev/null
[ ! -e "$root/usr/bin/talverinoksum-cli" ] || fail "removing left the programs"
installed talverinoksum && fail "removing left the window"
[ -L "$wants/talverinoksum-ude.service" ] && [ -L "$wants/talverinoksum-attach@printer.service" ] ||
  fail "removing (not purging) took the administrator's links"
dpkg --root="$root" --force-script-chrootless --purge talverinoksum-cli talverinoksum-drivers \
  >/dev/null
[ ! -e "$wants/talverinoksum-ude.service" ] && [ ! -e "$wants/talverinoksum-attach@printer.service" ] ||
  fail "purging left the links that enabled the services"
# The folders the administrator's links were in are the system's.
rmdir "$root/etc/systemd/system/multi-user.target.wants" 2>/dev/null || true
rmdir "$root/etc/systemd/system" "$root/etc/systemd" "$root/etc"
# deb-systemd-helper keeps its records under var/lib/systemd (systemd's own folder on a
# real system); purging empties it.
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' \
         -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*' \
         -not \( -path './var/lib/systemd' -empty \))
[ -z "$left" ] || fail "left behind: $left"
! ls "$root/var/lib/dpkg/info" | grep -q talverinoksum || fail "package records left"
echo "PASS"
