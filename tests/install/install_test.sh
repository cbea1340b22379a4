#!/bin/sh
# Installs a build into a fresh prefix and uses it as an outsider would.
# Usage: install_test.sh layout|cmake|pkgconfig|cc|shared|subproject|path|source|debs|system
# The build and its tools come from the environment: BUILD, SRC, TESTS (this
# folder), SUPPORT (the shared test helpers),
# CC, CXX, CFLAGS, CXXFLAGS, LDFLAGS, LIBDIR, BUILD_TYPE, WITH_GRAPH and WERROR
# (0 or 1: warnings are errors in the rebuild as in the build), SHARED (0 or 1:
# the build has shared libraries), LIBARCH (the multiarch name, may be empty).
# "shared" rebuilds the project with shared libraries, in a library folder
# of another name, and runs every other mode on that build; then both kinds
# in one prefix, as Debian installs them. "subproject" adds the tree to an
# outside project as a subfolder. "debs" checks the Debian packages in the folder DEBS;
# "system" builds against those packages once installed in /usr (no BUILD).
set -eu
mode=$1
work=$(mktemp -d)
prefix=$work/prefix
pid=
shared=${SHARED:-0}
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

# The pizza builds, one a row of the settings table, read as
# pizza/CMakeLists.txt reads them: each is installed with its page.
pizzas=$(sed -n 's/^[[:space:]]*{[[:space:]]*"\([A-Za-z0-9_-]*\)",.*/\1/p' "$SRC/pizza/variantes.h")
[ -n "$pizzas" ] || fail "no build found in $SRC/pizza/variantes.h"
programs="bases reponse $pizzas parentheses pizza-timeline"
man_names="$(printf '1/%s ' $pizzas)1/parentheses 1/bases 1/reponse 1/pizza-timeline
	3/bouton 3/creerBouton 3/afficheBouton 3/detectClic"
graph_man_names="1/grille 3/bouton-graph 3/ChargerImage 3/SourisCliquee"

