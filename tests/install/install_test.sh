#!/bin/sh
# Installs a build into a fresh prefix and uses it as an outsider would.
# Usage: install_test.sh layout|cmake|pkgconfig|cc|deb|shared
# The build and its tools come from the environment: BUILD, SRC, TESTS (this
# folder), SUPPORT (the shared test helpers),
# CC, CXX, CFLAGS, CXXFLAGS, LDFLAGS, LIBDIR, BUILD_TYPE, WITH_GRAPH (0 or 1).
# "shared" rebuilds the project with shared libraries and runs every other
# mode on that build.
set -eu
mode=$1
work=$(mktemp -d)
prefix=$work/prefix
pid=
shared=0
cleanup() {
	if [ -n "$pid" ]; then
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	fi
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
	echo "$mode: $*" >&2
	exit 1
}

programs="bases reponse pizza1 pizza2 pizza3 pizza4 pizza5 parentheses pizza-timeline"
man_names="1/pizza1 1/pizza2 1/pizza3 1/pizza4 1/pizza5 1/parentheses 1/bases 1/reponse 1/pizza-timeline
	3/bouton 3/creerBouton 3/afficheBouton 3/detectClic"
graph_man_names="1/grille 3/bouton-graph 3/ChargerImage 3/SourisCliquee"

# What an install holds, relative to its prefix.
expected_files() {
	if [ "$shared" = 1 ]; then ext=so; else ext=a; fi
	for p in $programs; do echo "bin/$p"; done
	echo "$LIBDIR/libbouton.$ext"
	echo "include/bouton/bouton.h"
	for f in boutonConfig.cmake boutonConfigVersion.cmake boutonTargets.cmake; do
		echo "$LIBDIR/cmake/bouton/$f"
	done
	echo "$LIBDIR/pkgconfig/bouton.pc"
	for n in $man_names; do echo "share/man/man${n%%/*}/${n#*/}.${n%%/*}"; done
	for b in 0 1 2 3; do
		for e in 0 1; do echo "share/bouton/images/bouton$b-$e.png"; done
	done
	if [ "$WITH_GRAPH" = 1 ]; then
		echo "bin/grille"
		echo "$LIBDIR/libbouton-graph.$ext"
		echo "include/bouton/graph.h"
		echo "$LIBDIR/cmake/bouton/boutonGraphTargets.cmake"
		echo "$LIBDIR/pkgconfig/bouton-graph.pc"
		for n in $graph_man_names; do echo "share/man/man${n%%/*}/${n#*/}.${n%%/*}"; done
	fi
}

install_build() {
	rm -rf "$prefix"
	cmake --install "$BUILD" --prefix "$prefix" >/dev/null
}

# Runs a caller of the scripted double, which prints ok when all held.
run_caller() {
	out=$(LD_LIBRARY_PATH="$prefix/$LIBDIR" "$1") || fail "$1 failed: $out"
	[ "$out" = ok ] || fail "$1 printed: $out"
}

check_layout() {
	install_build
	for f in $(expected_files); do
		[ -e "$prefix/$f" ] || fail "not installed: $f"
	done
	[ "$("$prefix/bin/reponse")" = 1168 ] || fail "installed reponse does not print 1168"

	if command -v man >/dev/null; then
		names=$man_names
		[ "$WITH_GRAPH" = 1 ] && names="$names $graph_man_names"
		for n in $names; do
			page=$(MANPATH="$prefix/share/man" man -w "${n%%/*}" "${n#*/}") ||
				fail "man -w ${n%%/*} ${n#*/} finds nothing"
			case $page in
			"$prefix"/*) ;;
			*) fail "man -w ${n%%/*} ${n#*/} gives $page, outside the prefix" ;;
			esac
		done
	else
		echo "man is not installed: names of pages not checked"
	fi

	# Started in a folder without images/, grille goes to the installed ones.
	if [ "$WITH_GRAPH" = 1 ]; then
		mkdir "$work/empty"
		want=$(cd "$prefix/share/bouton" && pwd -P)
		(cd "$work/empty" && SDL_VIDEODRIVER=dummy exec "$prefix/bin/grille" >"$work/grille.out" 2>"$work/grille.err") &
		pid=$!
		tries=0
		while [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" != "$want" ]; do
			kill -0 "$pid" 2>/dev/null || fail "grille ended early: $(cat "$work/grille.err")"
			tries=$((tries + 1))
			[ "$tries" -lt 3000 ] || fail "grille never went to $want"
			sleep 0.01
		done
		kill "$pid"
		wait "$pid" || true
		pid=
	fi
}

check_cmake() {
	install_build
	cmake -S "$TESTS/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DGRAPH_DOUBLE_DIR="$SUPPORT" -DCALLER_DIR="$TESTS" -DWITH_GRAPH="$WITH_GRAPH" \
		-DGRILLE_SOURCE="$SRC/bouton/grille.cpp" \
		-DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
		-DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
		-DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >"$work/cmake.log" 2>&1 ||
		{ cat "$work/cmake.log"; fail "the outside project does not configure"; }
	cmake --build "$work/consumer" -j2 >"$work/build.log" 2>&1 ||
		{ cat "$work/build.log"; fail "the outside project does not build"; }
	run_caller "$work/consumer/caller_c"
	run_caller "$work/consumer/caller_cxx"
	if [ "$WITH_GRAPH" = 1 ]; then
		for w in window_c window_cxx; do
			[ -x "$work/consumer/$w" ] || fail "$w was not built"
		done
	fi
}

