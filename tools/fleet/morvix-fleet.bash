# bash completion for morvix-fleet: its commands, their options, scopes,
# and files where an option takes one. It asks etcd nothing.
_morvix_fleet() {
  local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD-1]}
  local commands="set-dword set-string set-item remove import members rollback promote export
    watch history diff status explain show agent prune"
  local global="--endpoints --cacert --cert --key --prefix --timeout --config --help --version"
  case $previous in
    --config | --cacert | --cert | --key | --metrics-file)
      COMPREPLY=($(compgen -f -- "$current"))
      compopt -o filenames 2>/dev/null
      return ;;
    --scope | --to)
      COMPREPLY=($(compgen -W "all group/ host/" -- "$current"))
      [[ ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2>/dev/null
      return ;;
    --endpoints | --prefix | --timeout | --comment | --id | --expect | --host | --lease-ttl | \
      --max-lag | --from | --count | --before | --keep)
      return ;;
  esac
  # The command: the first word that is neither an option nor its value.
  local i command=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --endpoints | --cacert | --cert | --key | --prefix | --timeout | --config | --scope | --to | \
        --comment | --id | --expect | --host | --lease-ttl | --max-lag | --from | --count | \
        --metrics-file | --before) ((i++)) ;;
      --keep) [[ ${COMP_WORDS[i+1]} =~ ^[0-9]+$ ]] && ((i++)) ;;  # prune's takes a number
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  local options=""
  case $command in
    "") COMPREPLY=($(compgen -W "$global $commands" -- "$current")); return ;;
    set-dword | set-string | set-item | remove) options="--scope --comment --expect --id" ;;
    import) options="--scope --comment --expect --id" ;;
    members)
      if ((COMP_CWORD == i + 1)); then
        COMPREPLY=($(compgen -W "set show" -- "$current"))
        return
      fi
      options="--comment --expect --id" ;;
    rollback) options="--keep-later --force --comment --id" ;;
    promote) options="--keep --to --comment --id" ;;
    export | history) options="--scope" ;;
    watch) options="--scope --from --count" ;;
    status) options="--max-lag" ;;
    agent) options="--host --once --verbose --lease-ttl --metrics-file" ;;
    prune) options="--before --keep" ;;
  esac
  if [[ $current == -* ]]; then
    COMPREPLY=($(compgen -W "$options $global" -- "$current"))
  elif [[ $command == import ]]; then
    COMPREPLY=($(compgen -f -- "$current"))
    compopt -o filenames 2>/dev/null
  fi
}
complete -F _morvix_fleet morvix-fleet