# What an install holds, relative to its prefix.
expected_files() {
	if [ "$shared" = 1 ]; then ext=so kind=Shared; else ext=a kind=Static; fi
	for p in $programs; do echo "bin/$p"; done
	echo "$LIBDIR/libbouton.$ext"
	echo "include/bouton/bouton.h"
	echo "include/bouton/graph.h"
	for f in boutonConfig.cmake boutonConfigVersion.cmake bouton${kind}Targets.cmake; do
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
		echo "$LIBDIR/cmake/bouton/boutonGraph${kind}Targets.cmake"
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

# An outside project built against the prefix: its name, the kind of
# library it asks for (static, shared or "" for either) and the type its
# targets must have.
build_consumer() {
	rm -rf "${work:?}/$1"
	cmake -S "$TESTS/$1" -B "$work/$1" -DCMAKE_PREFIX_PATH="$prefix" \
		-DBOUTON_KIND="$2" -DEXPECT_TYPE="$3" \
		-DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DGRAPH_DOUBLE_DIR="$SUPPORT" -DCALLER_DIR="$TESTS" \
		-DWITH_GRAPH="$WITH_GRAPH" -DGRILLE_SOURCE="$SRC/bouton/grille.cpp" \
		-DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
		-DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
		-DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >"$work/cmake.log" 2>&1 ||
		{ cat "$work/cmake.log"; fail "the outside project $1 does not configure"; }
	cmake --build "$work/$1" -j2 >"$work/build.log" 2>&1 ||
		{ cat "$work/build.log"; fail "the outside project $1 does not build"; }
}

# Two outside projects: one in C and C++, one in C alone.
check_cmake() {
	[ "$prefix" = /usr ] || install_build
	if [ "$shared" = 1 ]; then type=SHARED_LIBRARY; else type=STATIC_LIBRARY; fi
	for project in consumer consumer-c; do
		build_consumer "$project" "" "$type"
	done
	run_caller "$work/consumer/caller_c"
	run_caller "$work/consumer/caller_cxx"
	run_caller "$work/consumer-c/caller_c"
	if [ "$WITH_GRAPH" = 1 ]; then
		for w in consumer/window_c consumer/window_cxx consumer-c/window_c; do
			[ -x "$work/$w" ] || fail "$w was not built"
		done
	fi
	# What the package refuses: another major version, and both kinds at once.
	mkdir -p "$work/ask"
	printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(ask C)' \
		'find_package(bouton ${VERSION} CONFIG COMPONENTS ${KINDS})' \
		'if(bouton_FOUND)' 'message(STATUS "found")' 'else()' \
		'message(STATUS "refused: ${bouton_NOT_FOUND_MESSAGE}")' 'endif()' >"$work/ask/CMakeLists.txt"
	n=0
	for case in "1||found" "0.9||refused: " "2||refused: " \
		"1|static;shared|refused: bouton: components static and shared exclude each other"; do
		n=$((n + 1))
		version=${case%%|*} rest=${case#*|}
		kinds=${rest%%|*} want=${rest#*|}
		out=$(cmake -S "$work/ask" -B "$work/ask/$n" -DCMAKE_PREFIX_PATH="$prefix" \
			-DVERSION="$version" -DKINDS="$kinds" 2>&1) || fail "the asking project does not configure: $out"
		case $out in
		*"-- $want"*) ;;
		*) fail "find_package(bouton $version COMPONENTS $kinds) is not \"$want\": $out" ;;
		esac
	done
}

check_pkgconfig() {
	if ! command -v pkg-config >/dev/null; then
		echo "pkg-config is not installed: the pkg-config modules are not checked"
		case $mode in shared\ *) return 0 ;; esac
		exit 77
	fi
	[ "$prefix" = /usr ] || install_build
	PKG_CONFIG_PATH="$prefix/$LIBDIR/pkgconfig"
	export PKG_CONFIG_PATH
	# shellcheck disable=SC2046,SC2086 # flags are lists
	"$CC" $CFLAGS -std=c11 -pedantic -Wall -Wextra -Werror -I"$SUPPORT" \
		"$TESTS/bouton_caller.c" "$SUPPORT/graph_double.c" $(pkg-config --cflags --libs bouton) \
		$LDFLAGS -o "$work/caller" || fail "the caller does not build with pkg-config bouton"
	run_caller "$work/caller"
	# The folder the module names is the one that holds its library.
	if [ "$shared" = 1 ]; then ext=so; else ext=a; fi
	libdir=$(pkg-config --variable=libdir bouton)
	[ -e "$libdir/libbouton.$ext" ] || fail "pkg-config bouton's libdir $libdir lacks libbouton.$ext"
	if [ "$WITH_GRAPH" = 1 ]; then
		libdir=$(pkg-config --variable=libdir bouton-graph)
		[ -e "$libdir/libbouton-graph.$ext" ] ||
			fail "pkg-config bouton-graph's libdir $libdir lacks libbouton-graph.$ext"
		for static in "" --static; do
			# shellcheck disable=SC2046,SC2086
			"$CC" $CFLAGS -std=c89 -pedantic -Wall -Wextra -Werror "$TESTS/consumer/window.c" \
				$(pkg-config $static --cflags --libs bouton bouton-graph) $LDFLAGS -o "$work/window" ||
				fail "the window program does not build with pkg-config $static bouton bouton-graph"
		done
		# And a C++ one.
		# shellcheck disable=SC2046,SC2086
		"$CXX" $CXXFLAGS -std=c++17 -Wall -Wextra -Werror "$SRC/bouton/grille.cpp" \
			$(pkg-config --cflags --libs bouton bouton-graph) $LDFLAGS -o "$work/grille" ||
			fail "grille does not build with pkg-config bouton bouton-graph"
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
			-lSDL2_image -lSDL2 -ldecor-0 -lwayland-cursor -lwayland-client -lxkbcommon \
			-lstdc++ $LDFLAGS -o "$work/window" ||
			fail "the window program does not build with plain flags"
	fi
}

# Archives and shared libraries in one prefix, as Debian installs them: a
# CMake project gets the shared libraries unless it asks for the archives.
check_kinds() {
	build_consumer consumer-c "" SHARED_LIBRARY
	build_consumer consumer-c shared SHARED_LIBRARY
	build_consumer consumer-c static STATIC_LIBRARY
	# The archive is in the program: no libbouton is loaded at run time.
	if readelf -d "$work/consumer-c/caller_c" | grep 'NEEDED.*libbouton'; then
		fail "the program built on the archives needs a shared libbouton"
	fi
	run_caller "$work/consumer-c/caller_c"
}

