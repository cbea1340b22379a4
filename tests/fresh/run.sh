#!/bin/sh
# The README's quick start as a newcomer meets it: a fresh Debian 12 root
# with nothing but apt and sudo, a clean clone of the committed tree, and
# the two commands exactly as the README writes them. The first must print
# takes (its pizza runs until Ctrl-C, sent here at the first take); the
# second must pass, with no test skipped but those the place cannot run,
# and leave nothing running. Where:
#   readme     as root, as on a machine of one's own;
#   user       as an ordinary user with sudo, in that user's own clone, and
#              then that user's dpkg-buildpackage -b --no-sign, as
#              Debian's build daemons build: only the tests that need root
#              or tracefs may skip;
#   container  as root in a PID namespace of its own: only the tests that
#              compare with the kernel's record may skip;
#   i386       as root on an i386 root, which this kernel runs natively.
# Usage: tests/fresh/run.sh readme|user|container|i386, as root, with
# network to the mirror. Several may run at once. The output of each
# command is left in build/fresh/MODE/. See root.sh for FRESH_MIRROR,
# FRESH_CACHE and FRESH_REMOVE.
set -eu
mode=${1:-}
case $mode in
readme | container | i386) user= ;;
user) user=newcomer ;;
*)
	echo "usage: tests/fresh/run.sh readme|user|container|i386" >&2
	exit 2
	;;
esac
# shellcheck source=tests/fresh/root.sh
. "$(dirname "$0")/root.sh"

# Skips the place may cause: the kernel tests need a tracefs the tester
# may write, and pids it names as ours; the test without it hides tracefs
# under a mount, which needs root, as making the tool's start fail and
# playing another user do.
case $mode in
user) may_skip='Timeline\.(KernelView|TracingInstance|KernelPages|WithoutKernel|StartRefused|KeptTrace|Attacker|ThroughSudo)' ;;
container) may_skip='Timeline\.(KernelView|TracingInstance|KernelPages|KeptTrace)' ;;
# A 64-bit kernel traces no system call of a 32-bit process: the tool
# records i386 runs under strace, and the test of its kernel recorder skips.
i386) may_skip='Timeline\.KeptTrace' ;;
*) may_skip= ;;
esac
# The first command in a PID namespace of its own, so that its run ends
# with it; the second in the kernel's, but in a container.
second_pids=nopid
[ "$mode" = container ] && second_pids=pid

# The README's two commands: the lines of the first sh block of the quick start.
commands=$(awk '/^## Quick start/ { q = 1; next } q && /^```sh$/ { b = 1; next }
	b && /^```$/ { exit } b' "$src/README.md")
first=$(printf '%s\n' "$commands" | sed -n 1p)
second=$(printf '%s\n' "$commands" | sed -n 2p)
if [ -z "$first" ] || [ -z "$second" ]; then
	fail "README.md: no quick start of two commands"
fi

# checked LOG: the tests that LOG's CTest run skipped or did not run are
# only those the place may skip; each is named.
checked() {
	grep -aq 'tests passed' "$1" || fail "no CTest summary in $1"
	if grep -aE '\*\*\*Not Run|did not run.*Not Run' "$1" >&2; then
		fail "tests were not run: the output is in $logs/${1##*/}"
	fi
	skipped=$(sed -n 's/^ *[0-9]*\/[0-9]* *Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' "$1")
	for t in $skipped; do
		if [ -n "$may_skip" ] && printf '%s\n' "$t" | grep -qxE "$may_skip"; then
			echo "fresh: skipped, as it may be here: $t"
		else
			fail "$t was skipped: the output is in $logs/${1##*/}"
		fi
	done
}

step=$(date +%s)
took() {
	now=$(date +%s)
	echo "fresh: $mode: $1 in $((now - step))s"
	step=$now
}

if [ "$mode" = i386 ]; then
	make_root --architectures=i386
else
	make_root
fi
if [ -n "$user" ]; then
	# An ordinary user, whom sudo trusts without a password: there is no
	# terminal to type one.
	chroot "$root" useradd --create-home --shell /bin/bash "$user"
	echo "$user ALL=(ALL:ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
	chmod 440 "$root/etc/sudoers.d/$user"
	tree=/home/$user/pizzas
else
	tree=/src/pizzas
fi
mkdir -p "$root$(dirname "$tree")"
git clone -q "$src" "$root$tree" || fail "cannot clone $src"
if [ -n "$user" ]; then
	chown -R "$(chroot "$root" id -u "$user"):$(chroot "$root" id -g "$user")" "$root$tree"
fi
took "the root"

# The first command in a session of its own, so that one signal reaches all
# of it; SIGINT as a terminal leaves it, not ignored as in a background job.
echo "fresh: $mode: $first"
start=$(date +%s)
# There before it is waited on: the command opens it in its own time.
: >"$work/first.log"
# shellcheck disable=SC2046 # a list
setsid env --default-signal=INT $(namespaces pid) /bin/sh -c "$enter" "$command" "$root" "$user" \
	sh "$tree" "$first" </dev/null >"$work/first.log" 2>&1 &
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
# Ctrl-C; the namespace, and all in it, ends with its first process.
kill -INT "-$run"
deadline=$(($(date +%s) + 60))
until grep -q '^[0-9]* (.*) Z' "/proc/$run/stat" 2>/dev/null || [ ! -e "/proc/$run" ]; do
	[ "$(date +%s)" -lt "$deadline" ] || kill -KILL "-$run"
	sleep 1
done
wait "$run" || true
run=
# Here the question took no answer; at a terminal it would have waited for one.
asked=$(tr -d '\r' <"$work/first.log" |
	awk '/^-+$/ && last ~ /^Configuring [^ ]+$/ { printf " %s", substr(last, 13) } { last = $0 }')
if [ -n "$asked" ]; then
	fail "the first command asks questions, of$asked: at a terminal it would wait for answers"
fi
took "first take"
keep_fetched

echo "fresh: $mode: $second"
if ! in_root "$second_pids" "$user" "$tree" "$second" >"$work/second.log" 2>&1; then
	sed -n '/tests failed out of/,$p' "$work/second.log" >&2
	fail "the second command failed: its output is in $logs/second.log"
fi
checked "$work/second.log"
took "every test passed"

if [ "$mode" = user ]; then
	package='dpkg-buildpackage -b --no-sign'
	echo "fresh: $mode: $package"
	if ! in_root nopid "$user" "$tree" "$package" >"$work/package.log" 2>&1; then
		tail -n 30 "$work/package.log" >&2
		fail "$package failed: its output is in $logs/package.log"
	fi
	checked "$work/package.log"
	took "the packages built, their tests passed"
fi
