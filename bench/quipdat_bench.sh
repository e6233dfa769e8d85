#!/usr/bin/env bash
# quipdat beside its peers on one collection, in interleaved rounds:
#   import         beside strfile on the same text plus dd writing the same
#                  bytes with conv=fsync (and dd without it, for the share of
#                  the fsync): with --allow-duplicates on the collection's
#                  text, and with the duplicate check on a text whose
#                  thoughts all differ (the collection's, each first line
#                  numbered)
#   export, list,  beside cat QUIPWELL.DAT
#   check
#   find -F, find, beside LC_ALL=C grep -c -F over the records as lines (the
#   find -i        data file with a line feed after every 70 bytes), with a
#                  literal that about 0.1 % of the thoughts hold
#   remove of 100  beside one dd copy of the data file with conv=fsync
# and the peak memory of every command (/usr/bin/time -v).
#
#   bench/quipdat_bench.sh QUIPDAT COLLECTION_DIR OUT_DIR
#
# COLLECTION_DIR holds QUIPWELL.DAT and `thoughts` (make_collections.py).
# Scratch files go to COLLECTION_DIR/quipdat-work, on the same file system
# as the collection. Environment: BENCH_QUIPDAT_ROUNDS (default 10),
# BENCH_QUIPDAT_RUNS (runs per reading command and round, default 3; the
# writers run once a round).
set -euo pipefail

quipdat=$(realpath "$1")
collection=$(realpath "$2")
out=$3
rounds=${BENCH_QUIPDAT_ROUNDS:-10}
runs=${BENCH_QUIPDAT_RUNS:-3}
bench_dir=$(cd "$(dirname "$0")" && pwd)
work="$collection/quipdat-work"
say() { printf '%s\n' "$*" >&2; }

rm -rf "$work"
mkdir -p "$work"/{imp,imp-dup,imp-distinct,floor,rm,copy} "$out"
trap 'rm -rf "$work"' EXIT
data="$collection/QUIPWELL.DAT"
text="$collection/thoughts"
count=$(( $(stat -c %s "$data") / 630 ))
bytes=$(stat -c %s "$data")
[ "$count" -gt 0 ] || { say "quipdat bench: $data holds no thought"; exit 1; }

# The records as lines, for grep; a literal that about 0.1 % of the
# thoughts hold, found in the collection itself.
say "quipdat bench: $count thoughts; lines for grep and a literal for find"
python3 "$bench_dir/quipdat_literal.py" "$data" "$work/lines.txt" >"$work/literal.txt"
literal=$(sed -n 1p "$work/literal.txt")
regex=$(sed -n 2p "$work/literal.txt")
upper=$(sed -n 3p "$work/literal.txt")
matching=$("$quipdat" -d "$collection" find -n -F -- "$literal" | wc -l)
grep_lines=$(LC_ALL=C grep -c -F -- "$literal" "$work/lines.txt" || true)
regex_matching=$("$quipdat" -d "$collection" find -n -- "$regex" | wc -l)
caseless_matching=$("$quipdat" -d "$collection" find -n -i -- "$upper" | wc -l)

# The same thoughts, each made different from all others by a number after
# its first line's text (cut to 60 characters to leave room for it).
distinct="$work/distinct.txt"
python3 - "$text" "$distinct" <<'PY'
import sys
thoughts = open(sys.argv[1], encoding="utf-8").read().split("\n%\n")
with open(sys.argv[2], "w", encoding="utf-8") as out:
    for n, thought in enumerate(t for t in thoughts if t.strip()):
        lines = thought.split("\n")
        lines[0] = "%s %d" % (lines[0][:60].rstrip(), n + 1)
        out.write("\n".join(lines) + "\n%\n")
PY

# Each command as a small script, so hyperfine needs no shell and quoting.
script() {
  local name=$1
  shift
  printf '#!/bin/sh\n%s\n' "$*" >"$work/$name.sh"
  chmod +x "$work/$name.sh"
}
q=$(printf '%q' "$quipdat")
script import "exec $q -d $work/imp import --allow-duplicates $text >/dev/null"
script import-dup "exec $q -d $work/imp-dup import $text >/dev/null"
script import-distinct "exec $q -d $work/imp-distinct import $distinct >/dev/null"
script strfile-dd-distinct "strfile -s $distinct $work/floor/distinct.dat >/dev/null && exec dd if=/dev/zero of=$work/floor/out bs=1M count=$bytes iflag=count_bytes conv=fsync status=none"
script strfile-dd "strfile -s $text $work/floor/thoughts.dat >/dev/null && exec dd if=/dev/zero of=$work/floor/out bs=1M count=$bytes iflag=count_bytes conv=fsync status=none"
script strfile "exec strfile -s $text $work/floor/thoughts.dat >/dev/null"
script dd-fsync "exec dd if=/dev/zero of=$work/floor/out bs=1M count=$bytes iflag=count_bytes conv=fsync status=none"
script dd-nosync "exec dd if=/dev/zero of=$work/floor/out bs=1M count=$bytes iflag=count_bytes status=none"
script cat "exec cat $data"
for c in export list check; do script "$c" "exec $q -d $collection $c"; done
script find-F "exec $q -d $collection find -n -F -- '$literal'"
script find-regex "exec $q -d $collection find -n -- '$regex'"
script find-i "exec $q -d $collection find -n -i -- '$upper'"
# Into a file: GNU grep stops at the first match when its output is /dev/null.
script grep "LC_ALL=C exec grep -c -F -- '$literal' $work/lines.txt >$work/grep.out"
numbers=$(python3 -c "import sys; n=int(sys.argv[1]); print(' '.join(str(1 + i * (n - 1) // 99) for i in range(100)))" "$count")
script remove "exec $q -d $work/rm remove $numbers >/dev/null"
script dd-copy "exec dd if=$data of=$work/copy/QUIPWELL.DAT bs=1M conv=fsync status=none"
prepare_rm="cp $data $work/rm/QUIPWELL.DAT"

