#!/usr/bin/env bash
# Symbol recall of Brivet's index, per language, against universal-ctags on
# real trees. Brivet's own scanners (Python, JavaScript/TypeScript, Go)
# should find at least 97% of the definitions ctags tags; the languages
# Brivet indexes through ctags itself, all of them.
#
# Trees (Debian packages, installed when missing; npm packages at pinned
# versions): the Python 3.11 standard library; tRPC's server package and
# RxJS (TypeScript); Debian's gin sources and the Go standard library; the
# Rust standard library (rust-src); the JDK's java.base sources
# (openjdk-17-source's src.zip); parts of Boost's headers (C++); the
# OpenSSL headers (C); Ruby 3.1's standard library; PEAR's PHP under
# /usr/share/php. Kotlin and C# have no source package: set KOTLIN_SRC and
# CSHARP_SRC to a source tree, or to a git directory whose HEAD is taken,
# else their rows are left out.
#
# Recall: of the tags of the counted kinds ctags writes for a file Brivet
# indexed, how many have a Brivet record of that name in the same file (a
# qualified name, Type.method or ns::f, on either side counts for its last
# part). Extra:
# the Brivet records with no ctags tag of any kind of that name in their
# file. Tags in files Brivet did not index at all are counted apart.
#
# Usage: bench/scanner_recall.sh [-v] [-o rows] [build dir]
#   -v       list every miss and every extra record
#   -o rows  only these rows, comma-separated: python,typescript,go,rust,
#            java,cpp,c,ruby,php,kotlin,csharp
set -euo pipefail
cd "$(dirname "$0")/.."
VERBOSE=0
ONLY=""
while [ $# -gt 0 ]; do
  case $1 in
    -v) VERBOSE=1; shift ;;
    -o) ONLY=",$2,"; shift 2 ;;
    *) break ;;
  esac
done
BUILD=${1:-build}
BENCH="$BUILD/bench/refresh_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH: build the refresh_bench target first" >&2; exit 1; }
wanted() { [ -z "$ONLY" ] || [[ $ONLY == *",$1,"* ]]; }

GIN_PACKAGE=golang-github-gin-gonic-gin-dev
GIN_SRC=/usr/share/gocode/src/github.com/gin-gonic/gin
go_std_src() { ls -d /usr/share/go-*/src 2>/dev/null | sort -V | tail -1; }
rust_src() { ls -d /usr/src/rustc-*/library 2>/dev/null | sort -V | tail -1; }
JDK_SRC_ZIP=/usr/lib/jvm/openjdk-17/lib/src.zip
BOOST_PARTS=${BOOST_PARTS:-"asio json"}
PY_STD=/usr/lib/python3.11
RUBY_STD=/usr/lib/ruby/3.1.0
PHP_SRC=/usr/share/php
C_HEADERS=/usr/include/openssl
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
command -v unzip >/dev/null || need+=(unzip)
if wanted python; then [ -d "$PY_STD" ] || need+=(libpython3.11-stdlib); fi
if wanted go; then
  [ -d "$GIN_SRC" ] || need+=("$GIN_PACKAGE")
  [ -n "$(go_std_src)" ] || need+=(golang-src)
fi
if wanted rust; then [ -n "$(rust_src)" ] || need+=(rust-src); fi
if wanted java; then [ -f "$JDK_SRC_ZIP" ] || need+=(openjdk-17-source); fi
if wanted cpp; then [ -d /usr/include/boost/asio ] || need+=(libboost1.81-dev); fi
if wanted c; then [ -d "$C_HEADERS" ] || need+=(libssl-dev); fi
if wanted ruby; then [ -d "$RUBY_STD" ] || need+=(ruby3.1); fi
if wanted php; then [ -d "$PHP_SRC/PEAR" ] || need+=(php-pear); fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  apt_install "${need[@]}"
fi

# shellcheck source=bench/tree_copies.sh
. bench/tree_copies.sh

