#!/usr/bin/env bash
# Which command takes which option is quipdat's table, and four places say
# it: the table itself (read back from quipdat --help, which is made from
# it), quipdat(1)'s SYNOPSIS, the heads of its COMMANDS entries, and the
# bash completion. This holds each of the last three against the table,
# both ways: nothing more, nothing less, for every command, and no command
# in the page that the table lacks.
#
#   quipdat_options_test.sh MAN_PAGE COMPLETION_FILE QUIPDAT
set -uo pipefail
export LC_ALL=C
page=$1
completion=$2
quipdat=$(realpath "$3")
# shellcheck source=/dev/null
source "$completion"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

help=$("$quipdat" --help)
commands=$(sed -n '/^Commands:/,/^$/s/^  \([a-z-][a-z-]*\).*/\1/p' <<<"$help")
[[ -n $commands ]] || fail "quipdat --help lists no command"

# The table: an option line of the help is "  -X, --name..." or
# "      --name...", then the commands it belongs to before a colon (none
# for an option of every command).
declare -A table=() letter_of=()
global=
while IFS= read -r line; do
  [[ $line =~ ^\ \ (-([a-zA-Z]),\ |\ \ \ \ )(--[a-z-]+)[^\ ]*(\ [A-Z]+)?\ +(.*)$ ]] || continue
  name=${BASH_REMATCH[3]}
  [[ -n ${BASH_REMATCH[2]} ]] && letter_of[-${BASH_REMATCH[2]}]=$name
  text=${BASH_REMATCH[5]}
  owners=${text%%: *}
  if [[ $owners == "$text" || ! $owners =~ ^[a-z-]+(,\ [a-z-]+)*$ ]]; then
    global+=" $name"
    continue
  fi
  for owner in ${owners//,/ }; do table[$owner]+=" $name"; done
done < <(sed -n '/^Options:/,/^$/p' <<<"$help")
[[ $global == *--dir* && $global == *--help* ]] || fail "quipdat --help has no global -d and --help: [$global]"

# A set of options as one sorted line of long names.
normal() {
  local option out=()
  for option in "$@"; do
    option=${option%=}
    [[ -n ${letter_of[$option]:-} ]] && option=${letter_of[$option]}
    [[ " $global " == *" $option "* ]] && continue
    out+=("$option")
  done
  ((${#out[@]})) && printf '%s\n' "${out[@]}" | sort -u | paste -sd' ' -
}

# The options named in roff text: \-\-name and \-X, as a list of words.
roff_options() {
  grep -oE '\\-(\\-[a-z]+(\\-[a-z]+)*|[a-zA-Z])' <<<"$1" | sed 's/\\-/-/g'
}

# SYNOPSIS: one invocation per .br; a line of several commands joined by
# " | " gives each the same options.
declare -A synopsis=()
chunk=
while IFS= read -r line; do
  if [[ $line == .br ]]; then
    names=$(grep -E '^\.BR? ' <<<"$chunk" | grep -v '^\.B quipdat$' | grep -vF '[' | sed -E 's/^\.BR? //; s/" \| "/ /g; s/\\-/-/g')
    for name in $names; do
      [[ $name == -* ]] && continue
      [[ " $(echo $commands) " == *" $name "* ]] || fail "quipdat(1)'s SYNOPSIS shows $name, which the table lacks"
      synopsis[$name]=$(normal $(roff_options "$(grep -F '[' <<<"$chunk")"))
      synopsis[$name]+=" "
    done
    chunk=
  else
    chunk+=$line$'\n'
  fi
done < <(sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' "$page")

# COMMANDS: the head of each entry, the line after its .TP. An entry whose
# head says OPTION names its options in entries of their own, indented
# below it (between .RS and .RE).
declare -A heads=() nested=()
command=
while IFS=$'\t' read -r depth line; do
  if ((depth > 0)); then
    [[ -n $command ]] && nested[$command]+=" $(roff_options "$line" | head -n 1)"
    continue
  fi
  command=$(sed -E 's/\\//g; s/^\.B[IR]? "?([a-z-]+).*/\1/' <<<"$line")
  [[ " $(echo $commands) " == *" $command "* ]] || fail "quipdat(1)'s COMMANDS has an entry for $command, which the table lacks"
  heads[$command]="$line"
done < <(sed -n '/^\.SH COMMANDS/,/^\.SH OPTIONS/p' "$page" |
  awk '/^\.RS/ { depth++ } /^\.RE/ { depth-- } previous == ".TP" { print depth + 0 "\t" $0 } { previous = $0 }')

for command in $commands; do
  want=$(normal ${table[$command]:-})
  [[ -v synopsis[$command] ]] || fail "quipdat(1)'s SYNOPSIS has no $command"
  got=$(normal ${synopsis[$command]:-})
  [[ $got == "$want" ]] || fail "$command: the table gives [$want], quipdat(1)'s SYNOPSIS [$got]"

  if [[ ! -v heads[$command] ]]; then
    fail "quipdat(1)'s COMMANDS has no entry for $command"
  elif [[ ${heads[$command]} == *OPTION* ]]; then
    got=$(normal ${nested[$command]:-})
    [[ $got == "$want" ]] || fail "$command: the table gives [$want], the options below its entry in quipdat(1) [$got]"
  else
    # Past the command's own name, which may hold a dash too.
    got=$(normal $(roff_options "$(sed -E 's/^\.B[IR]? "?[^ "]+"?//' <<<"${heads[$command]}")"))
    [[ $got == "$want" ]] || fail "$command: the table gives [$want], its entry in quipdat(1) [$got]"
  fi

  COMP_WORDS=(quipdat "$command" -)
  COMP_CWORD=2
  COMPREPLY=()
  _quipdat 2>/dev/null
  got=$(normal "${COMPREPLY[@]}")
  [[ $got == "$want" ]] || fail "$command: the table gives [$want], the completion offers [$got]"
done

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "$(wc -w <<<"$commands") commands agree"