# hyperfine over one group of commands: NAME=SCRIPT pairs, in this order
# or reversed. Extra hyperfine options before "--".
group() {
  local label=$1 round=$2 reverse=$3
  shift 3
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  local pairs=("$@") commands=() i
  if [ "$reverse" = 1 ]; then
    for ((i = ${#pairs[@]} - 1; i >= 0; i--)); do commands+=(-n "${pairs[i]%%=*}" "$work/${pairs[i]#*=}.sh"); done
  else
    for ((i = 0; i < ${#pairs[@]}; i++)); do commands+=(-n "${pairs[i]%%=*}" "$work/${pairs[i]#*=}.sh"); done
  fi
  hyperfine -N -i --style basic "${options[@]}" \
    --export-json "$out/quipdat-$label.r$round.json" "${commands[@]}" </dev/null >"$out/quipdat-$label.r$round.log" 2>&1 \
    || { cat "$out/quipdat-$label.r$round.log" >&2; exit 1; }
}

say "quipdat bench: $rounds rounds of $runs runs"
for ((round = 1; round <= rounds; round++)); do
  reverse=$((round % 2 == 0 ? 1 : 0))
  group read "$round" "$reverse" --warmup 1 --runs "$runs" -- cat=cat export=export list=list check=check
  group find "$round" "$reverse" --warmup 1 --runs "$runs" -- grep=grep find-F=find-F find-regex=find-regex find-i=find-i
  # The writers run once a round, each on a fresh copy or an empty directory.
  group remove "$round" "$reverse" --runs 1 --prepare "$prepare_rm" -- remove=remove dd-copy=dd-copy
  group import "$round" "$reverse" --runs 1 \
    --prepare "rm -f $work/imp/QUIPWELL.DAT $work/imp-dup/QUIPWELL.DAT $work/imp-distinct/QUIPWELL.DAT $work/floor/out" \
    -- import=import strfile+dd=strfile-dd strfile=strfile dd-fsync=dd-fsync dd-nosync=dd-nosync import-dup=import-dup \
    import-distinct=import-distinct strfile+dd-distinct=strfile-dd-distinct
done

# Peak memory of quipdat's own process for every command.
say "quipdat bench: peak memory"
rss() {
  local name=$1
  shift
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>&1 || true
  echo "$name $(tail -n 1 "$work/rss")" >>"$out/quipdat-rss.txt"
}
: >"$out/quipdat-rss.txt"
for c in list export check count config; do rss "$c" "$quipdat" -d "$collection" "$c"; done
rss "show" "$quipdat" -d "$collection" show 1-20
rss "find -F" "$quipdat" -d "$collection" find -n -F -- "$literal"
rss "find" "$quipdat" -d "$collection" find -n -- "$regex"
rss "find -i" "$quipdat" -d "$collection" find -n -i -- "$upper"
cp "$data" "$work/rm/QUIPWELL.DAT"
rss "remove 100" "$quipdat" -d "$work/rm" remove $numbers
rss "dedupe --dry-run" "$quipdat" -d "$work/rm" dedupe --dry-run
rss "dedupe" "$quipdat" -d "$work/rm" dedupe
rm -f "$work/imp/QUIPWELL.DAT" "$work/imp-dup/QUIPWELL.DAT"
rss "import --allow-duplicates" "$quipdat" -d "$work/imp" import --allow-duplicates "$text"
rss "import" "$quipdat" -d "$work/imp-dup" import "$text"
rss "import (into the full collection)" "$quipdat" -d "$work/imp" import "$text"
rm -f "$work/imp-distinct/QUIPWELL.DAT"
rss "import of distinct thoughts" "$quipdat" -d "$work/imp-distinct" import "$distinct"
rm -f "$work/imp/QUIPWELL.DAT"
rss "import from standard input" sh -c "exec $q -d $work/imp import --allow-duplicates - <$text"

{
  echo "thoughts $count"
  echo "literal $literal"
  echo "literal_thoughts $matching"
  echo "literal_grep_lines $grep_lines"
  echo "regex $regex"
  echo "regex_thoughts $regex_matching"
  echo "caseless $upper"
  echo "caseless_thoughts $caseless_matching"
  echo "rounds $rounds"
  echo "runs $runs"
} >"$out/quipdat-meta.txt"
