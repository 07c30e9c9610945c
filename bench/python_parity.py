"""Parity of Brivet's Python syntax layer with a reference Python's ast.

Runs bench's python_records over the trees (the layer's records, one JSON
line per .py file), builds the same records from ast.parse by the layer's
rules, and compares them file by file and field by field.

The reference reads each file as bytes, so ast honours the coding cookie and
the byte order mark; Brivet reads UTF-8 and drops ill-formed bytes. Files
that are not plain UTF-8 are therefore reported in their own classes.

Usage: python_parity.py [--records BIN] [-j N] [--examples N] tree_or_file...
Exit status: 0 without differences, 1 with differences, 2 on failure.
"""

import argparse
import ast
import codecs
import io
import json
import multiprocessing
import os
import subprocess
import sys
import time
import tokenize
import warnings

FIELDS = ["read", "syntax_error", "definitions", "name", "lines", "args", "decorators",
          "branches", "methods", "docstring", "imports"]
DEFINITION_KINDS = {ast.FunctionDef: "function", ast.AsyncFunctionDef: "async_function", ast.ClassDef: "class"}
BLOCK_NODES = (ast.stmt, ast.excepthandler, ast.match_case)
NORMAL_ENCODINGS = ("ascii", "utf-8")


def encoding_class(data):
    """'ascii', 'utf-8', 'invalid utf-8', 'bad coding cookie' or 'declared <codec>'."""
    if data.isascii():
        try:
            tokenize.detect_encoding(io.BytesIO(data).readline)
            return "ascii"
        except SyntaxError:  # e.g. "coding: uft-8"
            return "bad coding cookie"
    try:
        data.decode("utf-8")
        valid = True
    except UnicodeDecodeError:
        valid = False
    try:
        codec, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
    except SyntaxError:  # a cookie naming no codec, or a first line that is not UTF-8
        return "bad coding cookie" if valid else "invalid utf-8"
    if codecs.lookup(codec).name == "utf-8" or codec == "utf-8-sig":
        return "utf-8" if valid else "invalid utf-8"
    return "declared " + codec


def branch_counts(node):
    c = dict.fromkeys(["if", "for", "async_for", "while", "try", "try_star", "except", "with", "bool_ops"], 0)
    for n in ast.walk(node):
        t = type(n)
        if t is ast.If:
            c["if"] += 1
        elif t is ast.For:
            c["for"] += 1
        elif t is ast.AsyncFor:
            c["async_for"] += 1
        elif t is ast.While:
            c["while"] += 1
        elif t is ast.Try:
            c["try"] += 1
        elif t.__name__ == "TryStar":
            c["try_star"] += 1
        elif t is ast.ExceptHandler:
            c["except"] += 1
        elif t is ast.With or t is ast.AsyncWith:
            c["with"] += 1
        elif t is ast.BoolOp:
            c["bool_ops"] += len(n.values) - 1
    return c


def docstring(node):
    """Value of the body's first statement when it is a str constant, uncleaned."""
    if not node.body:
        return None
    first = node.body[0]
    if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(first.value.value, str):
        # Lone surrogates (from "\udc80" escapes) cannot be UTF-8; Brivet's
        # JSON writes each ill-formed byte of them as U+FFFD.
        return first.value.value.encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    return None


def decorator(expr):
    if isinstance(expr, ast.Name):
        return ["name", expr.id]
    if isinstance(expr, ast.Attribute):
        return ["attribute", expr.attr]
    return ["other", ""]


def definition(node, level, parent):
    is_class = isinstance(node, ast.ClassDef)
    return {
        "kind": DEFINITION_KINDS[type(node)],
        "name": node.name,
        "line_start": node.lineno,
        "line_end": node.end_lineno,
        "level": level,
        "parent": parent,
        "docstring": docstring(node),
        "positional_args": [] if is_class else [a.arg for a in node.args.args],
        "decorators": [decorator(d) for d in node.decorator_list],
        "branches": branch_counts(node),
        "direct_methods": sum(type(s) is ast.FunctionDef for s in node.body),
    }


