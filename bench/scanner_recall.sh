#!/usr/bin/env bash
# Symbol recall of the TypeScript and Go scanners against universal-ctags on
# real trees: a Go web framework (Debian's gin sources), the Go standard
# library (Debian's golang-src), a TypeScript router (tRPC's server package)
# and a large TypeScript library (RxJS), the last two from npm at pinned
# versions.
#
# Recall: of the classes, functions, methods, interfaces, structs and types
# ctags tags in a file Brivet indexed, how many have a Brivet record of that
# name in the same file (a record Type.method counts for method). Extra: the
# Brivet records with no ctags tag of any kind of that name in their file.
# Tags in files Brivet did not index at all are counted apart.
#
# Usage: bench/scanner_recall.sh [-v] [build dir]
#   -v  list every miss and every extra record
set -euo pipefail
cd "$(dirname "$0")/.."
VERBOSE=0
if [ "${1:-}" = "-v" ]; then VERBOSE=1; shift; fi
BUILD=${1:-build}
BENCH="$BUILD/bench/refresh_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH: build the refresh_bench target first" >&2; exit 1; }

GIN_PACKAGE=golang-github-gin-gonic-gin-dev
GIN_SRC=/usr/share/gocode/src/github.com/gin-gonic/gin
go_std_src() { ls -d /usr/share/go-*/src 2>/dev/null | sort -V | tail -1; }
TRPC=@trpc/server@10.45.2
RXJS=rxjs@7.8.1

apt_install() {
  local SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
need=()
command -v ctags >/dev/null || need+=(universal-ctags)
command -v jq >/dev/null || need+=(jq)
[ -d "$GIN_SRC" ] || need+=("$GIN_PACKAGE")
[ -n "$(go_std_src)" ] || need+=(golang-src)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  apt_install "${need[@]}"
fi
command -v npm >/dev/null || { echo "npm not found (scripts/bootstrap installs it)" >&2; exit 1; }

# shellcheck source=bench/tree_copies.sh
. bench/tree_copies.sh

npm_sources() {  # npm_sources <name> <package@version>: a copy of the package's src/ folder
  mkdir -p "$WORK/$1.pack"
  (cd "$WORK/$1.pack" && npm pack "$2" --silent >/dev/null 2>&1 && tar -xzf ./*.tgz)
  copy_tree "$WORK/$1.pack/package/src" "$1"
}

# measure <label> <tree> <ctags language> <ctags kinds counted>
measure() {
  local label=$1 tree=$2 lang=$3 kinds=$4
  "$BENCH" full "$tree" >/dev/null 2>&1
  (cd "$tree" && ctags -R --languages="$lang" --map-TypeScript=+.mts --map-TypeScript=+.cts \
    "${CTAGS_EXCLUDES[@]}" '--extras=-{anonymous}' --excmd=number --fields=+K -f "$WORK/tags" . 2>/dev/null)
  jq -r '.files[] | select(.language == "go" or .language == "typescript" or .language == "javascript")
         | .relative_path as $p | "F\t\($p)", (.symbols[] | "B\t\($p)\t\(.name)\t\(.type)\t\(.line_start)")' \
    "$tree/brivet/index.json" >"$WORK/brivet.tsv"
  grep -v '^!_' "$WORK/tags" | awk -F'\t' '{ l = $3; sub(/;".*/, "", l); print "C\t" $2 "\t" $1 "\t" $4 "\t" l }' \
    >"$WORK/ctags.tsv"
  cat "$WORK/brivet.tsv" "$WORK/ctags.tsv" | awk -F'\t' -v label="$label" -v kinds="$kinds" -v verbose="$VERBOSE" '
    BEGIN { n = split(kinds, k, ","); for (i = 1; i <= n; i++) counted[k[i]] = 1 }
    $1 == "F" { indexed[$2] = 1; next }
    $1 == "B" {
      base = $3; sub(/.*\./, "", base)
      have[$2 SUBSEP base] = 1
      nb++; bfile[nb] = $2; bname[nb] = $3; btype[nb] = $4; bline[nb] = $5; bbase[nb] = base
      next
    }
    $1 == "C" {
      tagged[$2 SUBSEP $3] = 1
      if (!($4 in counted)) next
      if (!($2 in indexed)) { unindexed++; unindexed_files[$2] = 1; next }
      total++; kind_total[$4]++
      if (($2 SUBSEP $3) in have) { found++; kind_found[$4]++ }
      else if (verbose) misses = misses sprintf("  miss  %s:%s %s %s\n", $2, $5, $4, $3)
    }
    END {
      for (i = 1; i <= nb; i++) {
        if ((bfile[i] SUBSEP bbase[i]) in tagged) continue
        extra++
        if (verbose) extras = extras sprintf("  extra %s:%s %s %s\n", bfile[i], bline[i], btype[i], bname[i])
      }
      per_kind = ""
      for (i = 1; i <= n; i++) {
        if (k[i] in kind_total) per_kind = per_kind sprintf(" %s %d/%d", k[i], kind_found[k[i]], kind_total[k[i]])
      }
      nu = 0; for (f in unindexed_files) nu++
      printf "%-22s recall %6.2f%% (%d/%d; by kind:%s) | %d of %d Brivet records untagged | %d tags in %d files not indexed\n",
        label, total ? 100 * found / total : 0, found, total, per_kind, extra, nb, unindexed, nu
      printf "%s%s", misses, extras
    }'
}

echo "ctags: $(ctags --version | head -1)"
measure "Go: gin" "$(copy_tree "$GIN_SRC" gin)" Go func,struct,interface,type,talias
measure "Go: standard library" "$(copy_tree "$(go_std_src)" go-std)" Go func,struct,interface,type,talias
measure "TypeScript: $TRPC" "$(npm_sources trpc "$TRPC")" TypeScript,JavaScript class,function,method,interface,alias
measure "TypeScript: $RXJS" "$(npm_sources rxjs "$RXJS")" TypeScript,JavaScript class,function,method,interface,alias
