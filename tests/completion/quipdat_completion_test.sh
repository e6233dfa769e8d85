#!/usr/bin/env bash
# quipdat's bash completion, driven as bash drives it: COMP_WORDS and
# COMP_CWORD set for a command line, the completion function called, its
# COMPREPLY read back. The lines are cut into words the way bash cuts them
# by default, so "--dir=b" arrives as "--dir" "=" "b".
#
# With the quipdat binary as well, the offers are held against the tool
# itself: the same commands as its --help, and every option offered for a
# command one that the command takes.
#
#   quipdat_completion_test.sh COMPLETION_FILE [QUIPDAT]
set -uo pipefail
export LC_ALL=C
completion=$1
quipdat=${2:+$(realpath "$2")}
# shellcheck source=/dev/null
source "$completion"
complete -p quipdat | grep -qx 'complete -F _quipdat quipdat' || { echo "FAIL: quipdat has no completion" >&2; exit 1; }

fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
cd "$fixture" || exit 1
mkdir boards boards/main "bin dir"
touch quips.txt quips2.txt notes.md ./-dash.txt

# The replies of the completion function for LINE, sorted, joined by ",".
# A blank at the end of LINE starts a new, empty word.
replies() {
  local line=$1
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _quipdat 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd, -
}

all_commands=add,check,config,count,dedupe,edit,export,find,fix-config,fix-data,import,list,menu,remove,replace,show
global_options=--dir,--help,--version,--wait,-d
every_entry="-dash.txt,bin dir,boards,notes.md,quips.txt,quips2.txt"

cases=(
  # line                              | expected replies
  # Commands, wherever the global options stand.
  "quipdat "                          "$all_commands"
  "quipdat re"                        "remove,replace"
  "quipdat -d boards ch"              "check"
  "quipdat --dir = boards ex"         "export"
  "quipdat --wait 5 li"               "list"
  "quipdat config "                   "edit"
  "quipdat config edit "              ""
  # Options: the global ones, and each command's own.
  "quipdat -"                         "$global_options"
  "quipdat --he"                      "--help"
  "quipdat import --"                 "--all,--allow-duplicates,--dir,--dry-run,--help,--no-wrap,--raw,--strict,--version,--wait,--wrap,--wrap="
  "quipdat remove --d"                "--dir,--dry-run"
  "quipdat dedupe --dr"               "--dry-run"
  "quipdat find -"                    "--dir,--fixed-strings,--help,--ignore-case,--numbers,--version,--wait,-F,-d,-i,-n"
  "quipdat add --"                    "--allow-duplicates,--dir,--help,--strict,--version,--wait,--wrap,--wrap="
  "quipdat edit --r"                  "--raw"
  "quipdat replace --s"               "--strict"
  "quipdat list --dr"                 ""
  "quipdat check --w"                 "--wait"
  # Values of options: directories for -d and --dir, nothing to offer for
  # --wait and --wrap=.
  "quipdat -d "                       "bin dir,boards"
  "quipdat -d bo"                     "boards"
  "quipdat --dir = b"                 "bin dir,boards"
  "quipdat --dir = "                  "bin dir,boards"
  "quipdat import -d boards/"         "boards/main"
  "quipdat --wait "                   ""
  "quipdat import --wrap = "          ""
  # File names: every operand of import, the one of export, the second of
  # replace (the first is a thought number); after "--" a leading dash is a
  # name.
  "quipdat import q"                  "quips.txt,quips2.txt"
  "quipdat import quips.txt n"        "notes.md"
  "quipdat import "                   "$every_entry"
  "quipdat import -- -"               "-dash.txt"
  "quipdat -d boards export "         "$every_entry"
  "quipdat export out.txt "           ""
  "quipdat replace 3 q"               "quips.txt,quips2.txt"
  "quipdat replace q"                 ""
  "quipdat replace 3 quips.txt "      ""
  # Commands that take no file.
  "quipdat show "                     ""
  "quipdat remove 1 "                 ""
  "quipdat find modem "               ""
)

failures=0
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  line=${cases[i]}
  expected=${cases[i + 1]}
  got=$(replies "$line")
  if [[ $got != "$expected" ]]; then
    echo "FAIL: [$line]: expected [$expected], got [$got]" >&2
    failures=$((failures + 1))
  fi
done
if [[ -n $quipdat ]]; then
  helped=$("$quipdat" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z-]*\).*/\1/p' | sort | paste -sd, -)
  if [[ $helped != "$all_commands" ]]; then
    echo "FAIL: quipdat --help lists [$helped], the completion offers [$all_commands]" >&2
    failures=$((failures + 1))
  fi
  every_offer=
  empty=$(mktemp -d)
  for command in ${all_commands//,/ }; do
    every_offer+=",$(replies "quipdat $command -"),"
    IFS=, read -ra offered <<<"$(replies "quipdat $command -")"
    for option in "${offered[@]}"; do
      case $option in -d | --dir | --wait | --help | --version) continue ;; --wrap=) option=--wrap=40 ;; esac
      # Each is refused for want of an operand or a collection, never as an
      # option the command does not know.
      said=$(cd "$empty" && VISUAL=false EDITOR=false "$quipdat" "$command" "$option" </dev/null 2>&1 >/dev/null)
      if [[ $said == *"unknown option"* || $said == *"belongs to"* || $said == *"invalid option"* ]]; then
        echo "FAIL: the completion offers $option for $command, but: $said" >&2
        failures=$((failures + 1))
      fi
    done
  done
  rm -rf "$empty"
  # And the other way round: every option of the help is offered somewhere.
  for option in $("$quipdat" --help | sed -n '/^Options:/,/^$/p' | grep -o -- '--[a-z-]*' | sort -u); do
    if [[ $every_offer != *",$option,"* ]]; then
      echo "FAIL: quipdat --help has $option, the completion never offers it" >&2
      failures=$((failures + 1))
    fi
  done
fi
if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "$((${#cases[@]} / 2)) completions right"
