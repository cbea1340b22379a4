# shellcheck shell=sh
# A fresh Debian 12 root, for the scripts beside this file to source. It
# sets $work (the scratch folder, removed on exit), $root, $logs and $run,
# and gives make_root, in_root and fail.
# FRESH_MIRROR names the apt sources to build from (the machine's own by
# default); FRESH_CACHE a folder of .deb files, for the root's apt to take
# rather than fetch again, and where what it fetched is left for the next.
src=$(cd "$(dirname "$0")/../.." && pwd)
mirror=${FRESH_MIRROR:-/etc/apt/sources.list.d/debian.sources}
cache=${FRESH_CACHE:-}
# Not under /tmp, which may be a small tmpfs: the root grows past 1 GB.
work=$(mktemp -d /var/tmp/fresh.XXXXXX)
root=$work/root
run=
# Each command's whole output is kept here, for a failure to be read.
logs=$src/build/fresh/${mode:?}

fail() {
	echo "fresh: $*" >&2
	exit 1
}

# The root's mounts live in a namespace of their own and go with it: none
# is ever seen here, so removing the tree cannot reach the machine's /dev.
# Removing a root of a few GB takes minutes on a loaded machine: it is
# moved aside and removed behind our back unless FRESH_REMOVE=wait.
cleanup() {
	status=$?
	set +e
	if [ -n "$run" ]; then
		kill -KILL "-$run" 2>/dev/null
		wait "$run" 2>/dev/null
	fi
	rm -rf "$logs" && mkdir -p "$logs" && cp "$work"/*.log "$logs/" 2>/dev/null
	if [ "${FRESH_REMOVE:-}" = wait ]; then
		rm -rf "$work"
	else
		setsid rm -rf "$work" </dev/null >/dev/null 2>&1 &
	fi
	exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

[ "$(id -u)" = 0 ] || fail "needs root, for the root's mounts"
[ -r "$mirror" ] || fail "$mirror: no apt sources to build the root from"
if [ -n "$cache" ] && [ ! -d "$cache" ]; then
	fail "$cache: FRESH_CACHE is not a folder"
fi

# make_root [mmdebstrap option...]: the root, from the cache where it can.
make_root() {
	set -- --quiet --variant=apt --mode=root --include=sudo "$@"
	if [ -n "$cache" ]; then
		# Links where the cache is on the root's file system: apt never
		# writes a cached file in place, it replaces it.
		set -- "$@" --skip=download/empty --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\" &&
			find '$cache' -maxdepth 1 -name '*.deb' -exec cp -l -t \"\$1/var/cache/apt/archives\" {} + 2>/dev/null ||
			find '$cache' -maxdepth 1 -name '*.deb' -exec cp -t \"\$1/var/cache/apt/archives\" {} +"
	fi
	mmdebstrap "$@" bookworm "$root" "$mirror" >"$work/root.log" 2>&1 || {
		tail -n 20 "$work/root.log" >&2
		fail "mmdebstrap failed"
	}
	# The machine's name and name servers, as an installed system has them.
	cp -L /etc/resolv.conf /etc/hosts "$root/etc/"
}

# keep_fetched: what the root's apt fetched, into the cache for the next
# root; each file whole under its name, or not at all, since several roots
# may do this at once.
keep_fetched() {
	[ -n "$cache" ] || return 0
	for f in "$root"/var/cache/apt/archives/*.deb; do
		[ -e "$f" ] || continue
		name=${f##*/}
		[ -e "$cache/$name" ] && continue
		cp "$f" "$cache/.$name.$$" && mv "$cache/.$name.$$" "$cache/$name"
	done
	rm -f "$cache"/.*.deb.$$
}

# Run in the root as on a machine of its own: in a new mount namespace
# (and a PID namespace where asked), with /proc, /sys (tracefs with it),
# /dev, /dev/pts and /dev/shm, and the root moved onto / rather than
# entered by chroot alone, which would forbid the user namespaces some
# tests make. The command's shell is the namespace's first process: what is
# still running when the command ends is named, and ended with the
# namespace. With a user, the command is that user's, with the path a
# user has; else root's.
# shellcheck disable=SC2016 # expanded by the shells below
enter='set -e
mount --bind "$1" "$1"
mount -t proc proc "$1/proc"
mount --rbind /sys "$1/sys"
mount --rbind /dev "$1/dev"
cd "$1"
mount --move . /
user=$2
shift 2
set -- /bin/sh -c "$0" "$@"
for v in CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL DEB_BUILD_OPTIONS; do
	eval "given=\${$v+set} value=\${$v-}"
	[ -z "$given" ] || set -- "$v=$value" "$@"
done
if [ -n "$user" ]; then
	exec chroot . /usr/sbin/runuser -u "$user" -- /usr/bin/env -i HOME="/home/$user" USER="$user" \
		LOGNAME="$user" TERM=dumb PATH=/usr/local/bin:/usr/bin:/bin "$@"
fi
exec chroot . /usr/bin/env -i HOME=/root TERM=dumb \
	PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"'
# What is left is what still runs in the command's session (a run that
# leaves the session lives in a PID namespace the tests end themselves),
# but runuser, which waits for the user's shell.
# shellcheck disable=SC2016
command='cd "$1" || exit 1
session() { { read -r stat <"$1/stat"; } 2>/dev/null || return 1; set -- ${stat##*) }; echo "$1 $4"; }
ours=$(session /proc/$$) || exit 1
ours=${ours#* }
/bin/sh -c "$2" && status=0 || status=$?
for p in /proc/[0-9]*; do
	[ "${p#/proc/}" = $$ ] || [ "${p#/proc/}" = $PPID ] && continue
	s=$(session "$p") || continue
	[ "${s#* }" = "$ours" ] && [ "${s%% *}" != Z ] || continue
	echo "fresh: still running after the command: ${p#/proc/} $(tr "\0" " " <"$p/cmdline")" >&2
	kill -KILL "${p#/proc/}" 2>/dev/null
	status=1
done
exit "$status"'

# namespaces pid|nopid: the unshare command for in_root. With pid, a PID
# namespace of its own too; else the kernel's, where tracefs names its pids
# as a test that holds the tool's record to them needs.
namespaces() {
	case $1 in
	pid) echo "unshare --mount --propagation private --pid --fork --kill-child --" ;;
	*) echo "unshare --mount --propagation private --" ;;
	esac
}

# in_root pid|nopid USER DIR COMMAND: COMMAND in DIR of the root, in the
# foreground, in a session of its own, as USER (empty: root). The jobs the
# caller set (CMAKE_BUILD_PARALLEL_LEVEL, CTEST_PARALLEL_LEVEL,
# DEB_BUILD_OPTIONS) are passed on: how many is the machine's business.
in_root() {
	# shellcheck disable=SC2046 # a list
	setsid -w $(namespaces "$1") /bin/sh -c "$enter" "$command" "$root" "$2" sh "$3" "$4" </dev/null
}