npm_sources() {  # npm_sources <name> <package@version>: a copy of the package's src/ folder
  command -v npm >/dev/null || { echo "npm not found (scripts/bootstrap installs it)" >&2; exit 1; }
  mkdir -p "$WORK/$1.pack"
  (cd "$WORK/$1.pack" && npm pack "$2" --silent >/dev/null 2>&1 && tar -xzf ./*.tgz)
  copy_tree "$WORK/$1.pack/package/src" "$1"
}

outside_tree() {  # outside_tree <dir or git dir> <name>: a copy of a tree, or of a git directory's HEAD
  if [ -d "$1/objects" ] && git --git-dir="$1" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    # A snapshot may lack its largest blobs: the files whose blob is there
    # are checked out through an index of our own.
    local dest="$WORK/$2"
    mkdir -p "$dest"
    git --git-dir="$1" ls-tree -r HEAD | awk -F'\t' '$1 ~ / blob / { split($1, m, " "); print m[3] "\t" $2 }' >"$WORK/$2.files"
    cut -f1 "$WORK/$2.files" | git --git-dir="$1" cat-file --batch-check 2>/dev/null |
      awk -F'\t' 'NR == FNR { if ($0 ~ / missing$/) { split($0, m, " "); gone[m[1]] = 1 } next }
                  !($1 in gone) { print $2 }' - "$WORK/$2.files" >"$WORK/$2.present"
    GIT_INDEX_FILE="$WORK/$2.index" git --git-dir="$1" read-tree HEAD
    GIT_INDEX_FILE="$WORK/$2.index" git --git-dir="$1" --work-tree="$dest" checkout-index -f --stdin <"$WORK/$2.present"
    echo "$dest"
  else
    copy_tree "$1" "$2"
  fi
}

ROWS="$WORK/rows.md"
DETAILS="$WORK/details.txt"
: >"$ROWS"
: >"$DETAILS"

# measure <language> <tree label> <tree> <ctags languages> <kinds counted> <Brivet languages>
measure() {
  local language=$1 label=$2 tree=$3 ctags_langs=$4 kinds=$5 brivet_langs=$6
  echo "indexing $label: $("$BENCH" full "$tree" 2>&1 | tail -1)" >&2
  (cd "$tree" && ctags -R --languages="$ctags_langs" --map-TypeScript=+.mts --map-TypeScript=+.cts \
    "${CTAGS_EXCLUDES[@]}" '--extras=-{anonymous}' --excmd=number --fields=+K -f "$WORK/tags" . 2>/dev/null)
  jq -r --arg langs "$brivet_langs" '($langs | split(",")) as $L
         | .files[] | select(.language as $l | $L | index($l))
         | .relative_path as $p | "F\t\($p)", (.symbols[] | "B\t\($p)\t\(.name)\t\(.type)\t\(.line_start)")' \
    "$tree/brivet/index.json" >"$WORK/brivet.tsv"
  grep -av '^!_' "$WORK/tags" | awk -F'\t' '{ l = $3; sub(/;".*/, "", l); f = $2; sub(/^\.\//, "", f)
                                          print "C\t" f "\t" $1 "\t" $4 "\t" l }' >"$WORK/ctags.tsv"
  cat "$WORK/brivet.tsv" "$WORK/ctags.tsv" | awk -F'\t' -v language="$language" -v label="$label" \
    -v kinds="$kinds" -v verbose="$VERBOSE" -v rows="$ROWS" -v details="$DETAILS" '
    BEGIN { n = split(kinds, k, ","); for (i = 1; i <= n; i++) counted[k[i]] = 1 }
    $1 == "F" { indexed[$2] = 1; next }
    $1 == "B" {
      base = $3; sub(/.*(\.|::)/, "", base)
      have[$2 SUBSEP base] = 1
      nb++; bfile[nb] = $2; bname[nb] = $3; btype[nb] = $4; bline[nb] = $5; bbase[nb] = base
      next
    }
    $1 == "C" {
      tagged[$2 SUBSEP $3] = 1
      tbase = $3; sub(/.*(\.|::)/, "", tbase); tagged[$2 SUBSEP tbase] = 1
      if (!($4 in counted)) next
      if (!($2 in indexed)) { unindexed++; unindexed_files[$2] = 1; next }
      total++; kind_total[$4]++
      cbase = $3; sub(/.*(\.|::)/, "", cbase)
      if (($2 SUBSEP $3) in have || ($2 SUBSEP cbase) in have) { found++; kind_found[$4]++ }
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
        if (k[i] in kind_total) per_kind = per_kind sprintf("%s%s %d/%d", per_kind == "" ? "" : ", ", k[i], kind_found[k[i]], kind_total[k[i]])
      }
      nu = 0; for (f in unindexed_files) nu++
      printf "| %s | %s | %d | %d | %.2f%% | %d of %d | %s | %d in %d files |\n", language, label, total, found,
        total ? 100 * found / total : 0, extra, nb, per_kind, unindexed, nu >> rows
      if (verbose) printf "%s (%s)\n%s%s", language, label, misses, extras >> details
    }'
}