check_pkgconfig() {
	install_build
	PKG_CONFIG_PATH="$prefix/$LIBDIR/pkgconfig"
	export PKG_CONFIG_PATH
	# shellcheck disable=SC2046,SC2086 # flags are lists
	"$CC" $CFLAGS -std=c11 -pedantic -Wall -Wextra -Werror -I"$SUPPORT" \
		"$TESTS/bouton_caller.c" "$SUPPORT/graph_double.c" $(pkg-config --cflags --libs bouton) \
		$LDFLAGS -o "$work/caller" || fail "the caller does not build with pkg-config bouton"
	run_caller "$work/caller"
	if [ "$WITH_GRAPH" = 1 ]; then
		for static in "" --static; do
			# shellcheck disable=SC2046,SC2086
			"$CC" $CFLAGS -std=c89 -pedantic -Wall -Wextra -Werror "$TESTS/consumer/window.c" \
				$(pkg-config $static --cflags --libs bouton bouton-graph) $LDFLAGS -o "$work/window" ||
				fail "the window program does not build with pkg-config $static bouton bouton-graph"
		done
	fi
}

check_cc() {
	install_build
	inc=$prefix/include/bouton lib=$prefix/$LIBDIR
	# shellcheck disable=SC2086
	"$CC" $CFLAGS -std=c11 -pedantic -Wall -Wextra -Werror -I"$inc" -I"$SUPPORT" \
		"$TESTS/bouton_caller.c" "$SUPPORT/graph_double.c" -L"$lib" -lbouton $LDFLAGS -o "$work/caller" ||
		fail "the caller does not build with plain flags"
	run_caller "$work/caller"
	# The archives are position-independent: they can go into a shared object.
	if [ "$shared" = 0 ]; then
		archives=$lib/libbouton.a
		[ "$WITH_GRAPH" = 1 ] && archives="$archives $lib/libbouton-graph.a"
		# shellcheck disable=SC2086
		"$CC" $CFLAGS -shared -Wl,--whole-archive $archives -Wl,--no-whole-archive \
			-o "$work/libmine.so" || fail "the archives do not link into a shared object"
	fi
	if [ "$WITH_GRAPH" = 1 ]; then
		# shellcheck disable=SC2086
		"$CC" $CFLAGS -I"$inc" "$TESTS/consumer/window.c" -L"$lib" -lbouton -lbouton-graph \
			-lSDL2_image -lSDL2 -lstdc++ $LDFLAGS -o "$work/window" ||
			fail "the window program does not build with plain flags"
	fi
}

check_deb() {
	for tool in dpkg-deb dpkg-shlibdeps; do
		if ! command -v "$tool" >/dev/null; then
			echo "$tool is not installed: the Debian package is not checked"
			[ "$shared" = 1 ] && return 0
			exit 77
		fi
	done
	cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
		{ cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
	set -- "$work"/deb/*.deb
	if [ $# != 1 ] || [ ! -f "$1" ]; then
		fail "cpack made no single .deb: $*"
	fi
	deb=$1
	dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
	for f in $(expected_files); do
		grep -qx "./usr/$f" "$work/contents" || fail "not in the package: /usr/$f"
	done
	depends=$(dpkg-deb -f "$deb" Depends)
	needed=libc6
	[ "$WITH_GRAPH" = 1 ] && needed="$needed libsdl2-2.0-0 libsdl2-image-2.0-0"
	for p in $needed; do
		echo "$depends" | tr ',' '\n' | grep -q "^ *$p\( \|$\)" || fail "Depends lacks $p: $depends"
	done
	recommends=$(dpkg-deb -f "$deb" Recommends)
	for p in python3-matplotlib strace; do
		echo "$recommends" | tr ',' '\n' | grep -q "^ *$p\( \|$\)" || fail "Recommends lacks $p: $recommends"
	done
	for field in Maintainer Description; do
		[ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "the package has no $field"
	done
}

case $mode in
layout) check_layout ;;
cmake) check_cmake ;;
pkgconfig) check_pkgconfig ;;
cc) check_cc ;;
deb) check_deb ;;
shared)
	if ! { cmake -S "$SRC" -B "$work/build" -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF \
		-DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
		-DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
		-DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
		-DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" &&
		cmake --build "$work/build" -j2; } >"$work/shared.log" 2>&1; then
		cat "$work/shared.log"
		fail "the shared build failed"
	fi
	BUILD=$work/build shared=1
	for m in layout cmake pkgconfig cc deb; do
		mode="shared $m"
		"check_$m"
	done
	;;
*) fail "no such mode" ;;
esac
