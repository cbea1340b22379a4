#!/bin/sh
# Installs the build into a fresh prefix, checks what lands there, then
# builds a C program against the installed module as a user would.
# Usage: install_test.sh <build dir> <C compiler> <C flags> <double archive> <double dir> <caller.c>
set -eu
build=$1 cc=$2 cflags=$3 double=$4 double_dir=$5 caller=$6
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for p in bases reponse pizza1 pizza2 pizza3 pizza4 pizza5 parentheses; do
	test -x "$prefix/bin/$p" || { echo "missing bin/$p"; exit 1; }
done
test -f "$prefix/lib/libbouton.a" || { echo "missing lib/libbouton.a"; exit 1; }
test -f "$prefix/include/bouton.h" || { echo "missing include/bouton.h"; exit 1; }
test "$("$prefix/bin/reponse")" = 1168

# shellcheck disable=SC2086 # the flags are a list
"$cc" $cflags -std=c11 -pedantic -Wall -Wextra -Werror -I"$prefix/include" -I"$double_dir" \
	"$caller" "$prefix/lib/libbouton.a" "$double" -o "$prefix/caller"
"$prefix/caller"
