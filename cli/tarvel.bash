# bash completion for tarvel.
#
# The options come from the command's own help ("tarvel COMMAND --help"),
# so a new option completes as soon as the command has it.

_tarvel_options() {
    "$1" "$2" --help 2>/dev/null | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' ' '
}

_tarvel() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local cmd="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        quality | target | lossless | batch | look)
            cmd=${COMP_WORDS[i]}
            break
            ;;
        esac
    done
    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "quality target lossless batch look --help --version" -- "$cur"))
        return
    fi
    case $prev in
    -q | --quality)
        COMPREPLY=($(compgen -W "40 60 75 85 95 100" -- "$cur"))
        return
        ;;
    -s | --size)
        COMPREPLY=($(compgen -W "50K 100K 150K 500K 1M" -- "$cur"))
        return
        ;;
    -j | --jobs)
        COMPREPLY=($(compgen -W "1 2 4 8" -- "$cur"))
        return
        ;;
    --to)
        COMPREPLY=($(compgen -W "webp avif jpeg png" -- "$cur"))
        return
        ;;
    --look | --level)
        COMPREPLY=($(compgen -W "high medium low" -- "$cur"))
        return
        ;;
    --formats)
        COMPREPLY=($(compgen -W "jpeg,webp,avif jpeg,webp webp,avif jpeg,png" -- "$cur"))
        return
        ;;
    -d | --out-dir)
        COMPREPLY=($(compgen -d -- "$cur"))
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_tarvel_options "${COMP_WORDS[0]}" "$cmd")" -- "$cur"))
    elif [[ $cmd == batch ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _tarvel tarvel