def records_of(tree):
    """Definitions (breadth-first by level, each level in source order) and imports.

    Level is the depth among statements, handlers and match cases: module
    statements are 1, and each statement, except handler or case holding a
    statement list adds 1 (an elif is an If in its predecessor's orelse)."""
    found = []  # (preorder index, level, definition)
    imports = []
    stack = [(s, 1, -1) for s in reversed(tree.body)]
    while stack:
        node, level, parent = stack.pop()
        if type(node) in DEFINITION_KINDS:
            found.append((len(found), level, definition(node, level, parent)))
            parent = len(found) - 1
        elif isinstance(node, ast.Import):
            imports.append({"from_import": False, "module": "", "relative_level": 0,
                            "names": [[a.name, a.asname or ""] for a in node.names], "line": node.lineno})
        elif isinstance(node, ast.ImportFrom):
            imports.append({"from_import": True, "module": node.module or "", "relative_level": node.level or 0,
                            "names": [[a.name, a.asname or ""] for a in node.names], "line": node.lineno})
        children = []
        for _, value in ast.iter_fields(node):
            if isinstance(value, list):
                children.extend(v for v in value if isinstance(v, BLOCK_NODES))
        stack.extend((c, level + 1, parent) for c in reversed(children))
    order = sorted(range(len(found)), key=lambda i: found[i][1])  # stable: source order within a level
    new_index = {old: new for new, old in enumerate(order)}
    definitions = []
    for old in order:
        d = found[old][2]
        if d["parent"] >= 0:
            d["parent"] = new_index[d["parent"]]
        definitions.append(d)
    return definitions, imports


def reference(path):
    with open(path, "rb") as f:
        data = f.read()
    enc = encoding_class(data)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree = ast.parse(data, path)
    except (SyntaxError, ValueError, RecursionError, MemoryError, OverflowError) as e:
        where = f" (line {e.lineno})" if isinstance(e, SyntaxError) and e.lineno else ""
        return {"syntax_error": True, "reason": f"{type(e).__name__}: {e.msg if isinstance(e, SyntaxError) else e}{where}"}, enc
    definitions, imports = records_of(tree)
    return {"syntax_error": False, "definitions": definitions, "imports": imports}, enc


def short(value, limit=160):
    text = json.dumps(value, ensure_ascii=False) if not isinstance(value, str) else repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


def compare(line):
    """One file: (path, encoding class, ref syntax error, brivet syntax error, definitions, diffs)."""
    mine = json.loads(line)
    path = mine["path"]
    diffs = []  # (field, where, reference value, brivet value)
    try:
        ref, enc = reference(path)
    except OSError as e:
        return path, "unreadable", None, None, 0, [("read", "", f"{e}", "read")]
    if "read_error" in mine or "parse_exception" in mine:
        what = mine.get("read_error") or "exception: " + mine.get("parse_exception", "")
        return path, enc, ref["syntax_error"], None, 0, [("read", "", "read", what)]
    if ref["syntax_error"] or mine["syntax_error"]:
        if ref["syntax_error"] != mine["syntax_error"]:
            diffs.append(("syntax_error", "", ref.get("reason") or "accepted",
                          "syntax error" if mine["syntax_error"] else "accepted"))
        return path, enc, ref["syntax_error"], mine["syntax_error"], 0, diffs
    rd, md = ref["definitions"], mine["definitions"]
    if len(rd) != len(md):
        key = lambda d: f"{d['kind']} {d['name']}:{d['line_start']}"
        rk, mk = [key(d) for d in rd], [key(d) for d in md]
        diffs.append(("definitions", f"{len(rd)} vs {len(md)}",
                      [k for k in rk if k not in mk][:5], [k for k in mk if k not in rk][:5]))
    else:
        checks = [("name", ("kind", "name", "level", "parent")), ("lines", ("line_start", "line_end")),
                  ("args", ("positional_args",)), ("decorators", ("decorators",)), ("branches", ("branches",)),
                  ("methods", ("direct_methods",)), ("docstring", ("docstring",))]
        seen = set()
        for r, m in zip(rd, md):
            for field, keys in checks:
                if field in seen:
                    continue
                rv, mv = [r[k] for k in keys], [m[k] for k in keys]
                if rv != mv:
                    seen.add(field)
                    if len(keys) == 1:
                        rv, mv = rv[0], mv[0]
                    diffs.append((field, f"{r['name']}:{r['line_start']}", rv, mv))
    ri, mi = ref["imports"], mine["imports"]
    if ri != mi:
        for i in range(max(len(ri), len(mi))):
            a = ri[i] if i < len(ri) else None
            b = mi[i] if i < len(mi) else None
            if a != b:
                diffs.append(("imports", f"line {(a or b)['line']}", a, b))
                break
    return path, enc, False, False, len(rd), diffs


