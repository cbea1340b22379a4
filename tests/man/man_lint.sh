#!/bin/sh
# Lints every manual page in a folder; any message fails the test.
# Usage: man_lint.sh <folder>
set -u
command -v mandoc >/dev/null || { echo "mandoc is not installed: pages not linted"; exit 77; }
status=0 count=0
for page in "$1"/*.[1-9]; do
	[ -f "$page" ] || continue
	count=$((count + 1))
	if ! out=$(mandoc -Tlint -Wwarning "$page" 2>&1) || [ -n "$out" ]; then
		echo "$page:"
		echo "$out"
		status=1
	fi
done
[ "$count" -gt 0 ] || { echo "no page in $1"; exit 1; }
exit "$status"
