#!/usr/bin/env bash
# The bash completion of talverinoksum-cli offers the commands and options that the
# program's --help lists, after a command the options its own help lists, the --driver
# values, the adapters but loopback, and for detach the ports the program's own --json
# attached lists; with and without the bash-completion helpers.
#   completion_test.sh COMPLETION_FILE CLI
set -uo pipefail
completion=$1
cli=$2
failures=0
passed=0

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Stands in for the program where its answer depends on the drivers: prints what
# `--json attached` prints for two devices.
cat >"$tmp/talverinoksum-cli" <<'STUB'
#!/bin/sh
[ "$1 $2" = "--json attached" ] || exit 2
printf '[\n  {"port": 3, "busid": "1-1", "speed": "high"},\n  {"port": 12, "busid": "2-1", "speed": "full"}\n]\n'
STUB
chmod +x "$tmp/talverinoksum-cli"
stub=$tmp/talverinoksum-cli

# What completing the last word of the line offers, sorted, one line.
offers() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _talverinoksum_cli "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

check() {
    local what=$1 expected=$2 actual=$3
    if [ "$actual" = "$expected" ]; then
        passed=$((passed + 1))
    else
        echo "FAIL ($mode) $what: expected '$expected', got '$actual'"
        failures=$((failures + 1))
    fi
}

help=$("$cli" --help)
commands=$(printf '%s\n' "$help" | sed -n '/^Commands:/,/^$/p' | sed -n 's/^  \([a-z][a-z]*\).*/\1/p' |
    sort -u | tr '\n' ' ' | sed 's/ $//')
options=$(printf '%s\n' "$help" | sed -n '/^Options:/,/^$/p' | grep -o -- '--[a-z][a-z-]*' |
    sort -u | tr '\n' ' ' | sed 's/ $//')
[ -n "$commands" ] && [ -n "$options" ] || { echo "FAIL: --help lists no commands or options"; exit 1; }

run_cases() {
    check "commands" "$commands" "$(offers "$cli" "")"
    check "commands by prefix" "attach attached" "$(offers "$cli" att)"
    check "options" "$options" "$(offers "$cli" --)"
    check "options after the command" "--driver" "$(offers "$cli" attach --dr)"
    check "driver values" "ude vhci" "$(offers "$cli" --driver "")"
    check "dhcp values" "off on" "$(offers "$cli" set 10.0.0.1 --dhcp "")"
    check "nothing offered for an address" "" "$(offers "$cli" set --ip "")"
    check "the alias is not the command" "$commands" "$(offers "$cli" --alias BOX "")"
    check "driver value by prefix" "vhci" "$(offers "$cli" attach --driver v)"
    check "wait values" "1 10 2 30 5 60" "$(offers "$cli" --wait "")"
    check "attached ports" "12 3" "$(offers "$stub" detach "")"
    check "attached ports after options" "12 3" "$(offers "$stub" --json --wait 5 detach "")"
    check "attached ports by prefix" "12" "$(offers "$stub" detach 1)"
    check "one port only" "" "$(offers "$stub" detach 3 "")"
    check "the option value is not the command" "$commands" "$(offers "$cli" --adapter eth0 "")"
    check "no operands offered for attach" "" "$(offers "$stub" attach 10.0.0.1 "")"
    check "no ports when the program fails" "" "$(offers /bin/false detach "")"
    # Each command's own options, as its help lists them.
    local command expected
    for command in $commands; do
        [ "$command" = help ] && continue
        expected=$("$cli" help "$command" | sed -n '/^Options:/,/^$/p' | grep -o -- '--[a-z][a-z-]*' |
            sort -u | tr '\n' ' ' | sed 's/ $//')
        check "$command's options" "$expected" "$(offers "$cli" "$command" --)"
        check "$command --help prints its help" "$expected" \
            "$("$cli" "$command" --help | sed -n '/^Options:/,/^$/p' | grep -o -- '--[a-z][a-z-]*' |
                sort -u | tr '\n' ' ' | sed 's/ $//')"
    done
    check "no set options for boxes" "" "$(offers "$cli" boxes --ma)"
    check "keep for attach" "--keep" "$(offers "$cli" --json attach --k)"
    check "commands for help" "attach attached" "$(offers "$cli" help att)"
    check "rules' subcommands" "add remove" "$(offers "$cli" rules "")"
    # Adapters: never loopback, which the program refuses.
    local adapters
    adapters=" $(offers "$cli" --adapter "") "
    check "no loopback adapter offered" "" "$(printf '%s' "$adapters" | grep -o ' lo ')"
    local dev
    for dev in /sys/class/net/*; do
        [ "$(cat "$dev/type" 2>/dev/null)" = 772 ] && continue
        check "adapter ${dev##*/} offered" " ${dev##*/} " "$(printf '%s' "$adapters" | grep -o " ${dev##*/} ")"
    done
}

mode="plain"
# shellcheck source=/dev/null
source "$completion"
run_cases
[ "$(complete -p talverinoksum-cli)" = "complete -F _talverinoksum_cli talverinoksum-cli" ] ||
    { echo "FAIL: not registered for talverinoksum-cli"; failures=$((failures + 1)); }

if [ -r /usr/share/bash-completion/bash_completion ]; then
    mode="bash-completion"
    # shellcheck source=/dev/null
    source /usr/share/bash-completion/bash_completion
    source "$completion"
    run_cases
fi

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