# The tree as a subfolder of an outside project: the same target names as
# the package gives, and nothing of the tree's own tests and package files.
check_subproject() {
	# shellcheck disable=SC2086
	if ! { cmake -S "$TESTS/subproject" -B "$work/subproject" -DPIZZAS_SOURCE="$SRC" \
		-DGRAPH_DOUBLE_DIR="$SUPPORT" -DCALLER_DIR="$TESTS" -DWITH_GRAPH="$WITH_GRAPH" \
		-DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
		-DCMAKE_COMPILE_WARNING_AS_ERROR="$WERROR" -DCMAKE_C_COMPILER="$CC" \
		-DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
		-DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" &&
		cmake --build "$work/subproject" -j2; } >"$work/subproject.log" 2>&1; then
		cat "$work/subproject.log"
		fail "the outside project with the tree in it does not build"
	fi
	run_caller "$work/subproject/caller_c"
	[ ! -e "$work/subproject/pizzas/tests" ] || fail "the tree's tests came into the outside project"
	cmake --install "$work/subproject" --prefix "$prefix" >/dev/null
	found=$(find "$prefix" -name '*.pc' -o -name 'bouton*.cmake')
	[ -z "$found" ] || fail "the outside project installs the tree's package files: $found"

	# Given no build type, the outside project keeps none: the tree's own
	# default is for a build of the tree alone.
	cmake -S "$TESTS/subproject" -B "$work/untyped" -DPIZZAS_SOURCE="$SRC" \
		-DGRAPH_DOUBLE_DIR="$SUPPORT" -DCALLER_DIR="$TESTS" -DWITH_GRAPH="$WITH_GRAPH" \
		-DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >"$work/untyped.log" 2>&1 ||
		{ cat "$work/untyped.log"; fail "the outside project without a build type does not configure"; }
	type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$work/untyped/CMakeCache.txt")
	[ -z "$type" ] || fail "the tree gave the outside project the build type $type"
}

# The build tree's programs on PATH, as docs/timeline.md puts them: CMake
# then searches the build folder as a prefix, where no package may be
# found, since its files are the ones made to be installed elsewhere.
check_path() {
	mkdir "$work/path"
	# shellcheck disable=SC2016 # CMake's variable, not the shell's
	printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(path NONE)' \
		'find_package(bouton CONFIG QUIET)' 'message(STATUS "bouton_DIR is ${bouton_DIR}")' \
		>"$work/path/CMakeLists.txt"
	out=$(env -u CMAKE_PREFIX_PATH -u bouton_DIR -u bouton_ROOT PATH="$BUILD/bin:$PATH" \
		cmake -S "$work/path" -B "$work/path/build" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
		-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF 2>&1) || fail "the project does not configure: $out"
	case $out in
	*"bouton_DIR is bouton_DIR-NOTFOUND"*) ;;
	*) fail "with $BUILD/bin on PATH, find_package(bouton) finds: $(echo "$out" | grep bouton_DIR)" ;;
	esac
}

