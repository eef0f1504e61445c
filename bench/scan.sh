#!/usr/bin/env bash
# An unchanged rescan of a large folder against a bare walk of the same tree, side by side in
# one run: the folder service's scan (bench-scan) and `find DIR -printf '%s %T@ %C@\n'`, which
# reads the same three numbers of every entry. Prints each time, the ratio and the scanner's
# peak resident memory.
#
#   bench/scan.sh [BIN_DIR] [FILES]      (defaults: build/bin, 100000)
#
# Both walks run three times, alternately, after one unmeasured walk that warms the page cache;
# the fastest run of each counts.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-build/bin}
files=${2:-100000}
driver="$bin/bench-scan"
[ -x "$driver" ] || { echo "no $driver (build the bench-scan target first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cedar-bench-scan-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making a tree of $files files..."
"$driver" make "$work/tree" "$files"
echo "recording it..."
"$driver" record "$work/tree" "$work/config"

now() { date +%s.%N; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }
find "$work/tree" -printf '%s %T@ %C@\n' >/dev/null
"$driver" scan "$work/config" >/dev/null

best_find=""
best_scan=""
peak=0
for _ in 1 2 3; do
    start=$(now)
    find "$work/tree" -printf '%s %T@ %C@\n' >/dev/null
    t=$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')
    best_find=$(min "$t" "$best_find")

    read -r seconds rss changed < <("$driver" scan "$work/config")
    [ "$changed" = 0 ] || { echo "the unchanged tree was not unchanged: $changed files" >&2; exit 1; }
    best_scan=$(min "$seconds" "$best_scan")
    [ "$rss" -gt "$peak" ] && peak=$rss
done

printf 'find walk:        %.3f s\n' "$best_find"
printf 'scanner rescan:   %.3f s\n' "$best_scan"
printf 'ratio:            %.2f (goal <= 1.3)\n' "$(awk -v a="$best_scan" -v b="$best_find" 'BEGIN { print a / b }')"
printf 'scanner peak RSS: %d MiB (goal <= 64)\n' "$((peak / 1024))"
