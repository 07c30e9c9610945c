# Sourced by the benches that compare Brivet with ctags on copies of real
# trees: a temporary work directory removed on exit, the directories the
# scanners leave out (as ctags options too), and copying a tree into it.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
EXCLUDES=(__pycache__ .git node_modules .pytest_cache logs data .vscode .idea venv env dist build .next target vendor brivet)
CTAGS_EXCLUDES=()
for e in "${EXCLUDES[@]}"; do CTAGS_EXCLUDES+=("--exclude=$e"); done

copy_tree() {  # copy_tree <source> <name> [tar options...]: prints the copy's path
  local src=$1 name=$2
  shift 2
  mkdir -p "$WORK/$name"
  tar -C "$src" "$@" -cf - . | tar -C "$WORK/$name" -xf -
  echo "$WORK/$name"
}