# The source package of a tree with build folders in it, as the quick
# start and dpkg-buildpackage leave them: none of their files goes in.
check_source() {
	command -v dpkg-source >/dev/null || { echo "dpkg-source is not installed: not checked"; exit 77; }
	tree=$work/pizzas
	mkdir "$tree" "$work/out"
	tar -C "$SRC" --anchored --exclude=./build --exclude='./obj-*' --exclude=./.git -cf - . |
		tar -C "$tree" -xf -
	for f in build/release/bin/pizza1 obj-shared/CMakeCache.txt .git/HEAD; do
		mkdir -p "$tree/${f%/*}"
		echo planted >"$tree/$f"
	done
	(cd "$work/out" && dpkg-source -b "$tree") >"$work/source.log" 2>&1 ||
		{ cat "$work/source.log"; fail "dpkg-source -b fails"; }
	tar -tf "$work"/out/*.tar.* >"$work/listed" || fail "the source package cannot be listed"
	if grep -E '^[^/]+/(build/.|obj-|\.git/)' "$work/listed"; then
		fail "the source package holds the build folders"
	fi
	grep -qx 'pizzas/debian/tests/build' "$work/listed" || fail "the source package lacks debian/tests/build"
}

# A build of the tree with tests off: its folder, ON or OFF for shared
# libraries, its library folder.
rebuild() {
	if ! { cmake -S "$SRC" -B "$1" -DBUILD_SHARED_LIBS="$2" -DBUILD_TESTING=OFF \
		-DCMAKE_COMPILE_WARNING_AS_ERROR="$WERROR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
		-DCMAKE_INSTALL_LIBDIR="$3" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
		-DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
		-DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" &&
		cmake --build "$1" -j2; } >"$work/rebuild.log" 2>&1; then
		cat "$work/rebuild.log"
		fail "the rebuild in $1 failed"
	fi
}

# Which of the four packages holds an installed file.
package_of() {
	case $1 in
	bin/pizza-timeline | share/man/man1/pizza-timeline.1* | share/pizza-timeline/*) echo pizza-timeline ;;
	bin/* | share/man/man1/* | share/bouton/*) echo pizzas ;;
	*.so.*) echo libbouton1 ;;
	*) echo libbouton-dev ;;
	esac
}

# The Debian packages in DEBS: each file in its package, man pages
# compressed and their links to the compressed names, the Depends between
# them.
check_debs() {
	version=$(dpkg-parsechangelog -l "$SRC/debian/changelog" -S Version)
	arch=$(dpkg --print-architecture)
	deb_of() {
		if [ "$1" = pizza-timeline ]; then
			echo "$DEBS/${1}_${version}_all.deb"
		else
			echo "$DEBS/${1}_${version}_$arch.deb"
		fi
	}
	for p in pizzas libbouton1 libbouton-dev pizza-timeline; do
		deb=$(deb_of "$p")
		[ -f "$deb" ] || fail "no package $deb"
		dpkg-deb -c "$deb" | awk '{ print $6 $7 $8 }' >"$work/$p"
	done
	shared=1
	files=$(expected_files)
	shared=0
	files="$files
$(expected_files | grep -e '\.a$' -e 'StaticTargets\.cmake$')
$LIBDIR/libbouton.so.1"
	[ "$WITH_GRAPH" = 1 ] && files="$files $LIBDIR/libbouton-graph.so.1"
	for f in $files; do
		case $f in
		share/man/*) f=$f.gz ;;
		esac
		p=$(package_of "$f")
		grep -q "^\./usr/$f\(->\|\$\)" "$work/$p" || fail "not in $p: /usr/$f"
	done
	for p in pizzas pizza-timeline libbouton-dev; do
		if grep '^\./usr/share/man/.*[^z]$' "$work/$p" | grep -v '/$'; then
			fail "uncompressed pages in $p"
		fi
		if grep '^\./usr/share/man/.*->' "$work/$p" | grep -v '\.gz->.*\.gz$'; then
			fail "links in $p that do not name a compressed page"
		fi
	done
	depends() {
		dpkg-deb -f "$(deb_of "$1")" "$2" | tr ',' '\n' | sed 's/^ *//'
	}
	needs() {
		depends "$1" "$2" | grep -qx "$3" || fail "$1's $2 lacks $3: $(depends "$1" "$2" | paste -sd,)"
	}
	needs libbouton-dev Depends "libbouton1 (= $version)"
	# The buttons' images, which bouton(3) sends its readers to.
	needs libbouton-dev Suggests pizzas
	# The tool cannot run without them.
	for p in python3:any python3-matplotlib strace; do needs pizza-timeline Depends "$p"; done
	if [ "$WITH_GRAPH" = 1 ]; then
		for p in libsdl2-dev libsdl2-image-dev; do needs libbouton-dev Depends "$p"; done
		depends pizzas Depends | grep -q '^libbouton1 ' || fail "grille's package does not need libbouton1"
		depends libbouton1 Depends | grep -q '^libsdl2-2.0-0 ' || fail "libbouton1 does not need SDL2"
	fi
}

case $mode in
layout) check_layout ;;
cmake) check_cmake ;;
pkgconfig) check_pkgconfig ;;
cc) check_cc ;;
debs) check_debs ;;
system)
	# What the packages installed, used as the packaging dependencies give it.
	prefix=/usr shared=1
	check_cmake
	check_pkgconfig
	check_kinds
	;;
subproject) check_subproject ;;
path) check_path ;;
source) check_source ;;
shared)
	# A build of shared libraries is checked as it is; a static one is
	# rebuilt, into a library folder not named lib, as Debian's.
	if [ "$shared" = 0 ]; then
		if [ -n "${LIBARCH:-}" ]; then LIBDIR=lib/$LIBARCH; else LIBDIR=lib64; fi
		rebuild "$work/build" ON "$LIBDIR"
		BUILD=$work/build shared=1
	fi
	for m in layout cmake pkgconfig cc; do
		mode="shared $m"
		"check_$m"
	done
	mode="shared kinds"
	rebuild "$work/static" OFF "$LIBDIR"
	rm -rf "$prefix"
	cmake --install "$work/static" --prefix "$prefix" >/dev/null
	cmake --install "$BUILD" --prefix "$prefix" >/dev/null
	check_kinds
	;;
*) fail "no such mode" ;;
esac
