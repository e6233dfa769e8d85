#!/usr/bin/env bash
# The Debian package as a user gets it: made by scripts/package (lintian
# included), then installed into a throwaway root with dpkg's own admin
# directory, used there, and purged. The machine's own dpkg never hears of
# it and none of its files appear on the machine.
#
#   package_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source_dir=$1
work=$2
skip() { echo "SKIP: $*"; exit 77; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [ "$2" == "$3" ] || fail "$1: expected [$3], got [$2]"; }

[ "$(id -u)" -eq 0 ] || skip "dpkg installs files owned by root only when run as root"
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
done

rm -rf "$work"
mkdir -p "$work"
# What the machine has of it before (others may install other packages
# meanwhile, so only quipwell's own traces are compared).
host_traces() {
  dpkg-query -W -f='${Status}\n' quipwell 2>/dev/null
  ls -d /var/lib/dpkg/info/quipwell.* /usr/bin/quipwell /usr/bin/quipdat /usr/share/quipwell \
    /usr/share/doc/quipwell /usr/share/bash-completion/completions/quipdat \
    /usr/share/bash-completion/completions/quipwell 2>/dev/null
}
host_before=$(host_traces)

# Built as the README says; its last line is the package's path.
QUIPWELL_PACKAGE_DIR="$work/package" "$source_dir/scripts/package" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log" >&2; echo "FAIL: scripts/package" >&2; exit 1; }
deb=$(tail -n 1 "$work/package.log")
[ -f "$deb" ] || { echo "FAIL: the last line of scripts/package is not the package: $deb" >&2; exit 1; }
version=$(sed -n 's/^project(quipwell VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")

# The control fields: the version scheme, and dependencies computed from
# the binaries.
expect_eq "package name" "$(dpkg-deb -f "$deb" Package)" quipwell
expect_eq "package version" "$(dpkg-deb -f "$deb" Version)" "$version"
depends=$(dpkg-deb -f "$deb" Depends)
mkdir -p "$work/shlibdeps/debian" "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
printf 'Source: quipwell\n\nPackage: quipwell\nArchitecture: any\n' >"$work/shlibdeps/debian/control"
computed=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O -e"$work/unpacked/usr/bin/quipwell" -e"$work/unpacked/usr/bin/quipdat" 2>/dev/null)
expect_eq "Depends" "shlibs:Depends=$depends" "$computed"
[[ $depends == *"libc6 (>= "* ]] || fail "Depends names no libc6 version: [$depends]"

# Exactly these files, nothing more.
expected_files="./usr/bin/quipdat
./usr/bin/quipwell
./usr/share/bash-completion/completions/quipdat
./usr/share/bash-completion/completions/quipwell
./usr/share/doc/quipwell/README.md
./usr/share/doc/quipwell/changelog.gz
./usr/share/doc/quipwell/copyright
./usr/share/doc/quipwell/examples/quipwell.cron
./usr/share/doc/quipwell/examples/quipwell@.service
./usr/share/doc/quipwell/examples/quipwell@.timer
./usr/share/man/man1/quipdat.1.gz
./usr/share/man/man1/quipwell.1.gz
./usr/share/man/man5/quipwell.5.gz
./usr/share/quipwell/thoughts.txt"
expect_eq "files in the package" "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)" "$expected_files"

# The throwaway root: an admin directory of its own that knows only the
# packages the package depends on (their entries copied from the host's
# database, so the dependencies are really checked), and a log of its own.
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/status"
for dependency in $(sed 's/([^)]*)//g; s/,/ /g' <<<"$depends"); do
  { dpkg-query -s "$dependency" && echo; } >>"$admin/status" || fail "$dependency is not installed here"
  : >"$admin/info/$dependency:$(dpkg-query -W -f='${Architecture}' "$dependency").list"
done
in_root() { dpkg --root="$root" --admindir="$admin" --log="$work/dpkg.log" "$@"; }

in_root -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i into the throwaway root"; }
expect_eq "status in the throwaway root" "$(dpkg-query --admindir="$admin" -W -f='${Status}' quipwell)" \
  "install ok installed"
expect_eq "installed files" "$(cd "$root" && find . -path ./var -prune -o -type f -print | sort)" "$expected_files"

# Man pages and the changelog compressed with gzip -9n: no name, no time
# stamp, best compression, so compressing them again gives the same bytes.
for gz in usr/share/man/man1/quipwell.1.gz usr/share/man/man1/quipdat.1.gz usr/share/man/man5/quipwell.5.gz \
  usr/share/doc/quipwell/changelog.gz; do
  header=$(od -An -tx1 -N10 "$root/$gz" | tr -d ' \n')
  expect_eq "gzip header of $gz" "$header" 1f8b0800000000000203
  zcat "$root/$gz" | gzip -9n | cmp -s - "$root/$gz" || fail "$gz is not what gzip -9n makes"
done

