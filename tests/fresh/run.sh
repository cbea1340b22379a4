#!/bin/sh
# The README's quick start as a newcomer meets it: a fresh Debian 12 root
# with nothing but apt, a clean clone of the committed tree, and the two
# commands exactly as the README writes them, run as root. The first must
# print takes (its pizza runs until Ctrl-C, sent here at the first take);
# the second must pass with no test skipped.
# Usage: tests/fresh/run.sh, as root, with network to the mirror. The
# mirror is the machine's own apt sources unless FRESH_MIRROR names another
# sources file.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
mirror=${FRESH_MIRROR:-/etc/apt/sources.list.d/debian.sources}
# Not under /tmp, which may be a small tmpfs: the root grows past 1 GB.
work=$(mktemp -d /var/tmp/fresh.XXXXXX)
root=$work/root
tree=/src/pizzas
mounts=
run=

fail() {
	echo "fresh: $*" >&2
	exit 1
}

# Processes whose root is ours: none may outlive the step.
in_root() {
	for p in /proc/[0-9]*; do
		[ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
	done
	return 0
}

cleanup() {
	status=$?
	if [ -n "$run" ]; then
		kill -KILL -- "-$run" 2>/dev/null || true
		wait "$run" 2>/dev/null || true
	fi
	left=$(in_root)
	if [ -n "$left" ]; then
		echo "fresh: still running in the root, ended now: $(echo "$left" | paste -sd ' ')" >&2
		# shellcheck disable=SC2086 # a list of pids
		kill -KILL $left 2>/dev/null || true
		status=1
	fi
	for m in $mounts; do
		umount -R "$m" 2>/dev/null || umount -R -l "$m" || status=1
	done
	# Never remove a tree that still has the host's /dev or /sys in it.
	if grep -q " $root/" /proc/self/mounts; then
		echo "fresh: $work left in place: something is still mounted in it" >&2
		status=1
	else
		rm -rf "$work"
	fi
	exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

[ "$(id -u)" = 0 ] || fail "needs root, for the root's mounts and chroot"
[ -r "$mirror" ] || fail "$mirror: no apt sources to build the root from"

# The README's two commands: the lines of the first sh block of the quick start.
commands=$(awk '/^## Quick start/ { q = 1; next } q && /^```sh$/ { b = 1; next }
	b && /^```$/ { exit } b' "$src/README.md")
first=$(printf '%s\n' "$commands" | sed -n 1p)
second=$(printf '%s\n' "$commands" | sed -n 2p)
if [ -z "$first" ] || [ -z "$second" ]; then
	fail "README.md: no quick start of two commands"
fi

mmdebstrap --quiet --variant=apt --mode=root bookworm "$root" "$mirror" || fail "mmdebstrap failed"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root$(dirname "$tree")"
git clone -q "$src" "$root$tree" || fail "cannot clone $src"

# What programs and tests expect of a machine. Each mount is undone on
# exit, last first; the host's are slaves of ours, not the other way.
mount_in() {
	mount "$@"
	shift $(($# - 1))
	mounts="$1 $mounts"
}
mount_in -t proc proc "$root/proc"
for fs in /sys /dev; do
	mount_in --rbind "$fs" "$root$fs"
	mount --make-rslave "$root$fs"
done
[ -d "$root/sys/kernel/tracing" ] || echo "fresh: no tracefs in the root"

# As a login shell would run it: a clean environment, in the clone.
clean_env="/usr/bin/env -i HOME=/root TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# shellcheck disable=SC2016 # expanded by the shell in the root
in_tree='cd "$1" && exec /bin/sh -c "$2"'

# The first command in a session of its own, so that one signal ends all of
# it; SIGINT as a terminal leaves it, not ignored as in a background job.
echo "fresh: $first"
start=$(date +%s)
# shellcheck disable=SC2086 # clean_env is a list
setsid env --default-signal=INT chroot "$root" $clean_env /bin/sh -c "$in_tree" sh "$tree" "$first" \
	</dev/null >"$work/first.log" 2>&1 &
run=$!
deadline=$((start + 3600))
until grep -q '^student [0-9]* takes piece [0-9]*$' "$work/first.log"; do
	if ! kill -0 "$run" 2>/dev/null; then
		tail -n 30 "$work/first.log" >&2
		run=
		fail "the first command ended before any take"
	fi
	[ "$(date +%s)" -lt "$deadline" ] || fail "no take within an hour"
	sleep 1
done
took=$(($(date +%s) - start))
kill -INT -- "-$run"
# Ctrl-C ends the whole session (zombies aside, which have no root).
deadline=$(($(date +%s) + 60))
while [ -n "$(in_root)" ]; do
	[ "$(date +%s)" -lt "$deadline" ] || fail "the pizza run outlived Ctrl-C by a minute"
	sleep 1
done
wait "$run" || true
run=
echo "fresh: first take after ${took}s"

echo "fresh: $second"
start=$(date +%s)
# shellcheck disable=SC2086
if ! chroot "$root" $clean_env /bin/sh -c "$in_tree" sh "$tree" "$second" </dev/null >"$work/second.log" 2>&1; then
	tail -n 60 "$work/second.log" >&2
	fail "the second command failed"
fi
took=$(($(date +%s) - start))
if grep -E 'Skipped|Not Run|did not run' "$work/second.log" >&2; then
	fail "tests were skipped on the fresh machine"
fi
grep -E '^100% tests passed' "$work/second.log" || fail "no CTest summary in the second command's output"
echo "fresh: every test passed, none skipped, in ${took}s"