echo "ctags: $(ctags --version | head -1)" >&2
if wanted python; then
  measure Python "Python 3.11 standard library" "$(copy_tree "$PY_STD" python-std --exclude=site-packages --exclude=dist-packages)" \
    Python class,function,member python
fi
if wanted typescript; then
  measure TypeScript "$TRPC" "$(npm_sources trpc "$TRPC")" TypeScript,JavaScript class,function,method,interface,alias \
    typescript,javascript
  measure TypeScript "$RXJS" "$(npm_sources rxjs "$RXJS")" TypeScript,JavaScript class,function,method,interface,alias \
    typescript,javascript
fi
if wanted go; then
  measure Go "gin (Debian)" "$(copy_tree "$GIN_SRC" gin)" Go func,struct,interface,type,talias go
  measure Go "Go standard library" "$(copy_tree "$(go_std_src)" go-std)" Go func,struct,interface,type,talias go
fi
if wanted rust; then
  measure Rust "Rust standard library ($(basename "$(dirname "$(rust_src)")"))" "$(copy_tree "$(rust_src)" rust-std)" Rust \
    function,method,struct,enum,interface,implementation,module,macro,typedef,field,enumerator,variable rust
fi
if wanted java; then
  mkdir -p "$WORK/jdk"
  unzip -q -o "$JDK_SRC_ZIP" 'java.base/*' -d "$WORK/jdk"
  measure Java "JDK 17 java.base" "$WORK/jdk" Java class,interface,enum,method,field,enumConstant,annotation java
fi
if wanted cpp; then
  parts=()
  for p in $BOOST_PARTS; do parts+=("./$p" "./$p.hpp"); done
  mkdir -p "$WORK/boost"
  tar -C /usr/include/boost -cf - "${parts[@]}" | tar -C "$WORK/boost" -xf -
  measure C++ "Boost 1.81 headers: $BOOST_PARTS" "$WORK/boost" C++ \
    class,struct,union,enum,enumerator,function,member,namespace,typedef,macro,variable cpp,c
fi
if wanted c; then
  measure C "OpenSSL headers" "$(copy_tree "$C_HEADERS" c-headers)" C,C++ \
    struct,union,enum,enumerator,function,member,typedef,macro,variable c,cpp
fi
if wanted ruby; then
  measure Ruby "Ruby 3.1 standard library" "$(copy_tree "$RUBY_STD" ruby-std)" Ruby \
    class,module,method,singletonMethod,constant,accessor,alias ruby
fi
if wanted php; then
  measure PHP "PEAR (/usr/share/php)" "$(copy_tree "$PHP_SRC" php)" PHP class,interface,trait,function,define,variable php
fi
if wanted kotlin && [ -n "${KOTLIN_SRC:-}" ]; then
  measure Kotlin "$(basename "$(dirname "$KOTLIN_SRC")")" "$(outside_tree "$KOTLIN_SRC" kotlin)" Kotlin \
    class,interface,object,method,typealias,constant,variable kotlin
fi
if wanted csharp && [ -n "${CSHARP_SRC:-}" ]; then
  measure "C#" "$(basename "$(dirname "$CSHARP_SRC")")" "$(outside_tree "$CSHARP_SRC" csharp)" "C#" \
    class,struct,interface,enum,enumerator,method,property,field,event,namespace,typedef csharp
fi

echo
echo "| language | tree | ctags tags | found | recall | extra records | by kind | tags in files not indexed |"
echo "| --- | --- | ---: | ---: | ---: | ---: | --- | ---: |"
cat "$ROWS"
if [ "$VERBOSE" = 1 ]; then
  echo
  cat "$DETAILS"
fi
