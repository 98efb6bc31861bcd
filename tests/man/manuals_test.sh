#!/usr/bin/env bash
# The manual pages: each is built, installed where man finds it (gzip'd, share/man),
# formats without a warning, and documents every command and option that the programs'
# own --help lists and every unit the drivers install. The shell completion is
# installed beside them. Installs the build into a temporary prefix; builds nothing.
#   manuals_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source_dir=$2
failures=0
passed=0
check() {
    if eval "$2"; then
        passed=$((passed + 1))
    else
        echo "FAIL: $1"
        failures=$((failures + 1))
    fi
}

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: install"; exit 1; }
export MANWIDTH=80 LC_ALL=C.UTF-8

# The text of a page as man shows it.
page() { man -M "$prefix/share/man" "$@" 2>/dev/null | col -b; }

for p in man1/talverinoksum.1 man1/talverinoksum-cli.1 man8/talverinoksum-drivers.8 \
    man8/talverinoksum-autoattach.8; do
    file=$prefix/share/man/$p.gz
    check "$p installed gzip'd" "gzip -t '$file' 2>/dev/null"
    check "$p formats without warnings" \
        "[ -z \"\$(man --warnings -l '$file' 2>&1 >/dev/null)\" ]"
    name=$(basename "$p"); name=${name%.*}
    # grep reads the whole page: one that stops at the first match ends the pipe early,
    # and pipefail would count the formatter's broken pipe as a failure.
    check "$p has its name section" "page '${p:3:1}' '$name' | grep '^NAME' >/dev/null"
done

cli_page=$(page 1 talverinoksum-cli)
help=$("$prefix/bin/talverinoksum-cli" --help)
for command in $(printf '%s\n' "$help" | sed -n '/^Commands:/,/^$/p' | sed -n 's/^  \([a-z][a-z]*\).*/\1/p'); do
    check "talverinoksum-cli(1) documents $command" \
        "printf '%s\n' \"\$cli_page\" | grep -E '^ {7}$command( |\$)' >/dev/null"
done
for option in $(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z]*' | sort -u); do
    check "talverinoksum-cli(1) documents $option" "printf '%s\n' \"\$cli_page\" | grep -- '$option' >/dev/null"
done

drivers_page=$(page 8 talverinoksum-drivers)
for unit in "$source_dir"/dist/systemd/*.service.in; do
    unit=$(basename "$unit" .in)
    check "talverinoksum-drivers(8) documents $unit" \
        "printf '%s\n' \"\$drivers_page\" | grep -- '$unit' >/dev/null"
done
daemon=$(find "$prefix" -name usbip_ude_driver -type f | head -n 1)
for option in $("$daemon" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    check "talverinoksum-drivers(8) documents $option" \
        "printf '%s\n' \"\$drivers_page\" | grep -- '$option' >/dev/null"
done
for topic in 'group talverinoksum' '/run/talverinoksum' '2750' 'journalctl -u talverinoksum-ude'; do
    check "talverinoksum-drivers(8) tells of $topic" \
        "printf '%s\n' \"\$drivers_page\" | tr -s ' \n' '  ' | grep -- '$topic' >/dev/null"
done
# Examples are literal: each command stands on a line of its own, as typed, never filled
# or hyphenated (a copied line must run).
for example in "8 talverinoksum-drivers|printf 'HOST=192.168.1.50\\nBUSID=1-1\\nDRIVER=ude\\n' \\" \
    "8 talverinoksum-drivers|>/etc/talverinoksum/attach/printer.conf" \
    "8 talverinoksum-autoattach|DEVICE=0781:5567" \
    "1 talverinoksum-cli|talverinoksum-cli detach 192.168.1.50 1-1" \
    "1 talverinoksum-cli|sed -n 's/.*\"result\": \"\\([a-z-]*\\)\".*/\\1/p') in"; do
    where=${example%%|*}
    line=${example#*|}
    check "$where: the example line '$line' as written" \
        "page $where | sed 's/^[[:space:]]*//' | grep -xF -- \"\$line\" >/dev/null"
done
for p in "1 talverinoksum-cli" "8 talverinoksum-drivers" "8 talverinoksum-autoattach" "1 talverinoksum"; do
    check "$p: no hyphenated name or path" "! page $p | grep -E 'talveri.?‐|/etc/[a-z-]*‐' >/dev/null"
done

# The window's program answers --help and --version without a display, and refuses
# what it does not know with its usage.
window() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/talverinoksum" "$@"; }
window_help=$(window --help)
check "talverinoksum --help works without a display" "[ -n \"\$window_help\" ]"
for option in $(printf '%s\n' "$window_help" | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    check "talverinoksum(1) documents $option" "page 1 talverinoksum | grep -- '$option' >/dev/null"
done
check "talverinoksum --version" "window --version | grep -x 'talverinoksum [0-9][0-9.]*' >/dev/null"
refusal=$(window --bogus 2>&1)
refusal_status=$?
check "talverinoksum refuses an unknown argument with its usage" \
    "[ $refusal_status = 2 ] && grep -q 'unknown argument: --bogus' <<<\"\$refusal\" && grep -q '^Usage: talverinoksum' <<<\"\$refusal\""
check "talverinoksum(1) tells of TALV_LANG" "page 1 talverinoksum | grep TALV_LANG >/dev/null"

check "bash completion installed" \
    "[ -f '$prefix/share/bash-completion/completions/talverinoksum-cli' ]"
check "zsh completion installed" "[ -f '$prefix/share/zsh/vendor-completions/_talverinoksum-cli' ]"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
