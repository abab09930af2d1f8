#!/usr/bin/env python3
"""The module include graph of src/, checked against the layer order.

The layers are the order of markferry_module() in src/CMakeLists.txt, bottom
first; a module may include its own headers and those of modules listed
before it. main.cpp sits above every module. Every form of include is read:
"module/x.hpp", <module/x.hpp>, and a path relative to the including file
("../module/x.hpp"). The build refuses an upward include by itself (each
module compiles with the include roots of the modules below it only); this
script draws the picture and names the files.

    tools/include-graph.py                 lists the edges, flags any that run up
    tools/include-graph.py --dot > g.dot   the graph in Graphviz form
                                           (dot -Tsvg g.dot > g.svg draws it)

Exit status 1 when an include runs from a lower layer to a higher one.
"""
import argparse
import os
import re
import sys
from collections import defaultdict

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+["<]([^">]+)[">]', re.M)


def layers():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.findall(r"^markferry_module\((\w+)\)", f.read(), re.M)


def module_of(path, order):
    first = path.split("/", 1)[0]
    if first in order:
        return first
    return None


def edges(order):
    found = defaultdict(set)  # (from, to) -> files
    for dirpath, _, files in os.walk(ROOT):
        for name in files:
            if not name.endswith((".hpp", ".cpp", ".in")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, ROOT).replace(os.sep, "/")
            src = module_of(rel, order) or ("main" if rel == "main.cpp" else None)
            if src is None:
                continue
            with open(full, encoding="utf-8") as f:
                for inc in INCLUDE.findall(f.read()):
                    if inc.startswith("."):  # relative to the including file
                        inc = os.path.normpath(os.path.join(os.path.dirname(rel), inc)).replace(os.sep, "/")
                    dst = module_of(inc, order)
                    if dst and dst != src:
                        found[(src, dst)].add(rel)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dot", action="store_true", help="write the graph in Graphviz form")
    args = parser.parse_args()

    order = layers()
    rank = {m: i for i, m in enumerate(order)}
    rank["main"] = len(order)
    graph = edges(order)
    upward = sorted((a, b) for (a, b) in graph if rank[a] < rank[b])

    if args.dot:
        print("digraph includes {\n  rankdir=BT;\n  node [shape=box];")
        for (a, b) in sorted(graph):
            style = ' [color=red, penwidth=2]' if (a, b) in upward else ""
            print(f'  "{a}" -> "{b}"{style};')
        print("}")
    else:
        for m in order + ["main"]:
            outs = sorted({b for (a, b) in graph if a == m}, key=lambda x: rank[x])
            print(f"{m:11} -> {', '.join(outs) if outs else '(nothing)'}")
        for (a, b) in upward:
            print(f"UP: {a} includes {b}: {', '.join(sorted(graph[(a, b)]))}", file=sys.stderr)
    return 1 if upward else 0


if __name__ == "__main__":
    sys.exit(main())
