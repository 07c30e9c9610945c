#!/usr/bin/env python3
"""Code retrieval and callers, measured the way CodeSearchNet measures search.

For a Python tree: every function or method with a docstring gives a question
(the docstring's first sentence); the tree is copied with every docstring
blanked (line numbers kept), so the answer has to be found from names, code
and comments. Brivet's /api/search on a server over the copy is scored by the
rank of the right file and of the right symbol (MRR@10), beside a BM25
baseline with code-aware tokenization (snake_case/camelCase split, computed
here on the same copy) and grep ranking files by hits.

Callers: for names that Python's ast sees called, the call sites ast finds
are the truth; Brivet's /api/references (calls) and `rg -w` are scored by
precision, recall and F1 over (file, line).

Queries are split in two halves by a hash of their id: "tune" and "report";
the report half is what the closing figures use.

Usage: retrieval_bench.py --brivet BUILD_DIR --tree DIR [--max-queries N] [--callers N]
"""
import argparse, ast, hashlib, json, math, os, random, re, shutil, socket, subprocess, sys, tempfile, time
import urllib.parse, urllib.request
from collections import Counter, defaultdict

STOP = set("""a about after all also am an and any are as at be been being but by can could did do does doing
done each else for from had has have having he her here him his how i if in into is it its just me more most my
no not of on once only or other our out over own please same she should so some such than that the their them
then there these they this those through to too under until up us very was we were what when where which while
who whom why will with would you your""".split())


def parts(identifier):
    out = []
    for piece in re.split(r"[^A-Za-z0-9]+", identifier):
        out += [p.lower() for p in re.findall(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+|[A-Z]+|\d+", piece)]
    return out


def stem(w):
    if len(w) <= 3:
        return w
    for suffix in ("ies", "sses", "es", "s"):
        if w.endswith(suffix) and not w.endswith("ss"):
            w = w[: -len(suffix)] + ("i" if suffix == "ies" else "ss" if suffix == "sses" else "")
            break
    for suffix in ("ing", "ed"):
        if w.endswith(suffix) and len(w) > len(suffix) + 3:
            w = w[: -len(suffix)]
            break
    return w


def tokens(text):
    out = []
    for ident in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text):
        ps = [p for p in parts(ident) if p not in STOP and not p.isdigit()]
        out += [stem(p) for p in ps]
        if len(ps) > 1:
            out.append("_".join(parts(ident)))
    return out


class BM25:
    def __init__(self, docs, k1=1.2, b=0.75):
        self.k1, self.b = k1, b
        self.tf = [Counter(d) for d in docs]
        self.len = [len(d) for d in docs]
        self.avg = sum(self.len) / max(1, len(docs))
        df = Counter()
        for t in self.tf:
            df.update(t.keys())
        n = len(docs)
        self.idf = {t: math.log(1 + (n - f + 0.5) / (f + 0.5)) for t, f in df.items()}
        self.postings = defaultdict(list)
        for i, t in enumerate(self.tf):
            for term in t:
                self.postings[term].append(i)

    def top(self, query, k=10):
        scores = defaultdict(float)
        for term in set(query):
            idf = self.idf.get(term)
            if idf is None:
                continue
            for i in self.postings[term]:
                f = self.tf[i][term]
                scores[i] += idf * f * (self.k1 + 1) / (f + self.k1 * (1 - self.b + self.b * self.len[i] / self.avg))
        return [i for i, _ in sorted(scores.items(), key=lambda x: -x[1])[:k]]


def first_sentence(doc):
    doc = doc.strip().split("\n\n")[0]
    m = re.search(r"\.(\s|$)", doc)
    sentence = doc[: m.start() + 1] if m else doc
    return " ".join(sentence.split())


def definitions(tree):
    """(qualified name, node) of every function, methods as Class.method."""
    out = []

    def walk(node, owner):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                out.append(((owner + "." if owner else "") + child.name, child))
                walk(child, None)
            elif isinstance(child, ast.ClassDef):
                out.append((child.name, child))
                walk(child, child.name)
            else:
                walk(child, owner)

    walk(tree, None)
    return out


def blank_docstrings(source, tree):
    lines = source.split("\n")
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Module)) and node.body:
            first = node.body[0]
            if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(first.value.value, str):
                for n in range(first.lineno - 1, first.end_lineno):
                    indent = lines[n][: len(lines[n]) - len(lines[n].lstrip())]
                    lines[n] = indent + ("''" if n == first.lineno - 1 else "")
    return "\n".join(lines)


