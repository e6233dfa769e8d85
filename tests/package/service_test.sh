#!/usr/bin/env bash
# The service as systemd runs it, with every setting of the unit: systemd
# itself is the first process of namespaces of its own (processes, mounts,
# network, host name, IPC, cgroups), on the machine's file system under a
# throwaway layer, and starts quipwell@.service as a sysop would for three
# boards of a user "bbs": one under /srv, one under /home (read-only but for
# the board), and one whose name needs an escape. Each run must write the
# menu and a first configuration there, the board's user's, with umask 002.
#
#   service_test.sh UNIT_DIR QUIPWELL QUIPDAT WORK_DIR
set -uo pipefail
unit_dir=$1
quipwell=$2
quipdat=$3
work=$4
skip() { echo "SKIP: $*"; exit 77; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [ "$2" == "$3" ] || fail "$1: expected [$3], got [$2]"; }

[ "$(id -u)" -eq 0 ] || skip "systemd runs the service's namespaces only as root"
# A systemd that runs the machine owns its cgroups; there, start the unit
# with systemctl instead.
[ -d /run/systemd/system ] && skip "systemd runs this machine; its own manager can start the units"
[ -x /lib/systemd/systemd ] || skip "systemd is not installed (scripts/install-deps installs it)"
unshare --pid --fork --mount --net --uts --ipc --cgroup true 2>/dev/null || skip "no namespaces of its own here"

rm -rf "$work"
mkdir -p "$work/layer" "$work/out" "$work/top" "$work/root"
layer=$work/layer

# The layer: the program where the unit names it, the units, a user and
# group bbs (an id the machine does not use), the boards with a collection
# each, and a unit that starts the boards' services and records how they
# ended.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit_dir/quipwell@.service")
install -D "$quipwell" "$layer$exec_start"
install -D -m 644 -t "$layer/usr/lib/systemd/system" "$unit_dir/quipwell@.service" "$unit_dir/quipwell@.timer"
id=$(awk -F: '{ used[$3] = 1 } END { for (n = 61000; n in used; ++n) {} print n }' /etc/passwd /etc/group)
mkdir -p "$layer/etc"
cp /etc/passwd /etc/group "$layer/etc/"
echo "bbs:x:$id:$id::/srv/bbs:/usr/sbin/nologin" >>"$layer/etc/passwd"
echo "bbs:x:$id:" >>"$layer/etc/group"
boards=(/srv/bbs /home/bbs /srv/my-bbs)
for board in "${boards[@]}"; do
  mkdir -p "$layer$board"
  "$quipdat" -d "$layer$board" import "$(dirname "$0")/../../data/thoughts.txt" >/dev/null || fail "import into $board"
  chown -R "$id:$id" "$layer$board"
  chmod 2775 "$layer$board"
done
systemd_dir=$layer/etc/systemd/system
mkdir -p "$systemd_dir/quipwell@.service.d"
# Only what the test starts: no sysinit.target and what it pulls in.
printf '[Unit]\nDefaultDependencies=no\n' >"$systemd_dir/quipwell@.service.d/test.conf"
printf '[Unit]\nDefaultDependencies=no\nWants=quipwell-test.service\n' >"$systemd_dir/quipwell-test.target"
cat >"$systemd_dir/quipwell-test.service" <<EOF
[Unit]
DefaultDependencies=no
SuccessAction=exit-force
FailureAction=exit-force
[Service]
Type=oneshot
ExecStart=/bin/sh /out/drive.sh
EOF
cat >"$work/out/drive.sh" <<EOF
for board in ${boards[*]}; do
  unit="quipwell@\$(systemd-escape --path "\$board").service"
  systemctl start "\$unit"
  echo "\$board \$unit \$(systemctl show -P Result "\$unit") \$(systemctl show -P ExecMainStatus "\$unit")"
  stat -c '  %n %U:%G %a' "\$board"/QUIPWELL.CFG "\$board"/QUIPWELL.MNU 2>&1
  [ -s "\$board/QUIPWELL.MNU" ] && echo "  menu written"
done >/out/results 2>&1
EOF

# The namespaces' cgroups: a cgroup of its own in each hierarchy systemd
# uses, removed afterwards.
cgroups=()
while read -r _ mount type options _; do
  case $type in
    cgroup2) cgroups+=("$mount$(sed -n 's/^0:://p' /proc/self/cgroup)/quipwell-test-$$") ;;
    cgroup) [[ $options == *name=systemd* ]] &&
      cgroups+=("$mount$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)/quipwell-test-$$") ;;
  esac
done </proc/mounts
cleanup() {
  for cgroup in "${cgroups[@]}"; do
    [ -d "$cgroup" ] && find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
  done
}
trap cleanup EXIT
for cgroup in "${cgroups[@]}"; do mkdir -p "$cgroup" || skip "no cgroup of its own at $cgroup"; done

# The root: the machine's file system under the layer (in a tmpfs), its own
# /proc, /sys read-only (so nothing reaches the machine's devices), a /dev
# of the few nodes a container has, and a console that is a file.
cat >"$work/inner.sh" <<'EOF'
set -e
work=$1
root=$work/root
mount -t tmpfs tmpfs "$work/top"
mkdir "$work/top/upper" "$work/top/work"
cp -a "$work/layer/." "$work/top/upper/"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/top/upper,workdir=$work/top/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount -o remount,bind,ro "$root/sys"
mount -t tmpfs -o mode=755 tmpfs "$root/dev"
for node in null zero full random urandom tty; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs tmpfs "$root/dev/shm"
: >"$work/console"
touch "$root/dev/console"
mount --bind "$work/console" "$root/dev/console"
mount -t tmpfs tmpfs "$root/run"
mkdir -p "$root/out"
mount --bind "$work/out" "$root/out"
cd "$root"
mkdir -p .old
pivot_root . .old
umount -l /.old
export container=quipwell-test
exec /lib/systemd/systemd --unit=quipwell-test.target --log-target=console </dev/null
EOF
timeout 120 bash -c '
  for cgroup in "${@:2}"; do echo $$ >"$cgroup/cgroup.procs" || exit 3; done
  exec unshare --pid --fork --mount --net --uts --ipc --cgroup --propagation private bash "$1/inner.sh" "$1"' \
  - "$work" "${cgroups[@]}" >"$work/systemd.log" 2>&1
status=$?
[ "$status" -eq 3 ] && skip "this process cannot move to a cgroup of its own"
expect_eq "systemd's exit status" "$status" 0

[ -f "$work/out/results" ] || fail "the services were not started: $(cat "$work/systemd.log" "$work/console")"
for board in "${boards[@]}"; do
  unit="quipwell@$(systemd-escape --path "$board").service"
  expect_eq "$unit" "$(sed -n "\\|^$board |,/menu written/p" "$work/out/results")" "$board $unit success 0
  $board/QUIPWELL.CFG bbs:bbs 664
  $board/QUIPWELL.MNU bbs:bbs 664
  menu written"
done
expect_eq "what the boards' layer kept of the machine" "$(ls "$work/root" 2>/dev/null)" ""

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; systemd said:" >&2
  cat "$work/console" >&2
  exit 1
fi
echo "quipwell@.service: a menu written by systemd's own run for ${boards[*]}"