# The pages and the README name the sample collection where the package
# put it.
sample=/usr/share/quipwell/thoughts.txt
for page in quipwell.1.gz quipdat.1.gz; do
  zgrep -qF "$sample" "$root/usr/share/man/man1/$page" || fail "$page does not name $sample"
  if zgrep -q '/usr/local\|@QUIPWELL' "$root/usr/share/man/man1/$page"; then fail "$page names another place"; fi
done
zgrep -qF /usr/share/doc/quipwell/examples/quipwell@.timer "$root/usr/share/man/man1/quipwell.1.gz" ||
  fail "quipwell.1.gz does not name the installed examples"
grep -qF "quipdat import $sample" "$root/usr/share/doc/quipwell/README.md" || fail "README.md does not name $sample"
if grep -q '@QUIPWELL' "$root/usr/share/doc/quipwell/README.md"; then fail "README.md keeps a placeholder"; fi
for file in "$root"/usr/share/doc/quipwell/examples/*; do
  if grep -q '/usr/local\|@QUIPWELL' "$file"; then fail "${file#"$root"} names another place"; fi
done
zcat "$root/usr/share/doc/quipwell/changelog.gz" | head -n 1 | grep -q "^quipwell ($version) " ||
  fail "changelog.gz does not start with version $version"

# The installed programs work together on a new board.
board=$work/board
mkdir -p "$board"
expect_eq "quipdat --version" "$("$root/usr/bin/quipdat" --version)" "quipdat (Quipwell) $version"
expect_eq "quipwell --version" "$(cd "$board" && "$root/usr/bin/quipwell" --version)" "quipwell (Quipwell) $version"
"$root/usr/bin/quipdat" -d "$board" import "$root$sample" >/dev/null || fail "quipdat import of the sample"
expect_eq "thoughts in the sample" "$("$root/usr/bin/quipdat" -d "$board" count)" \
  "$(awk '/^%$/ { n += t; t = 0; next } NF { t = 1 } END { print n + t }' "$root$sample")"

# The cron line, as cron runs it: no terminal (a session of its own), the
# board's umask. Only the board directory and the program's place differ.
cron_command=$(sed -nE '/^[^#]/s/^([^ ]+ +){5}[^ ]+ +//p' "$root/usr/share/doc/quipwell/examples/quipwell.cron")
cron_command=${cron_command//\/srv\/bbs/$board}
cron_command=${cron_command//\/usr\/bin\//$root\/usr\/bin\/}
setsid -w sh -c "$cron_command" </dev/null >"$work/cron.out" 2>&1 || fail "the cron line failed: $(cat "$work/cron.out")"
expect_eq "cron line output" "$(cat "$work/cron.out")" ""
expect_eq "menu written by the cron line" "$(stat -c %a "$board/QUIPWELL.MNU" 2>&1)" 664
expect_eq "configuration written by the cron line" "$(stat -c %a "$board/QUIPWELL.CFG" 2>&1)" 664

# The completion as bash-completion loads it: the file named after the
# command defines its completion.
expect_eq "installed completion" "$(bash --norc -c '
  source "$1/usr/share/bash-completion/completions/quipdat"
  complete -p quipdat
  COMP_WORDS=(quipdat imp); COMP_CWORD=1; _quipdat; echo "${COMPREPLY[*]}"' - "$root")" \
  "complete -F _quipdat quipdat
import"
expect_eq "installed completion of quipwell" "$(bash --norc -c '
  source "$1/usr/share/bash-completion/completions/quipwell"
  complete -p quipwell
  COMP_WORDS=(quipwell a); COMP_CWORD=1; _quipwell; echo "${COMPREPLY[*]}"' - "$root")" \
  "complete -F _quipwell quipwell
ADD"

# The units as installed, checked by systemd itself, with the package's
# files laid over /usr in a private mount namespace so that the program and
# the man page they name are found.
examples=/usr/share/doc/quipwell/examples
if ! command -v systemd-analyze >/dev/null; then
  echo "NOTE: systemd-analyze is not installed; the units were not verified"
elif ! unshare -m true 2>/dev/null; then
  echo "NOTE: no private mount namespace here; the units were not verified"
else
  unshare -m sh -c 'mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr &&
                    systemd-analyze verify "$2/quipwell@.service" "$2/quipwell@.timer"' - "$root" "$examples" \
    >"$work/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.log")"
  expect_eq "systemd-analyze verify output" "$(cat "$work/verify.log")" ""
fi

# Purged, the root holds nothing of it any more.
in_root --purge quipwell >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
expect_eq "files left after purge" "$(cd "$root" && find . -path ./var -prune -o -type f -print)" ""
expect_eq "status after purge" "$(dpkg-query --admindir="$admin" -W -f='${Status}' quipwell 2>/dev/null)" ""

expect_eq "quipwell on the machine itself" "$(host_traces)" "$host_before"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): built, linted, installed, used, verified and purged in a throwaway root"
