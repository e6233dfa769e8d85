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
    /usr/share/bash-completion/completions/quipwell /lib/systemd/system/quipwell@* \
    /etc/systemd/system/*.wants/quipwell@* 2>/dev/null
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

# Linked in statically: unibilium's licence (LGPL-3+) asks for the source
# version it came from, and the copyright file names every library the
# programs hold, with its licence: each static library the build linked
# (from its Debian package), xxHash's inlined header and the C++ runtime
# (lintian checks that each licence named there has its text).
expect_eq "Built-Using" "$(dpkg-deb -f "$deb" Built-Using)" \
  "$(dpkg-query -W --showformat='${source:Package} (= ${source:Version})' libunibilium-dev)"
copyright="$work/unpacked/usr/share/doc/quipwell/copyright"
static_libraries=$(sed -n 's/^[A-Z0-9_]*_LIBRARY:FILEPATH=\(.*\.a\)$/\1/p' "$work/package-build/CMakeCache.txt")
[ -n "$static_libraries" ] || fail "the build names no static library"
for library in $static_libraries; do
  owner=$(dpkg-query -S "$library" 2>/dev/null | sed 's/:.*//; s/,.*//')
  [ -n "$owner" ] || { fail "$library is of no Debian package"; continue; }
  grep -qF "($owner)" "$copyright" || fail "the copyright file does not name $owner, linked in from $library"
done
for inlined in libxxhash-dev 'libstdc++ and libgcc'; do
  grep -qF "$inlined" "$copyright" || fail "the copyright file does not name $inlined"
done

# Exactly these files, nothing more.
expected_files="./lib/systemd/system/quipwell@.service
./lib/systemd/system/quipwell@.timer
./usr/bin/quipdat
./usr/bin/quipwell
./usr/share/bash-completion/completions/quipdat
./usr/share/bash-completion/completions/quipwell
./usr/share/doc/quipwell/README.md
./usr/share/doc/quipwell/changelog.gz
./usr/share/doc/quipwell/copyright
./usr/share/doc/quipwell/examples/quipwell.cron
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
# The maintainer scripts run on the machine with DPKG_ROOT naming the root
# (the root holds no shell to run them in), so they must touch nothing but
# it; the last check below makes sure.
in_root() { dpkg --root="$root" --admindir="$admin" --log="$work/dpkg.log" --force-script-chrootless "$@"; }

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
for place in /lib/systemd/system /usr/share/doc/quipwell/examples/quipwell.cron; do
  zgrep -qF "$place" "$root/usr/share/man/man1/quipwell.1.gz" || fail "quipwell.1.gz does not name $place"
done
grep -qF "quipdat import $sample" "$root/usr/share/doc/quipwell/README.md" || fail "README.md does not name $sample"
if grep -q '@QUIPWELL' "$root/usr/share/doc/quipwell/README.md"; then fail "README.md keeps a placeholder"; fi
for file in "$root"/usr/share/doc/quipwell/examples/* "$root"/lib/systemd/system/quipwell@*; do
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
units=$root/lib/systemd/system
exposure=
if ! command -v systemd-analyze >/dev/null; then
  echo "NOTE: systemd-analyze is not installed; the units were not verified"
elif ! unshare -m true 2>/dev/null; then
  echo "NOTE: no private mount namespace here; the units were not verified"
else
  unshare -m sh -c 'mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr &&
                    systemd-analyze verify "$2/quipwell@.service" "$2/quipwell@.timer"' - "$root" "$units" \
    >"$work/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.log")"
  expect_eq "systemd-analyze verify output" "$(cat "$work/verify.log")" ""
fi

# The service's confinement as systemd rates it for a board: an exposure
# below 5.0 ("OK").
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/instance"
  cp "$units/quipwell@.service" "$work/instance/quipwell@srv-bbs.service"
  (cd "$work/instance" && systemd-analyze security --offline=true quipwell@srv-bbs.service) >"$work/security.log" 2>&1 ||
    fail "systemd-analyze security: $(cat "$work/security.log")"
  exposure=$(sed -n 's/^.*Overall exposure level for quipwell@srv-bbs.service: \([0-9.]*\) .*$/\1/p' "$work/security.log")
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 < 5.0) }' ||
    fail "exposure of quipwell@srv-bbs.service is [$exposure], not below 5.0: $(grep '✗' "$work/security.log")"
fi

# A normal run stays inside that confinement, first (with a configuration
# to write) and later: every system call it makes is in the unit's filter,
# it maps no memory writable and executable at once, makes no socket, and
# changes files in the board's directory only (it may open the terminal
# device, which the service's own /dev has).
if ! command -v strace >/dev/null || ! command -v systemd-analyze >/dev/null; then
  echo "NOTE: strace or systemd-analyze is missing; the runs were not held against the unit's filter"
else
  # The system calls of filter groups and names, groups within groups
  # opened.
  filter_calls() {
    local seen=" " queue=("$@") item
    while [ ${#queue[@]} -gt 0 ]; do
      item=${queue[0]}
      queue=("${queue[@]:1}")
      case $item in
        @*) case $seen in *" $item "*) continue ;; esac
            seen+="$item "
            while read -r member; do
              case $member in '#'* | '') ;; *) queue+=("$member") ;; esac
            done < <(systemd-analyze syscall-filter "$item" | tail -n +2) ;;
        *) echo "$item" ;;
      esac
    done | sort -u
  }
  # shellcheck disable=SC2086
  # The unit's lines in turn: an allow list, then calls taken out (~) or
  # put back.
  : >"$work/allowed"
  while read -r line; do
    case $line in
      '~'*) filter_calls ${line#'~'} | comm -23 "$work/allowed" - >"$work/allowed.next" ;;
      *) filter_calls $line | sort -u -m - "$work/allowed" >"$work/allowed.next" ;;
    esac
    mv "$work/allowed.next" "$work/allowed"
  done < <(sed -n 's/^SystemCallFilter=//p' "$units/quipwell@.service")
  # As root and, as the service runs, as a user of the board's group (here
  # nobody's, the board given to it).
  rm -f "$board/QUIPWELL.CFG" "$board/QUIPWELL.MNU"
  for run in first later user; do
    as=()
    if [ "$run" = user ]; then
      chown -R nobody:"$(id -gn nobody)" "$board"
      as=(-u nobody)
    fi
    (cd "$board" && umask 002 && setsid -w strace "${as[@]}" -qq -o "$work/trace.$run" "$root/usr/bin/quipwell") \
      </dev/null >"$work/run.$run" 2>&1 || fail "the $run traced run failed: $(cat "$work/run.$run")"
    sed -nE 's/^([a-z0-9_]+)\(.*/\1/p' "$work/trace.$run" | sort -u >"$work/calls.$run"
    expect_eq "system calls of the $run run outside the unit's filter" \
      "$(comm -23 "$work/calls.$run" "$work/allowed" | tr '\n' ' ')" ""
    expect_eq "memory of the $run run mapped writable and executable" \
      "$(grep -E '^(mmap|mprotect|pkey_mprotect)\(' "$work/trace.$run" | grep 'PROT_WRITE' | grep 'PROT_EXEC')" ""
    expect_eq "sockets of the $run run" "$(grep -E '^(socket|socketpair)\(' "$work/trace.$run")" ""
    changed=$(grep -E '^((open|openat|openat2|creat)\(.*O_(WRONLY|RDWR|CREAT)|(unlink|unlinkat|rename|renameat|renameat2|link|linkat|symlink|symlinkat|mkdir|mkdirat|rmdir|truncate|chmod|fchmodat|chown|fchownat|lchown|mknod|mknodat|utimensat)\()' "$work/trace.$run" |
      grep -oE '"[^"]*"' | tr -d '"' | grep '^/' | grep -v -e "^$board/" -e '^/dev/' | sort -u | tr '\n' ' ')
    expect_eq "files the $run run changed outside the board" "$changed" ""
  done
  [ -s "$board/QUIPWELL.CFG" ] && [ -s "$board/QUIPWELL.MNU" ] || fail "the traced runs wrote no configuration or menu"
