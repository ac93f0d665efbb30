# bash completion for morvix: its commands, and each command's options.
_morvix() {
  local current=${COMP_WORDS[COMP_CWORD]}
  local commands="version get-dword set-dword get-string set-string get-item set-item remove ls tree export import watch batch help"
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$current"))
    return
  fi
  local options
  case ${COMP_WORDS[1]} in
    get-dword|get-string) options="-q --quiet --json --help" ;;
    get-item) options="-q --quiet --raw --json --help" ;;
    set-string) options="--delete --help" ;;
    set-item) options="--file --delete --help" ;;
    remove) options="--force --help" ;;
    ls) options="--json --help" ;;
    tree) options="--depth --json --help" ;;
    export) options="--regedit4 --version5 --help" ;;
    import) options="--replace --dry-run --help" ;;
    watch) options="--subtree --count --help" ;;
    help) options="$commands" ;;
    *) options="--help" ;;
  esac
  local previous=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $previous == --file || ($previous != --help && ${COMP_WORDS[1]} == import) ]]; then
    COMPREPLY=($(compgen -f -- "$current"))
    [[ $current == -* ]] && COMPREPLY+=($(compgen -W "$options" -- "$current"))
    return
  fi
  COMPREPLY=($(compgen -W "$options" -- "$current"))
}
complete -F _morvix morvix
