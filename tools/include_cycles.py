#!/usr/bin/env python3
"""Shows the include cycles between the modules of lib/.

A module is a source path without its extension (lib/send.h and lib/send.cpp
are the module "send"); in a folder that is one module (lib/channel,
lib/ircd with lib/ircd.h) the files without a header of their own belong to
the folder's module. Every file is run through the compiler's -MM, which
lists the headers it pulls in, directly or through other headers; a module
depends on every lib/ header its files pull in. Modules that depend on each
other, directly or around a loop, are printed group by group with the
dependencies inside the group. Exit status 1 when there is a cycle.

    tools/include_cycles.py [--cxx g++] [lib-directory]
"""
import argparse
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def module_of(path, lib):
    """lib/send.h and lib/send.cpp are "send". A folder that is one module
    (its only header is named after it, as lib/channel/channel.h, or it has
    a header beside it, as lib/ircd.h) owns its files without a header of
    their own and its internal.h: lib/channel/ban.cpp is "channel/channel",
    lib/ircd/loop.cpp is "ircd". In other folders (lib/commands, lib/conf)
    every file is a module of its own unless it has a header."""
    rel = os.path.relpath(path, lib)
    stem, ext = os.path.splitext(rel)
    folder = os.path.dirname(stem)
    if folder and (os.path.basename(stem) == "internal" or
                   (ext == ".cpp" and not os.path.exists(os.path.join(lib, stem + ".h")))):
        name = os.path.basename(folder)
        headers = [n for n in os.listdir(os.path.join(lib, folder))
                   if n.endswith(".h") and n != "internal.h"]
        if headers == [name + ".h"]:
            return os.path.join(folder, name)
        if os.path.exists(os.path.join(lib, folder + ".h")):
            return folder
    return stem


def deps_of(cxx, lib, path):
    cmd = [cxx, "-std=c++20", "-D_GNU_SOURCE", "-MM", "-I", lib, "-x", "c++", path]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("%s failed on %s:\n%s" % (cxx, path, out.stderr))
    words = out.stdout.replace("\\\n", " ").split()[1:]  # after "target:"
    return [os.path.normpath(w) for w in words]


def sccs(graph):
    """Strongly connected components (Tarjan), as lists of nodes."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            out.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def main():
    ap = argparse.ArgumentParser(description="Include cycles between the modules of lib/.")
    ap.add_argument("--cxx", default=os.environ.get("CXX", "g++"))
    ap.add_argument("lib", nargs="?",
                    default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
    args = ap.parse_args()
    lib = os.path.normpath(os.path.abspath(args.lib))

    files = []
    for root, _, names in os.walk(lib):
        files += [os.path.join(root, n) for n in names if n.endswith((".h", ".cpp"))]
    with ThreadPoolExecutor(max_workers=4) as pool:
        found = list(pool.map(lambda f: (f, deps_of(args.cxx, lib, f)), sorted(files)))

    graph = {}
    for path, deps in found:
        m = module_of(path, lib)
        edges = graph.setdefault(m, set())
        for d in deps:
            d = os.path.abspath(d)
            if d.startswith(lib + os.sep) and d != path:
                n = module_of(d, lib)
                if n != m:
                    edges.add(n)

    cycles = [g for g in sccs(graph) if len(g) > 1]
    for g in cycles:
        members = set(g)
        print("cycle of %d modules:" % len(g))
        for m in g:
            inside = sorted(graph[m] & members)
            print("  %s -> %s" % (m, " ".join(inside)))
    if cycles:
        return 1
    print("no include cycles among %d modules" % len(graph))
    return 0


if __name__ == "__main__":
    sys.exit(main())