fi

# An upgrade replaces the units (files of the package, not configuration).
mkdir -p "$work/next"
dpkg-deb -R "$deb" "$work/next/tree"
sed -i "s/^Version: .*/Version: $version+1/" "$work/next/tree/DEBIAN/control"
sed -i 's/^Description=New Deep Thought in the menu/Description=A newer Deep Thought in the menu/' \
  "$work/next/tree/lib/systemd/system/quipwell@.service"
(cd "$work/next/tree" && find lib usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/next/tree" "$work/next/quipwell.deb" >/dev/null || fail "the next version did not build"
in_root -i "$work/next/quipwell.deb" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log" >&2; fail "dpkg -i of the next version"; }
expect_eq "version after the upgrade" "$(dpkg-query --admindir="$admin" -W -f='${Version} ${Status}' quipwell)" \
  "$version+1 install ok installed"
grep -q '^Description=A newer Deep Thought' "$units/quipwell@.service" || fail "the upgrade left the old service unit"

# A board's timer enabled as quipwell(1) says (the link systemctl makes),
# another package's timer, and the sysop's own setting for the service.
wants=$root/etc/systemd/system/timers.target.wants
mkdir -p "$wants" "$root/etc/systemd/system/quipwell@.service.d"
ln -s /lib/systemd/system/quipwell@.timer "$wants/quipwell@srv-bbs.timer"
ln -s /lib/systemd/system/other.timer "$wants/other.timer"
printf '[Service]\nUser=board\n' >"$root/etc/systemd/system/quipwell@.service.d/override.conf"

# Removed, the units go with the programs; the board's set-up stays for a
# new install. Purged, nothing names the units any more, and what is the
# sysop's own stays.
in_root -r quipwell >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg -r"; }
expect_eq "files left after remove" "$(cd "$root" && find . -path ./var -prune -o -type f -print)" \
  "./etc/systemd/system/quipwell@.service.d/override.conf"
[ -L "$wants/quipwell@srv-bbs.timer" ] || fail "removing the package removed the board's timer link"
in_root --purge quipwell >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
expect_eq "files left after purge" "$(cd "$root" && find . -path ./var -prune -o -type f -print)" \
  "./etc/systemd/system/quipwell@.service.d/override.conf"
expect_eq "links left after purge" "$(cd "$root" && find . -path ./var -prune -o -type l -print)" \
  "./etc/systemd/system/timers.target.wants/other.timer"
expect_eq "status after purge" "$(dpkg-query --admindir="$admin" -W -f='${Status}' quipwell 2>/dev/null)" ""
# With the other timer gone too, a purge leaves no empty directory of links.
rm "$wants/other.timer"
ln -s /lib/systemd/system/quipwell@.timer "$wants/quipwell@srv-bbs.timer"
in_root -i "$deb" >"$work/install2.log" 2>&1 && in_root --purge quipwell >"$work/purge2.log" 2>&1 ||
  fail "second install and purge: $(cat "$work/install2.log" "$work/purge2.log")"
[ -e "$wants" ] && fail "the purge left ${wants#"$root"} behind"

expect_eq "quipwell on the machine itself" "$(host_traces)" "$host_before"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): built, linted, installed, used, verified, upgraded and purged in a throwaway root;"   "service exposure ${exposure:-not measured}"
