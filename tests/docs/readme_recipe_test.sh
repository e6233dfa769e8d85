#!/bin/bash
# The README's recipe for a new shared board, run as it is written: taken
# from README.md between its markers and pasted, as a sysop with sudo, on a
# machine where neither the board's user and group nor the board exist. It
# runs in a mount namespace of its own, so that the machine is not changed:
# /etc is a copy (the new user and group, the sysop and the sysop's sudo
# rule go there), /usr an overlay that holds the programs under test in
# /usr/bin and the sample collection in /usr/share/quipwell, as the package
# puts them, and /srv an empty directory. Then the board is checked: the
# modes and groups the README promises, and both users at work on it.
# Usage: readme_recipe_test.sh README QUIPWELL QUIPDAT SAMPLE
set -u
readme=$1 quipwell=$2 quipdat=$3 sample=$4
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root, to make users and a mount namespace"
# Where the suite runs as root (CI does), the tools must be there.
for tool in sudo useradd groupadd usermod unshare setpriv; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
recipe=$(sed -n '/^<!-- recipe: a new shared board -->$/,/^<!-- end of the recipe -->$/p' "$readme" |
         sed '1,2d; $d' | sed '$d')
[ -n "$recipe" ] || { echo "FAIL: README.md has no marked recipe" >&2; exit 1; }
printf '%s\n' "$recipe" >"$work/recipe.sh"
grep -q '^board=/srv/bbs ' "$work/recipe.sh" || { echo "FAIL: the recipe's board is not /srv/bbs" >&2; exit 1; }
mkdir -p "$work/etc" "$work/usr/upper" "$work/usr/work" "$work/srv" "$work/home"
cp -a "$quipwell" "$work/quipwell"
cp -a "$quipdat" "$work/quipdat"
cp "$sample" "$work/thoughts.txt"

# Inside the namespace, as root: the machine as the README expects it,
# the recipe pasted by the sysop, then the checks.
cat >"$work/inside.sh" <<'EOF'
set -u
work=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
mount --make-rprivate /
cp -a /etc/. "$work/etc/"
mount --bind "$work/etc" /etc
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/usr/upper,workdir=$work/usr/work" /usr
mount --bind "$work/srv" /srv
install -m 0755 "$work/quipwell" "$work/quipdat" /usr/bin/
install -d /usr/share/quipwell
install -m 0644 "$work/thoughts.txt" /usr/share/quipwell/thoughts.txt
for name in bbs; do
  ! getent passwd "$name" >/dev/null && ! getent group "$name" >/dev/null || fail "$name exists before the recipe"
done
# The sysop: an ordinary login with sudo, umask 022 as Debian gives it.
useradd --create-home --home-dir "$work/home/sysop" --shell /bin/sh sysop || fail "useradd sysop"
echo 'sysop ALL=(ALL:ALL) NOPASSWD: ALL' >/etc/sudoers.d/sysop
chmod 0440 /etc/sudoers.d/sysop
as_sysop() { setpriv --reuid=sysop --regid=sysop --init-groups env -i HOME="$work/home/sysop" USER=sysop \
               LOGNAME=sysop PATH=/usr/local/bin:/usr/bin:/bin sh -c "umask 022; cd; $1"; }
as_bbs() { sudo -u bbs sh -c "$1"; }

as_sysop "bash -e $work/recipe.sh" >"$work/recipe.log" 2>&1 || { cat "$work/recipe.log" >&2; fail "the recipe"; }

# What the README promises of the board.
getent group bbs >/dev/null || fail "no group bbs"
getent passwd bbs >/dev/null || fail "no user bbs"
for user in bbs sysop; do
  id -nG "$user" | tr ' ' '\n' | grep -qx bbs || fail "$user is not in the group bbs"
done
expect_mode() {
  local got
  got=$(stat -c '%a %U %G' "$1")
  [[ $got == "$2" ]] || fail "$1: mode, owner and group are '$got', not '$2'"
}
expect_mode /srv/bbs "2775 bbs bbs"
for file in QUIPWELL.DAT QUIPWELL.CFG QUIPWELL.MNU; do expect_mode "/srv/bbs/$file" "664 bbs bbs"; done
expect_mode /srv/bbs/QUIPWELL.LCK "660 bbs bbs"
[ "$(ls -A /srv/bbs | tr '\n' ' ')" = "QUIPWELL.CFG QUIPWELL.DAT QUIPWELL.LCK QUIPWELL.MNU " ] ||
  fail "the board holds $(ls -A /srv/bbs | tr '\n' ' ')"
[ "$(sudo -u bbs quipdat -d /srv/bbs count)" = 48 ] || fail "the board does not hold the 48 sample thoughts"

# Both users at work, each in a login of their own: check finds nothing
# wrong for either; the sysop adds and removes (a rewrite), the board's
# user makes normal runs and adds after them.
for who in bbs sysop; do
  out=$("as_$who" "quipdat -d /srv/bbs check" 2>&1) || fail "check as $who: $out"
  [[ $out == *"No problems found."* ]] || fail "check as $who: $out"
done
as_sysop "quipdat -d /srv/bbs add 'A sysop typed this' 'on a board set up today.'" >/dev/null ||
  fail "the sysop cannot add"
as_sysop "quipdat -d /srv/bbs remove 1" >/dev/null || fail "the sysop cannot remove"
as_sysop "cd /srv/bbs && quipwell" >/dev/null || fail "the sysop cannot make a normal run"
sudo -u bbs sh -c 'cd /srv/bbs && umask 002 && quipwell' >/dev/null || fail "bbs cannot make a normal run after the sysop"
sudo -u bbs quipdat -d /srv/bbs add 'The board user adds' 'after the sysop rewrote.' >/dev/null ||
  fail "bbs cannot add after the sysop's rewrite"
[ "$(sudo -u bbs quipdat -d /srv/bbs count)" = 49 ] || fail "the board does not hold 49 thoughts"
expect_mode /srv/bbs/QUIPWELL.DAT "664 sysop bbs"
out=$(sudo -u bbs quipdat -d /srv/bbs check 2>&1) && [[ $out == *"No problems found."* ]] ||
  fail "check as bbs at the end: $out"
echo "ok: the recipe made the board; both users work on it"
EOF
unshare --mount bash "$work/inside.sh" "$work"
