#!/usr/bin/env python3
"""Checks the layering of the program's libraries under src/.

Each folder's CMakeLists.txt makes its libraries (drovik_library, or
add_library with target_link_libraries). A source file belongs to the library
that lists it; a header to the library of the source of the same name beside
it, and a header without one to its folder's library (where a folder makes
several, to all of them: a library of another folder that includes it must
link one). The rules:

- the libraries link each other without a cycle;
- every header a library's files include (through headers of no library too)
  belongs to the library itself or to one it links, directly or not, so that
  no folder leans on another that does not stand below it;
- the pool and node clients (src/client) are used by start-up alone; the
  share statistics that the watchdog and the API read are the one library of
  src/client that lower layers may link.

Usage: library_layering.py <src folder>. Prints each fault and exits 1, or
prints "library layering: ok".
"""

import glob
import os
import re
import sys

CLIENT_FOLDER = "client"
SHARED_CLIENT_LIBRARIES = {"drovik_client_stats"}
CLIENT_USERS = {"drovik_client", "drovik_startup", "drovik_main"}


def strip_comments(text):
    return re.sub(r"#[^\n]*", "", text)


def read_libraries(src):
    """Library name -> (folder, sources, linked drovik libraries)."""
    libraries = {}
    for list_file in sorted(glob.glob(os.path.join(src, "**", "CMakeLists.txt"), recursive=True)):
        folder = os.path.dirname(list_file)
        text = strip_comments(open(list_file, encoding="utf-8").read())
        globbed = sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "*.cpp")))
        for name, body in re.findall(r"drovik_library\(\s*(\w+)(.*?)\)", text, re.S):
            sources_match = re.search(r"SOURCES(.*?)(?:\bDEPS\b|\bHASHING\b|$)", body, re.S)
            deps_match = re.search(r"\bDEPS\b(.*?)(?:\bSOURCES\b|\bHASHING\b|$)", body, re.S)
            sources = sources_match.group(1).split() if sources_match else []
            if any(s.startswith("${") for s in sources):
                sources = globbed
            deps = deps_match.group(1).split() if deps_match else []
            libraries["drovik_" + name] = (folder, sources, deps)
        for name, body in re.findall(r"add_library\(\s*(drovik_\w+)(.*?)\)", text, re.S):
            words = [w for w in body.split() if w not in ("STATIC", "OBJECT", "INTERFACE")]
            sources = [w for w in words if w.endswith(".cpp")]
            if sources:
                libraries[name] = (folder, sources, [])
        for name, body in re.findall(r"target_link_libraries\(\s*(drovik_\w+)(.*?)\)", text, re.S):
            if name in libraries:
                libraries[name][2].extend(body.split())
    for name, (folder, sources, deps) in libraries.items():
        libraries[name] = (folder, sources, sorted({d for d in deps if d in libraries}))
    return libraries


def owners(libraries):
    """File path -> library, for sources and the headers beside them, and
    header path -> the libraries of its folder, for headers with no source
    in a folder that makes several."""
    owner = {}
    for name, (folder, sources, _) in libraries.items():
        for source in sources:
            path = os.path.normpath(os.path.join(folder, source))
            owner[path] = name
            header = path[: -len(".cpp")] + ".h"
            if os.path.exists(header):
                owner[header] = name
    in_folder = {}
    for name, (folder, _, _) in libraries.items():
        in_folder.setdefault(os.path.normpath(folder), set()).add(name)
    shared = {}
    for folder, names in in_folder.items():
        for header in glob.glob(os.path.join(folder, "*.h")):
            header = os.path.normpath(header)
            if header in owner:
                continue
            if len(names) == 1:
                owner[header] = next(iter(names))
            else:
                shared[header] = names
    return owner, shared


def project_includes(path, src):
    found = []
    for line in open(path, encoding="utf-8", errors="replace"):
        match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
        if match:
            target = os.path.normpath(os.path.join(src, match.group(1)))
            if os.path.exists(target):
                found.append(target)
    return found


def reachable(graph, start):
    seen = set()
    todo = list(graph[start])
    while todo:
        node = todo.pop()
        if node not in seen:
            seen.add(node)
            todo.extend(graph[node])
    return seen


def main():
    src = os.path.normpath(sys.argv[1])
    libraries = read_libraries(src)
    owner, shared = owners(libraries)
    links = {name: deps for name, (_, _, deps) in libraries.items()}
    faults = []

    for name in sorted(links):
        if name in reachable(links, name):
            faults.append(f"{name} links itself through {' '.join(links[name])}")

    for name in sorted(libraries):
        allowed = reachable(links, name) | {name}
        files = [path for path, lib in owner.items() if lib == name]
        seen = set(files)
        todo = [(path, path) for path in files]
        while todo:
            path, via = todo.pop()
            for target in project_includes(path, src):
                target_owner = owner.get(target)
                shown = os.path.relpath(path, src)
                if target_owner is not None and target_owner not in allowed:
                    faults.append(f"{name}: {shown} includes {os.path.relpath(target, src)} "
                                  f"of {target_owner}, which {name} does not link")
                if target in shared and not shared[target] & allowed:
                    faults.append(f"{name}: {shown} includes {os.path.relpath(target, src)} "
                                  f"of {' or '.join(sorted(shared[target]))}, none of which "
                                  f"{name} links")
                if target_owner is None and target not in seen:
                    seen.add(target)
                    todo.append((target, via))

    client_root = os.path.join(src, CLIENT_FOLDER)
    for name, (folder, _, deps) in sorted(libraries.items()):
        if name in CLIENT_USERS or folder == client_root or folder.startswith(client_root + os.sep):
            continue
        for dep in deps:
            dep_folder = libraries[dep][0]
            in_client = dep_folder == client_root or dep_folder.startswith(client_root + os.sep)
            if in_client and dep not in SHARED_CLIENT_LIBRARIES:
                faults.append(f"{name} links the client library {dep}")

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("library layering: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
