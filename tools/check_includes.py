#!/usr/bin/env python3
"""check_includes.py: the include rules of the source tree.

Layers sit one above another, and a layer's sub-folders are levels inside
it.  A file may include files of its own level and of the levels and layers
below it, never above; and no two modules (a .h with its .cpp) may reach
each other through their includes, whether directly or round a longer
circle.  Benchmarks and fuzz targets include sources only, not test helpers.

Run from anywhere: prints every breach and exits 1 if there is one.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Layers, bottom to top, each with its levels bottom to top.  A layer with no
# levels listed keeps its files in one folder.
LAYERS = [
    ("include", []),
    ("platform", []),
    ("common", ["memory", "config", "errors", "process", "threads", "ipc", "api"]),
    ("engine/shared", ["objects", "base"]),
    ("engine/data", ["values", "intl", "sort"]),
    ("engine/storage", ["pages", "cache", "space", "shadows", "records", "blobs", "transactions", "versions", "index", "changes", "validation"]),
    ("engine/requests", ["external", "blr", "metadata", "compiler", "optimizer", "executor", "catalogue", "filters"]),
    ("engine/entry", ["context", "security", "attach", "ddl", "services"]),
    ("dispatch", ["handles", "api"]),
    ("sql", ["base", "lexer", "parser", "semantic", "generate", "statements"]),
    ("remote", ["wire", "transport", "server", "client"]),
]
# Layers above the engine that reach it only through the public API: of the
# engine's folders they may include only these (plain value descriptors and
# their conversions, which client-side code computes with as well).
API_CLIENTS = {
    "sql": ["engine/data/values"],
    # The slice description language's parser is a plain reader of the
    # bytes a client sends with a slice; the wire needs its element type.
    "remote": ["engine/data/values", "engine/storage/blobs/slice_language"],
}
# Source folders that stand on every layer and that no layer may include.
CONSUMERS = ["tests", "bench", "fuzz", "messages", "tools"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".def")


def rank(path):
    """(layer index, level index) of a source path, or None outside the layers."""
    for index, (layer, levels) in enumerate(LAYERS):
        if path == layer or path.startswith(layer + "/"):
            rest = path[len(layer) + 1:]
            level = rest.split("/")[0] if "/" in rest else None
            if levels and level not in levels:
                # Files at a layer's top, beside its levels, stand above them.
                return (index, len(levels))
            return (index, levels.index(level) if levels else 0)
    return None


def engine_reach_refused(path, target):
    """True when an API-only layer includes an engine file outside its allowance."""
    for layer, allowed in API_CLIENTS.items():
        if path.startswith(layer + "/") and target.startswith("engine/"):
            return not any(target.startswith(prefix + "/") or os.path.splitext(target)[0] == prefix
                           for prefix in allowed)
    return False


def resolve(name):
    for candidate in (name, "include/" + name):
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def main():
    files = []
    for top in [layer for layer, _ in LAYERS] + CONSUMERS:
        for folder, dirs, names in os.walk(os.path.join(ROOT, top)):
            dirs[:] = [d for d in dirs if d not in ("corpus",)]
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    files.append(os.path.relpath(os.path.join(folder, name), ROOT))
    breaches = []
    modules = {}  # module -> modules its files include
    for path in sorted(set(files)):
        with open(os.path.join(ROOT, path), errors="replace") as f:
            text = f.read()
        own = rank(path)
        module = os.path.splitext(path)[0]
        modules.setdefault(module, set())
        for name in INCLUDE.findall(text):
            target = resolve(name)
            if target is None:
                continue
            other = rank(target)
            if path.startswith(("bench/", "fuzz/")) and target.startswith("tests/"):
                breaches.append(f"{path}: includes the test helper {target}")
            if own is not None and other is None:
                breaches.append(f"{path}: includes {target}, outside the layers")
            elif own is not None and other > own:
                breaches.append(f"{path}: includes {target}, which stands above it")
            elif engine_reach_refused(path, target):
                breaches.append(f"{path}: includes {target}; this layer reaches the engine through the API only")
            target_module = os.path.splitext(target)[0]
            if target_module != module:
                modules[module].add(target_module)
    breaches += circles(modules)
    for breach in breaches:
        print(breach)
    if breaches:
        print(f"check_includes: {len(breaches)} breach(es)")
        return 1
    print(f"check_includes: {len(files)} files, no upward include and no circle")
    return 0


def circles(graph):
    """Circles between modules, one line per strongly connected group (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(start):
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in graph:
                    continue
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    found.append("circle: " + " <-> ".join(sorted(group)))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


if __name__ == "__main__":
    sys.exit(main())