def load_tree(root):
    files = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in (".git", "node_modules", "build", "venv", ".venv", "brivet")]
        for f in filenames:
            if not f.endswith(".py"):
                continue
            path = os.path.join(dirpath, f)
            if os.path.islink(path) or os.path.getsize(path) > 1048576:
                continue
            try:
                source = open(path, encoding="utf-8").read()
                files[os.path.relpath(path, root)] = (source, ast.parse(source))
            except Exception:
                continue
    return files


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def get(port, path, params):
    url = f"http://127.0.0.1:{port}{path}?" + urllib.parse.urlencode(params)
    with urllib.request.urlopen(url, timeout=120) as r:
        return json.loads(r.read())


def mrr(ranks):
    return sum(1.0 / r for r in ranks if r) / max(1, len(ranks))


def prf(found, truth):
    hit = len(found & truth)
    p = hit / len(found) if found else 0.0
    r = hit / len(truth) if truth else 0.0
    return p, r, (2 * p * r / (p + r) if p + r else 0.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--brivet", required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("--max-queries", type=int, default=400)
    ap.add_argument("--callers", type=int, default=60)
    ap.add_argument("--half", choices=["tune", "report", "all"], default="report")
    args = ap.parse_args()
    args.brivet = os.path.abspath(args.brivet)

    work = tempfile.mkdtemp(prefix="brivet-retrieval-")
    copy = os.path.join(work, "tree")
    files = load_tree(args.tree)
    queries = []
    symbols = []  # (file, qualified name) of every definition, for BM25's documents
    for rel, (source, tree) in files.items():
        blanked = blank_docstrings(source, tree)
        os.makedirs(os.path.dirname(os.path.join(copy, rel)), exist_ok=True)
        open(os.path.join(copy, rel), "w", encoding="utf-8").write(blanked)
        blines = blanked.split("\n")
        for name, node in definitions(tree):
            body = "\n".join(blines[node.lineno - 1 : node.end_lineno])
            symbols.append((rel, name, body))
            if isinstance(node, ast.ClassDef):
                continue
            doc = ast.get_docstring(node)
            if not doc:
                continue
            q = first_sentence(doc)
            if len(q.split()) < 4:
                continue
            half = "tune" if int(hashlib.sha1(f"{rel}:{name}".encode()).hexdigest(), 16) % 2 else "report"
            if args.half != "all" and half != args.half:
                continue
            queries.append((q, rel, name))
    random.Random(7).shuffle(queries)
    queries = queries[: args.max_queries]
    print(f"tree {args.tree}: {len(files)} files, {len(symbols)} definitions, {len(queries)} questions ({args.half})")

    # BM25 baselines over the blanked copy: symbols (name + body), files (whole text).
    sym_index = BM25([tokens(name.replace(".", " ") + " " + body) for _, name, body in symbols])
    file_names = sorted(files)
    file_index = BM25([tokens(rel + " " + open(os.path.join(copy, rel), encoding="utf-8").read()) for rel in file_names])

    port = free_port()
    env = dict(os.environ, BRIVET_PROJECT_ROOT=copy, HOME=work, OPENROUTER_BASE_URL="http://127.0.0.1:9")
    env.pop("OPENROUTER_API_KEY", None)
    server = subprocess.Popen([os.path.join(args.brivet, "run_api_server"), "--port", str(port)], cwd=copy, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1)
                break
            except Exception:
                time.sleep(0.2)
        t0 = time.time()
        get(port, "/api/search", {"q": "warm up", "limit": 1})
        print(f"first search (builds the index and the search index): {time.time() - t0:.1f} s")

        ranks = {k: [] for k in ("brivet_file", "brivet_symbol", "bm25_file", "bm25_symbol", "grep_file")}
        latencies = []
        for q, rel, name in queries:
            t0 = time.perf_counter()
            hits = get(port, "/api/search", {"q": q, "limit": 10})["results"]
            latencies.append(time.perf_counter() - t0)
            seen_files = []
            for h in hits:
                if h["path"] not in seen_files:
                    seen_files.append(h["path"])
            ranks["brivet_file"].append(seen_files.index(rel) + 1 if rel in seen_files else 0)
            sym = [i + 1 for i, h in enumerate(hits) if h["path"] == rel and h["symbol"] == name]
            ranks["brivet_symbol"].append(sym[0] if sym else 0)
            qt = tokens(q)
            top = [file_names[i] for i in file_index.top(qt)]
            ranks["bm25_file"].append(top.index(rel) + 1 if rel in top else 0)
            top = [symbols[i] for i in sym_index.top(qt)]
            hit = [i + 1 for i, s in enumerate(top) if s[0] == rel and s[1] == name]
            ranks["bm25_symbol"].append(hit[0] if hit else 0)
            words = [w for w in re.findall(r"[A-Za-z]{3,}", q) if w.lower() not in STOP]
            counts = Counter()
            for f in file_names:
                text = open(os.path.join(copy, f), encoding="utf-8").read().lower() if len(file_names) < 3000 else ""
                counts[f] = sum(text.count(w.lower()) for w in words)
            top = [f for f, c in counts.most_common(10) if c > 0]
            ranks["grep_file"].append(top.index(rel) + 1 if rel in top else 0)
        print("\nsearch (MRR@10)         file     symbol")
        print(f"  brivet /api/search  {mrr(ranks['brivet_file']):.3f}    {mrr(ranks['brivet_symbol']):.3f}")
        print(f"  BM25 (code tokens)  {mrr(ranks['bm25_file']):.3f}    {mrr(ranks['bm25_symbol']):.3f}")
        if len(file_names) < 3000:
            print(f"  grep, files by hits {mrr(ranks['grep_file']):.3f}")
        latencies.sort()
        if latencies:
            print(f"  /api/search latency: median {latencies[len(latencies) // 2] * 1000:.1f} ms, "
                  f"p90 {latencies[int(len(latencies) * 0.9)] * 1000:.1f} ms (HTTP included)")

        # Callers against ast's call sites.
        calls = defaultdict(set)
        for rel, (source, tree) in files.items():
            for node in ast.walk(tree):
                if isinstance(node, ast.Call):
                    f = node.func
                    name = f.id if isinstance(f, ast.Name) else f.attr if isinstance(f, ast.Attribute) else None
                    if name:
                        calls[name].add((rel, f.end_lineno if isinstance(f, ast.Attribute) else node.lineno))
        names = sorted(n for n, sites in calls.items() if 2 <= len(sites) <= 200 and len(n) > 3)
        random.Random(11).shuffle(names)
        names = names[: args.callers]
        totals = {"brivet": [0, 0, 0], "rg": [0, 0, 0]}
        for n in names:
            truth = calls[n]
            refs = get(port, "/api/references", {"symbol": n, "limit": 10000})
            found = set()
            for r in refs["references"]:
                if r["kind"] == "call":
                    found.add((r["path"], r["line"]))
            rg = subprocess.run(["rg", "-n", "-w", "--no-heading", "-t", "py", "--", n, "."], cwd=copy,
                                capture_output=True, text=True).stdout
            rg_found = set()
            for line in rg.splitlines():
                path, lineno, _ = line.split(":", 2)
                rg_found.add((os.path.normpath(path), int(lineno)))
            for key, f in (("brivet", found), ("rg", rg_found)):
                totals[key][0] += len(f & truth)
                totals[key][1] += len(f)
                totals[key][2] += len(truth)
        print(f"\ncallers of {len(names)} names (precision / recall / F1 over call sites)")
        for key, (hit, found, truth) in totals.items():
            p = hit / found if found else 0
            r = hit / truth if truth else 0
            print(f"  {key:6} {p:.2f} / {r:.2f} / {(2 * p * r / (p + r) if p + r else 0):.2f}")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