def find_records_binary(given):
    if given:
        return given
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(root, "build", "bench", "python_records")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("paths", nargs="+", help="trees or .py files")
    ap.add_argument("--records", help="the python_records program (default build/bench/python_records)")
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--examples", type=int, default=5, help="examples shown per field and class")
    ap.add_argument("--dump", help="write every difference to this file as JSON lines")
    args = ap.parse_args()

    binary = find_records_binary(args.records)
    if not os.access(binary, os.X_OK):
        print(f"missing {binary}: build the python_records target first", file=sys.stderr)
        return 2
    started = time.monotonic()
    proc = subprocess.Popen([binary, "-j", str(args.jobs), *args.paths], stdout=subprocess.PIPE)

    files = 0
    definitions = 0
    ref_errors = brivet_errors = 0
    # class ("regular" or the encoding class) -> field -> [file count, examples]
    by_class = {}
    files_per_class = {}
    differing_files = 0
    reasons = {}  # class -> syntax error message of the reference alone -> files
    dump = open(args.dump, "w", encoding="utf-8") if args.dump else None
    with multiprocessing.Pool(args.jobs) as pool:
        for path, enc, ref_err, my_err, ndefs, diffs in pool.imap(compare, proc.stdout, chunksize=8):
            files += 1
            if files % 5000 == 0:
                print(f"{files} files, {time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
            definitions += ndefs
            ref_errors += bool(ref_err)
            brivet_errors += bool(my_err)
            cls = "regular" if enc in NORMAL_ENCODINGS else enc
            files_per_class[cls] = files_per_class.get(cls, 0) + 1
            if diffs:
                differing_files += 1
            for field, where, rv, mv in diffs:
                if dump:
                    dump.write(json.dumps({"path": path, "class": cls, "field": field, "where": where,
                                           "reference": rv, "brivet": mv}, ensure_ascii=False) + "\n")
                if field == "syntax_error":
                    reason = rv.split(" (line ")[0] if ref_err else "brivet alone refuses"
                    tally = reasons.setdefault(cls, {})
                    tally[reason] = tally.get(reason, 0) + 1
                slot = by_class.setdefault(cls, {}).setdefault(field, [0, []])
                slot[0] += 1
                if len(slot[1]) < args.examples:
                    slot[1].append((path, where, rv, mv))
    if dump:
        dump.close()
    if proc.wait() != 0:
        print(f"{binary} failed with status {proc.returncode}", file=sys.stderr)
        return 2

    print(f"reference: Python {sys.version.split()[0]} ast; brivet: {binary}")
    print(f"files compared: {files} ({', '.join(f'{c}: {n}' for c, n in sorted(files_per_class.items()))})")
    print(f"syntax errors: reference {ref_errors}, brivet {brivet_errors}; "
          f"definitions compared in files both accept: {definitions}")
    print(f"files with differences: {differing_files}")
    for cls in ["regular"] + sorted(c for c in by_class if c != "regular"):
        fields = by_class.get(cls, {})
        counts = ", ".join(f"{f} {fields[f][0]}" for f in FIELDS if f in fields) or "none"
        label = "regular files (ASCII or UTF-8)" if cls == "regular" else f"files of class '{cls}'"
        print(f"\n{label}: files with differences by field: {counts}")
        for f in FIELDS:
            if f not in fields:
                continue
            print(f"  {f} ({fields[f][0]} files):")
            if f == "syntax_error":
                for reason, n in sorted(reasons.get(cls, {}).items(), key=lambda kv: -kv[1]):
                    print(f"    {n:6d}  {short(reason, 120)}")
            for path, where, rv, mv in fields[f][1]:
                print(f"    {path}{' ' + where if where else ''}")
                print(f"      reference: {short(rv)}")
                print(f"      brivet:    {short(mv)}")
    print(f"\n{time.monotonic() - started:.1f} s")
    return 1 if differing_files else 0


if __name__ == "__main__":
    sys.exit(main())
