# bash completion for talverinoksum-cli
# SPDX-License-Identifier: Apache-2.0

# The ports the newer driver holds, from the command line's own machine-readable list.
_talverinoksum_cli_attached_ports() {
    timeout 3 "$1" --json attached 2>/dev/null </dev/null | sed -n 's/.*"port": *\([0-9][0-9]*\).*/\1/p'
}

# The network adapters that may carry the boxes: interface names, loopback left out (the
# program refuses it).
_talverinoksum_cli_adapters() {
    local dev flags
    for dev in /sys/class/net/*; do
        [[ -e $dev ]] || continue
        flags=$(<"$dev/flags") 2>/dev/null || continue
        ((flags & 0x8)) && continue # IFF_LOOPBACK
        printf '%s\n' "${dev##*/}"
    done
}

# The options a command takes, as its `help COMMAND` lists them; all of them before the
# command is known.
_talverinoksum_cli_options() {
    local box="--adapter --wait --json"
    case $1 in
        boxes | config | passwd | reboot) echo "$box --help" ;;
        devices) echo "$box --verbose --help" ;;
        set) echo "--alias --dhcp --ip --mask --gateway $box --help" ;;
        attach) echo "--driver --keep --no-ask-password $box --verbose --help" ;;
        detach) echo "--driver --no-ask-password $box --help" ;;
        attached) echo "--driver --json --help" ;;
        rules) echo "--driver --name --json --help" ;;
        help) echo "" ;;
        *) echo "--adapter --wait --driver --keep --alias --dhcp --ip --mask --gateway --name --json --no-ask-password --verbose --help --version" ;;
    esac
}

_talverinoksum_cli() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local commands="boxes devices config set passwd reboot attach detach attached rules help"

    case $prev in
        --driver)
            COMPREPLY=($(compgen -W "ude vhci" -- "$cur"))
            return
            ;;
        --adapter)
            COMPREPLY=($(compgen -W "$(_talverinoksum_cli_adapters)" -- "$cur"))
            return
            ;;
        --wait)
            COMPREPLY=($(compgen -W "1 2 5 10 30 60" -- "$cur"))
            return
            ;;
        --dhcp)
            COMPREPLY=($(compgen -W "on off" -- "$cur"))
            return
            ;;
        --alias | --ip | --mask | --gateway | --name)
            COMPREPLY=()
            return
            ;;
    esac

    # The command, and how many operands it already has: options and their values
    # may stand anywhere.
    local i command="" operands=0 only_operands=""
    for ((i = 1; i < cword; i++)); do
        local word=${words[i]}
        if [[ -z $only_operands && $word == -- ]]; then
            only_operands=1
        elif [[ -z $only_operands && $word =~ ^--(adapter|wait|driver|alias|dhcp|ip|mask|gateway|name)$ ]]; then
            ((i++))
        elif [[ -z $only_operands && $word == -* ]]; then
            :
        elif [[ -z $command ]]; then
            command=$word
        else
            ((operands++))
        fi
    done

    if [[ -z $only_operands && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_talverinoksum_cli_options "$command")" -- "$cur"))
        return
    fi
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
    fi
    case $command in
        help)
            if ((operands == 0)); then
                COMPREPLY=($(compgen -W "${commands% help}" -- "$cur"))
            fi
            ;;
        rules)
            if ((operands == 0)); then
                COMPREPLY=($(compgen -W "add remove" -- "$cur"))
            fi
            ;;
        detach)
            if ((operands == 0)); then
                COMPREPLY=($(compgen -W "$(_talverinoksum_cli_attached_ports "${words[0]}")" -- "$cur"))
            fi
            ;;
        *)
            COMPREPLY=()
            ;;
    esac
}

complete -F _talverinoksum_cli talverinoksum-cli
