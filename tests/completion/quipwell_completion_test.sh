#!/usr/bin/env bash
# quipwell's bash completion, driven as bash drives it: COMP_WORDS and
# COMP_CWORD set for a command line, the completion function called, its
# COMPREPLY read back.
#
# With the quipwell binary as well, every word offered is held against the
# program: ADD opens the form (here: refuses it for want of a collection,
# never a normal run), --help and --version answer without touching a file.
#
#   quipwell_completion_test.sh COMPLETION_FILE [QUIPWELL]
set -uo pipefail
export LC_ALL=C
completion=$1
quipwell=${2:+$(realpath "$2")}
# shellcheck source=/dev/null
source "$completion"
complete -p quipwell | grep -qx 'complete -F _quipwell quipwell' || { echo "FAIL: quipwell has no completion" >&2; exit 1; }

fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
cd "$fixture" || exit 1
touch ADDRESSES.txt notes.md

# The replies of the completion function for LINE, sorted, joined by ",".
# A blank at the end of LINE starts a new, empty word.
replies() {
  local line=$1
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _quipwell 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd, -
}

cases=(
  # line                   | expected replies
  "quipwell "              "ADD"
  "quipwell A"             "ADD"
  "quipwell ad"            "ADD"
  "quipwell ADD"           "ADD"
  "quipwell x"             ""
  "quipwell -"             "--help,--version,-h"
  "quipwell -h"            "-h"
  "quipwell --h"           "--help"
  "quipwell --v"           "--version"
  # One word at most: anything after it makes a normal run, and no file
  # name is ever offered.
  "quipwell ADD "          ""
  "quipwell --help "       ""
  "quipwell ADD -"         ""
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
if [[ -n $quipwell ]]; then
  empty=$(mktemp -d)
  for word in $(replies "quipwell -" | tr , ' ') $(replies "quipwell "); do
    # Without a controlling terminal (setsid), so that the form's refusal
    # comes out on standard error wherever the test runs.
    said=$(cd "$empty" && setsid -w "$quipwell" "$word" </dev/null 2>&1)
    status=$?
    case $word in
      --help | -h) expected_start="Usage: quipwell" expected_status=0 ;;
      --version) expected_start="quipwell (Quipwell) " expected_status=0 ;;
      ADD) expected_start="QUIPWELL.DAT Not Found! Aborting!" expected_status=1 ;;
      *) expected_start="?" expected_status=? ;;
    esac
    if [[ $status != "$expected_status" || $said != "$expected_start"* ]]; then
      echo "FAIL: the completion offers $word, but quipwell $word said [$said] with status $status" >&2
      failures=$((failures + 1))
    fi
    rm -f "$empty/QUIPWELL.CFG"
  done
  rm -rf "$empty"
  # Every request the usage names is offered.
  for option in $("$quipwell" --help | grep -o -- '--[a-z-]*' | sort -u); do
    if [[ ,$(replies "quipwell -"), != *",$option,"* ]]; then
      echo "FAIL: quipwell --help has $option, the completion never offers it" >&2
      failures=$((failures + 1))
    fi
  done
fi
if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "$((${#cases[@]} / 2)) completions right"
