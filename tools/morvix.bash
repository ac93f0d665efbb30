# bash completion for morvix: its commands, each command's options, and the
# key paths and value names that the hive holds.
_morvix_positional() {
  # The command's arguments before the current word, without its options
  # and their values, into the array _morvix_words.
  local i
  _morvix_words=()
  for ((i = 2; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --file | --depth | --count) ((i++)) ;;
      -*) ;;
      *) _morvix_words+=("${COMP_WORDS[i]}") ;;
    esac
  done
}

# Subkeys below the path being typed (parts separated by slashes).
_morvix_complete_path() {
  local current=$1 parent="" prefix="" line
  if [[ $current == */* ]]; then
    parent=${current%/*}
    prefix=$parent/
  fi
  local -a found=()
  while IFS= read -r line; do
    [[ $line == *\\ ]] && found+=("$prefix${line%\\}/")
  done < <("${COMP_WORDS[0]}" ls --names -- "$parent" 2>/dev/null)
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "${found[*]}" -- "$current"))
  compopt -o nospace -o filenames 2>/dev/null
}

# Values of the key named by the command's first argument.
_morvix_complete_name() {
  local line
  local -a found=()
  while IFS= read -r line; do
    [[ $line == *\\ ]] || found+=("$line")
  done < <("${COMP_WORDS[0]}" ls --names -- "${_morvix_words[0]}" 2>/dev/null)
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "${found[*]}" -- "$2"))
  compopt -o filenames 2>/dev/null
}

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
    ls) options="--json --names --help" ;;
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
  if [[ $previous == --depth || $previous == --count ]]; then
    COMPREPLY=()  # a number
    return
  fi
  if [[ $current != -* ]]; then
    local -a _morvix_words
    _morvix_positional
    local position=${#_morvix_words[@]}
    case ${COMP_WORDS[1]} in
      get-*|set-*|remove|ls|tree|export|watch)
        if ((position == 0)); then
          _morvix_complete_path "$current"
          return
        fi
        ;;&
      get-*|set-*|remove)
        if ((position == 1)); then
          _morvix_complete_name "" "$current"
          return
        fi
        ;;
    esac
  fi
  COMPREPLY=($(compgen -W "$options" -- "$current"))
}
complete -F _morvix morvix
