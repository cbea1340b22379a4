#!/bin/sh
# Every target, tests included, cross-built for arm64 with Debian's cross
# toolchain on a fresh Debian 12 root, and the packages cross-built as a
# build daemon would: dpkg-buildpackage -aarm64 -Pcross,nocheck. Nothing
# is run on arm64: each program and library built must be an arm64 one.
# Usage: tests/fresh/cross.sh, as root, with network to the mirror; it may
# run beside tests/fresh/run.sh. The output is left in build/fresh/cross/.
# See root.sh for FRESH_MIRROR, FRESH_CACHE and FRESH_REMOVE.
set -eu
mode=cross
# shellcheck source=tests/fresh/root.sh
. "$(dirname "$0")/root.sh"

step=$(date +%s)
took() {
	now=$(date +%s)
	echo "fresh: $mode: $1 in $((now - step))s"
	step=$now
}

make_root --architectures=amd64,arm64 --include=crossbuild-essential-arm64
git clone -q "$src" "$root/src/pizzas" || fail "cannot clone $src"
took "the root"

# What the packages need for arm64, and what the tests link besides: the
# libraries among the test-only Build-Depends, for arm64 too. The tools
# the tests run are not wanted: nothing runs here.
libraries=$(sed -n '/^Build-Depends:/,/^[^ ]/s/.*[ :,]\(lib[a-z0-9.+-]*-dev\) <!nocheck>.*/\1:arm64/p' \
	"$src/debian/control" | tr '\n' ' ')
[ -n "$libraries" ] || fail "debian/control: no test libraries among the Build-Depends"
# shellcheck disable=SC2016 # expanded in the root
install='export DEBIAN_FRONTEND=noninteractive
apt-get update && apt-get build-dep -y -aarm64 -Pcross,nocheck ./ && apt-get install -y --no-install-recommends '$libraries
if ! in_root nopid "" /src/pizzas "$install" >"$work/install.log" 2>&1; then
	tail -n 20 "$work/install.log" >&2
	fail "the arm64 Build-Depends did not install: the output is in $logs/install.log"
fi
keep_fetched
took "the arm64 Build-Depends"

# The packages first, from the clean clone: their source holds no build.
package='dpkg-buildpackage -aarm64 -Pcross,nocheck --no-sign'
if ! in_root nopid "" /src/pizzas "$package" >"$work/package.log" 2>&1; then
	tail -n 30 "$work/package.log" >&2
	fail "$package failed: its output is in $logs/package.log"
fi
debs=$(find "$root/src" -maxdepth 1 -name '*_arm64.deb' | wc -l)
[ "$debs" -gt 0 ] || fail "$package made no arm64 package"
took "$debs arm64 packages"

# Every target, every test among them, with the cross
# compilers and what Debian's cmake build gives a cross build besides.
# shellcheck disable=SC2016
build='cmake --preset release -B build/arm64 -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
	-DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ \
	-DPKG_CONFIG_EXECUTABLE=/usr/bin/aarch64-linux-gnu-pkg-config && cmake --build build/arm64'
if ! in_root nopid "" /src/pizzas "$build" >"$work/build.log" 2>&1; then
	grep -E 'error|Error' "$work/build.log" | head -n 20 >&2
	fail "the arm64 build failed: its output is in $logs/build.log"
fi
# Each ELF file built is arm64's; the test programs are among them.
elves=$(find "$root/src/pizzas/build/arm64" -type f \( -perm -u+x -o -name '*.so*' \) \
	! -path '*/CMakeFiles/*' -print | while read -r f; do
	head -c 4 "$f" | grep -q ELF || continue
	f=${f#"$root"}
	echo "$(chroot "$root" aarch64-linux-gnu-readelf -h "$f" | sed -n 's/^ *Machine: *//p'): $f"
done)
if printf '%s\n' "$elves" | grep -v '^AArch64: ' >&2; then
	fail "the arm64 build holds programs for another machine"
fi
for t in bouton_test window_test pizza_test builds_test parentheses_test; do
	printf '%s\n' "$elves" | grep -q "/$t\$" || fail "the arm64 build has no $t"
done
took "$(printf '%s\n' "$elves" | wc -l) arm64 programs and libraries built"
