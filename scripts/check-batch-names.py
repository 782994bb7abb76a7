#!/usr/bin/python3
"""Checks the rule that batched compilation (CMAKE_UNITY_BUILD) relies on: a name
private to a source file (in an anonymous namespace, `static`, or a `const` or
`constexpr` variable at namespace scope) is unique within its target and
namespace, whatever batch the file falls into. It also refuses a `using namespace`
at namespace scope, which would reach every later file of the batch; the
standard literal namespaces (std::chrono_literals and the like) bring only
literal operators and are allowed.

  scripts/check-batch-names.py            check the whole tree; exit 1 on a finding
  scripts/check-batch-names.py FILE...    list the file-private names of the files

A target is what the build compiles in batches: a module of the engine or of
the application (a folder declared with quenlo_module in engine/CMakeLists.txt
or vantrel_module in src/CMakeLists.txt; cmake/modules.cmake), the rest of the
application (vantrel_app, which src/CMakeLists.txt keeps empty), and the unit
and integration test programs of each (fuzz targets and benchmarks are
programs of one file each).
"""
import os
import re
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<raw>R"(?P<delim>[^(\s]*)\((?:.|\n)*?\)(?P=delim)")
  | (?P<string>(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|[uUL])?'(?:\\.|[^'\\\n])+')
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<punct>::|->|[^\s\w])
""", re.VERBOSE | re.DOTALL | re.MULTILINE)


def tokens(text):
    out = []
    line, seen = 1, 0
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("ws", "comment", "pp"):
            continue
        line += text.count("\n", seen, m.start())
        seen = m.start()
        if kind in ("raw", "string", "char", "number"):
            out.append(("lit", m.group(), line))
        else:
            out.append((kind if kind == "ident" else "punct", m.group(), line))
    return out


def skip_balanced(toks, i, open_, close):
    """toks[i] is `open_`: returns the index after its matching `close`."""
    depth = 0
    while i < len(toks):
        if toks[i][1] == open_:
            depth += 1
        elif toks[i][1] == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def skip_angles(toks, i):
    """toks[i] is `<` of a template parameter list: returns the index after its `>`."""
    depth = 0
    while i < len(toks):
        t = toks[i][1]
        if t in ("(", "{", "["):
            i = skip_balanced(toks, i, t, {"(": ")", "{": "}", "[": "]"}[t])
            continue
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        elif t == ">>":
            depth -= 2
            if depth <= 0:
                return i + 1
        i += 1
    return i


TYPE_KEYS = {"struct", "class", "union", "enum"}
SKIP_WORDS = {"inline", "constexpr", "consteval", "constinit", "const", "volatile", "static", "extern",
              "thread_local", "typename", "unsigned", "signed", "mutable", "explicit", "virtual", "friend",
              "noexcept", "auto", "decltype", "typedef"}


def declared_name(stmt):
    """The name a namespace-scope declaration (its tokens up to `;` or its body)
    introduces, with its kind, or None."""
    words = [t[1] for t in stmt]
    if not words:
        return None
    i = 0
    while i < len(words) and words[i] == "template":
        i += 1
        if i < len(words) and words[i] == "<":
            i = skip_angles(stmt, i)
    rest = words[i:]
    if not rest:
        return None
    if rest[0] == "using":
        if len(rest) > 2 and rest[2] == "=":
            return rest[1], "alias of " + " ".join(rest[3:]).rstrip(" ;")
        return None
    if rest[0] in ("static_assert", "extern", "namespace", "friend", "typedef", "concept", "[", "asm"):
        if rest[0] == "concept" and len(rest) > 1:
            return rest[1], "concept"
        return None
    if rest[0] in TYPE_KEYS:
        j = 1
        if j < len(rest) and rest[j] in ("class", "struct"):
            j += 1
        while j < len(rest) and rest[j] in ("alignas", "[", "final"):
            j += 1
        if j < len(rest) and re.match(r"[A-Za-z_]\w*$", rest[j]) and j + 1 < len(rest) \
                and rest[j + 1] in ("{", ":", "final"):
            return rest[j], "type"
        if j + 1 >= len(rest) or rest[j + 1] == ";":
            return None  # a forward declaration
    # A function or a variable: the last plain identifier before the first `(`,
    # `=`, `{`, `[` or `;` outside template arguments, unless qualified (A::f).
    j = i
    last = None
    while j < len(stmt):
        t = stmt[j][1]
        if t == "<" and last is not None:
            j = skip_angles(stmt, j)
            continue
        if t in ("(", "=", "{", "[", ";", ":"):
            break
        if t == "operator":
            return None
        if stmt[j][0] == "ident" and t not in SKIP_WORDS:
            last = (t, j)
        j += 1
    if last is None:
        return None
    name, at = last
    if at > 0 and stmt[at - 1][1] in ("::", "~"):
        return None
    if j < len(stmt) and stmt[j][1] == "(":
        if re.match(r"[A-Z][A-Z0-9_]*$", name):
            return None  # a macro's use, such as a test's
        return name, "function"
    return name, "variable"


def private_names(path):
    """(namespace, name, kind, line) of each file-private name of a source file,
    and the lines of each `using namespace` at namespace scope that is not allowed."""
    with open(path, encoding="utf-8", errors="replace") as f:
        toks = tokens(f.read())
    found = []
    usings = []
    scopes = []  # (kind, names): kind "ns" or "anon" or "block"
    i = 0
    stmt = []

    def at_namespace_scope():
        return all(k in ("ns", "anon", "extern") for k, _ in scopes)

    def namespace_key():
        return "::".join(n for k, n in scopes if k == "ns" and n) or "(global)"

    def in_anon():
        return any(k == "anon" for k, _ in scopes)

    while i < len(toks):
        kind, t, line = toks[i]
        if not at_namespace_scope():
            if t == "{":
                scopes.append(("block", ""))
            elif t == "}":
                scopes.pop()
            i += 1
            continue
        if t == "namespace" and not stmt:
            j = i + 1
            name = []
            while j < len(toks) and toks[j][1] not in ("{", "=", ";"):
                if toks[j][1] not in ("inline",):
                    name.append(toks[j][1])
                j += 1
            if j < len(toks) and toks[j][1] == "{":
                qualified = "".join(name)
                scopes.append(("ns", qualified) if qualified else ("anon", ""))
                i = j + 1
                continue
            while j < len(toks) and toks[j][1] != ";":
                j += 1
            i = j + 1
            continue
        if t == "extern" and i + 1 < len(toks) and toks[i + 1][0] == "lit" and i + 2 < len(toks) \
                and toks[i + 2][1] == "{" and not stmt:
            scopes.append(("extern", ""))
            i += 3
            continue
        if t == "}":
            scopes.pop()
            i += 1
            stmt = []
            continue
        if t == "using" and not stmt and i + 1 < len(toks) and toks[i + 1][1] == "namespace":
            j = i + 2
            target = []
            while j < len(toks) and toks[j][1] != ";":
                target.append(toks[j][1])
                j += 1
            target = "".join(target)
            if scopes and not re.search(r"(^|::)\w*literals$", target):
                usings.append((line, target))
            i = j + 1
            continue
        if t in ("(", "["):
            close = {"(": ")", "[": "]"}[t]
            j = skip_balanced(toks, i, t, close)
            stmt.extend(toks[i:j])
            i = j
            continue
        if t == "{" or t == ";":
            decl = declared_name(stmt + [toks[i]])
            words = [s[1] for s in stmt]
            ends_body = t == "{"
            if t == "{":
                # A body: a function's, a type's, or a brace initialiser.
                j = skip_balanced(toks, i, "{", "}")
                i = j
                # `= {...};` or `x{...};` runs on to its `;`
                while i < len(toks) and toks[i][1] not in (";",) and decl and decl[1] == "variable":
                    i += 1
                if decl and decl[1] in ("type",) and i < len(toks) and toks[i][1] == ";":
                    i += 1
            else:
                i += 1
            if decl:
                name, what = decl
                private = in_anon() or "static" in words
                if what == "variable" and ("constexpr" in words or "const" in words) \
                        and "extern" not in words and "inline" not in words:
                    private = True
                if what == "function" and not ends_body:
                    private = False  # a declaration; its definition counts
                if what == "variable" and words and "(" in words and not ends_body and "=" not in words:
                    pass
                if private:
                    found.append((namespace_key(), name, what, stmt[0][2] if stmt else line))
            stmt = []
            continue
        stmt.append(toks[i])
        i += 1
    return found, usings


def module_dirs(tree, function):
    """The module folders declared in TREE/CMakeLists.txt, innermost first."""
    dirs = []
    with open(os.path.join(ROOT, tree, "CMakeLists.txt")) as f:
        for line in f:
            m = re.match(function + r"\(\s*\w+\s+(\S+)", line)
            if m:
                dirs.append(m.group(1).rstrip(")"))
    return sorted(dirs, key=len, reverse=True)


def target_of(rel, modules):
    """The batched target a source file (relative to the root) compiles into, or None."""
    name = os.path.basename(rel)
    if name.endswith("_fuzz.cpp") or not name.endswith(".cpp"):
        return None
    for root, prefix in (("engine/src/", "quenlo"), ("src/", "vantrel")):
        if not rel.startswith(root):
            continue
        inner = rel[len(root):]
        if name.endswith("_test.cpp"):
            return prefix + "_tests"
        if name.endswith("_itest.cpp"):
            return prefix + "_itests"
        for d in modules[prefix]:
            if inner.startswith(d + "/"):
                return prefix + "_" + d.replace("/", "_")
        return "quenlo" if prefix == "quenlo" else "vantrel_app"
    return None


def main(argv):
    if argv:
        for path in argv:
            names, usings = private_names(path)
            for ns, name, what, line in names:
                print(f"{path}:{line}: {ns}::{name} ({what})")
            for line, target in usings:
                print(f"{path}:{line}: using namespace {target}")
        return 0
    modules = {"quenlo": module_dirs("engine", "quenlo_module"), "vantrel": module_dirs("src", "vantrel_module")}
    by_key = defaultdict(list)
    problems = []
    for top in ("engine/src", "src"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for f in sorted(files):
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, ROOT)
                target = target_of(rel, modules)
                if target is None:
                    continue
                names, usings = private_names(path)
                for line, ns in usings:
                    problems.append(f"{rel}:{line}: `using namespace {ns}` at namespace scope reaches "
                                    "the files batched after it: put it in the function that needs it")
                for ns, name, what, line in names:
                    by_key[(target, ns, name)].append((rel, line, what))
    for (target, ns, name), places in sorted(by_key.items()):
        files = sorted({p[0] for p in places})
        kinds = {p[2] for p in places}
        if len(kinds) == 1 and next(iter(kinds)).startswith("alias of "):
            continue  # the same alias declared again is the same name
        if name == "PrintTo":
            continue  # GoogleTest's printer hook: one overload per printed type
        if len(files) > 1:
            where = ", ".join(f"{rel}:{line}" for rel, line, _ in sorted(places))
            problems.append(f"{target}: {ns}::{name} is private to more than one file: {where}")
    for p in problems:
        print(p)
    if problems:
        print(f"check-batch-names: {len(problems)} finding(s): names private to a file must be unique "
              "in their target and namespace, since batched compilation puts files together")
        return 1
    print("check-batch-names: every file-private name is unique in its target and namespace")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
