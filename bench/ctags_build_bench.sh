#!/usr/bin/env bash
# Times the multi-language index build of trees that Universal Ctags indexes
# for Brivet (the JDK's Java sources, the Rust standard library, and both
# together) against `ctags -R` on the same copy, with the peak memory of
# each (/usr/bin/time -v); then the refresh of one changed Rust file.
# Needs the Debian packages openjdk-17-source and rust-src (measurement only).
# Usage: bench/ctags_build_bench.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BENCH="$BUILD/bench/refresh_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH: build the refresh_bench target first" >&2; exit 1; }
command -v ctags >/dev/null || { echo "ctags not found (scripts/bootstrap installs universal-ctags)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found (Debian package time)" >&2; exit 1; }
JDK_ZIP=$(ls /usr/lib/jvm/openjdk-17/lib/src.zip /usr/lib/jvm/java-17-openjdk-*/lib/src.zip 2>/dev/null | head -1 || true)
RUST_SRC=/usr/lib/rustlib/src/rust/library
[ -n "$JDK_ZIP" ] || { echo "no JDK src.zip: apt-get install openjdk-17-source" >&2; exit 1; }
[ -d "$RUST_SRC" ] || { echo "no Rust sources: apt-get install rust-src" >&2; exit 1; }

# shellcheck source=bench/tree_copies.sh
. bench/tree_copies.sh

# timed <log> <command...>: runs it under /usr/bin/time -v, prints "seconds peak_MiB".
timed() {
  local log=$1
  shift
  /usr/bin/time -v "$@" >"$log.out" 2>"$log.time"
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
              /Maximum resident set size/ { kb = $2 }
              END { printf "%.2f %.0f", s, kb / 1024 }' "$log.time"
}

compare() {  # compare <label> <tree>
  local label=$1 tree=$2
  local files ctags brivet
  files=$(find "$tree" -type f | wc -l)
  ctags=$(timed "$WORK/ctags-$label" ctags -R "${CTAGS_EXCLUDES[@]}" -f "$WORK/tags-$label" "$tree")
  brivet=$(timed "$WORK/brivet-$label" "$BENCH" full "$tree")
  read -r cs cm <<<"$ctags"
  read -r bs bm <<<"$brivet"
  printf '%-8s %6s files | ctags -R %6.2f s, %5s MiB, %7s tags | brivet build %6.2f s (ratio %.2f), %5s MiB | %s\n' \
    "$label" "$files" "$cs" "$cm" "$(grep -vc '^!_' "$WORK/tags-$label")" "$bs" \
    "$(awk -v a="$bs" -v b="$cs" 'BEGIN { print a / b }')" "$bm" "$(sed -n 's/^full build [0-9.]* s //p' "$WORK/brivet-$label.out")"
}

mkdir -p "$WORK/jdk" "$WORK/mixed"
unzip -q "$JDK_ZIP" -d "$WORK/jdk"
RUST=$(copy_tree "$RUST_SRC" rust)
cp -a "$WORK/jdk" "$WORK/mixed/jdk"
cp -a "$RUST" "$WORK/mixed/rust"

echo "$(nproc) cores; exclusions as the scanners' for both tools"
compare rust "$RUST"
compare jdk "$WORK/jdk"
compare mixed "$WORK/mixed"

echo
echo "refresh of one changed Rust file in the mixed tree:"
"$BENCH" refresh "$WORK/mixed" .rs 2>/dev/null | sed 's/^/  /'
