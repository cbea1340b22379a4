#!/bin/sh
# The README's quick start as a newcomer meets it: a fresh Debian 12 root
# with nothing but apt and sudo, a clean clone of the committed tree, and
# the two commands exactly as the README writes them, run as root. The
# first must print takes (its pizza runs until Ctrl-C, sent here at the
# first take); the second must pass with no test skipped, and leave nothing
# running.
# Usage: tests/fresh/run.sh, as root, with network to the mirror. The
# mirror is the machine's own apt sources unless FRESH_MIRROR names another
# sources file.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
mirror=${FRESH_MIRROR:-/etc/apt/sources.list.d/debian.sources}
# Not under /tmp, which may be a small tmpfs: the root grows past 1 GB.
work=$(mktemp -d /var/tmp/fresh.XXXXXX)
# Each command's whole output is kept here, for a failure to be read.
logs=$src/build/fresh
root=$work/root
tree=/src/pizzas
run=

fail() {
	echo "fresh: $*" >&2
	exit 1
}

# The root's mounts live in a namespace of their own and go with it: none
# is ever seen here, so removing the tree cannot reach the machine's /dev.
cleanup() {
	status=$?
	set +e
	if [ -n "$run" ]; then
		kill -KILL "-$run" 2>/dev/null
		wait "$run" 2>/dev/null
	fi
	rm -rf "$logs" && mkdir -p "$logs" && cp "$work"/*.log "$logs/" 2>/dev/null
	rm -rf "$work"
	exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

[ "$(id -u)" = 0 ] || fail "needs root, for the root's mounts"
[ -r "$mirror" ] || fail "$mirror: no apt sources to build the root from"

# The README's two commands: the lines of the first sh block of the quick start.
commands=$(awk '/^## Quick start/ { q = 1; next } q && /^```sh$/ { b = 1; next }
	b && /^```$/ { exit } b' "$src/README.md")
first=$(printf '%s\n' "$commands" | sed -n 1p)
second=$(printf '%s\n' "$commands" | sed -n 2p)
if [ -z "$first" ] || [ -z "$second" ]; then
	fail "README.md: no quick start of two commands"
fi

# sudo is the README's one prerequisite besides the clone.
mmdebstrap --quiet --variant=apt --mode=root --include=sudo bookworm "$root" "$mirror" ||
	fail "mmdebstrap failed"
# The machine's name and name servers, as an installed system has them.
cp -L /etc/resolv.conf /etc/hosts "$root/etc/"
mkdir -p "$root$(dirname "$tree")"
git clone -q "$src" "$root$tree" || fail "cannot clone $src"

# Run in the root as on a machine of its own: in a new mount namespace
# (and for the first command a PID namespace too), with /proc, /sys (tracefs with it), /dev, /dev/pts and
# /dev/shm, and the root moved onto / rather than entered by chroot alone,
# which would forbid the user namespaces some tests make. The command's
# shell is the namespace's first process: what is still running when the
# command ends is named, and ended with the namespace.
# shellcheck disable=SC2016 # expanded by the shells below
enter='set -e
mount --bind "$1" "$1"
mount -t proc proc "$1/proc"
mount --rbind /sys "$1/sys"
mount --rbind /dev "$1/dev"
cd "$1"
mount --move . /
shift
exec chroot . /usr/bin/env -i HOME=/root TERM=dumb \
	PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -c "$0" "$@"'
# What is left is what still runs in the command's session (a run that
# leaves the session lives in a PID namespace the tests end themselves).
# shellcheck disable=SC2016
command='cd "$1" || exit 1
session() { read -r stat <"$1/stat" 2>/dev/null || return 1; set -- ${stat##*) }; echo "$1 $4"; }
ours=$(session /proc/$$) || exit 1
ours=${ours#* }
/bin/sh -c "$2" && status=0 || status=$?
for p in /proc/[0-9]*; do
	[ "${p#/proc/}" = $$ ] && continue
	s=$(session "$p") || continue
	[ "${s#* }" = "$ours" ] && [ "${s%% *}" != Z ] || continue
	echo "fresh: still running after the command: ${p#/proc/} $(tr "\0" " " <"$p/cmdline")" >&2
	kill -KILL "${p#/proc/}" 2>/dev/null
	status=1
done
exit "$status"'
namespaces="unshare --mount --propagation private --pid --fork --kill-child --"
# The tests in the kernel's own PID namespace: tracefs names its pids, and
# a test holds the tool's record to them.
mounts="unshare --mount --propagation private --"

# The first command in a session of its own, so that one signal reaches all
# of it; SIGINT as a terminal leaves it, not ignored as in a background job.
echo "fresh: $first"
start=$(date +%s)
# shellcheck disable=SC2086 # namespaces is a list
setsid env --default-signal=INT $namespaces /bin/sh -c "$enter" "$command" "$root" sh "$tree" "$first" \
	</dev/null >"$work/first.log" 2>&1 &
run=$!
deadline=$((start + 3600))
until grep -q '^student [0-9]* takes piece [0-9]*$' "$work/first.log"; do
	if ! kill -0 "$run" 2>/dev/null; then
		tail -n 30 "$work/first.log" >&2
		fail "the first command ended before any take: its output is in $logs/first.log"
	fi
	[ "$(date +%s)" -lt "$deadline" ] || fail "no take within an hour"
	sleep 1
done
took=$(($(date +%s) - start))
# Ctrl-C; the namespace, and all in it, ends with its first process.
kill -INT "-$run"
deadline=$(($(date +%s) + 60))
until grep -q '^[0-9]* (.*) Z' "/proc/$run/stat" 2>/dev/null || [ ! -e "/proc/$run" ]; do
	[ "$(date +%s)" -lt "$deadline" ] || kill -KILL "-$run"
	sleep 1
done
wait "$run" || true
run=
echo "fresh: first take after ${took}s"

echo "fresh: $second"
start=$(date +%s)
# shellcheck disable=SC2086
if ! setsid -w $mounts /bin/sh -c "$enter" "$command" "$root" sh "$tree" "$second" \
	</dev/null >"$work/second.log" 2>&1; then
	sed -n '/tests failed out of/,$p' "$work/second.log" >&2
	fail "the second command failed: its output is in $logs/second.log"
fi
took=$(($(date +%s) - start))
if grep -E 'Skipped|Not Run|did not run' "$work/second.log" >&2; then
	fail "tests were skipped on the fresh machine"
fi
grep -E '^100% tests passed' "$work/second.log" || fail "no CTest summary in the second command's output"
echo "fresh: every test passed, none skipped, in ${took}s"
