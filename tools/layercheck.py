#!/usr/bin/env python3
"""Check the program's layers: no #include and no library link runs upward.

usage: layercheck.py [SOURCE_DIR]

The layers and what each may include come from src/layers.txt. Every quoted #include of the
files under src/ and tests/ and every library's LIBS list in src/*/CMakeLists.txt is checked
against it. An outside component whose tree has a layers.txt beside it (wireless/layers.txt for
wireless/src) is checked the same way against its own table: its includes, and its libraries'
target_link_libraries lists; it includes and links nothing of src/, and src/ links only the
library of its entry header's folder. No library link list forms a cycle. Each fault is printed
as "FILE:LINE: ..." and the exit status is 1.
"""
import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LIBRARY = re.compile(r'pmx_library\(\s*(\w+)(.*?)\)', re.S)
# A component's libraries: add_library(NAME ...) and target_link_libraries(NAME [PUBLIC ...] ...).
ADD_LIBRARY = re.compile(r'add_library\(\s*([\w-]+)')
LINK_LIBRARIES = re.compile(r'target_link_libraries\(\s*([\w-]+)(.*?)\)', re.S)
SOURCES = ('.cpp', '.h', '.c', '.hpp')


class Table:
    def __init__(self, path):
        self.path = path
        self.order = []        # layer names, lowest first
        self.ceiling = {}      # layer -> highest layer below it that it may include (or None)
        self.outside = []      # (tree, header, [layers])
        self.exceptions = set()  # (file, include)
        self.tests = []        # (pattern, ceiling)
        with open(path) as f:
            for number, line in enumerate(f, 1):
                words = line.split('#', 1)[0].split()
                if not words:
                    continue
                kind, args = words[0], words[1:]
                if kind == 'layer' and len(args) == 2:
                    self.order.append(args[0])
                    self.ceiling[args[0]] = None if args[1] == '-' else args[1]
                elif kind == 'outside' and len(args) >= 3:
                    self.outside.append((args[0], args[1], args[2:]))
                elif kind == 'exception' and len(args) == 2:
                    self.exceptions.add((args[0], args[1]))
                elif kind == 'tests' and len(args) == 2:
                    self.tests.append((args[0], args[1]))
                else:
                    sys.exit(f'{path}:{number}: cannot read "{line.strip()}"')
        for layer, top in list(self.ceiling.items()) + [(None, c) for _, c in self.tests]:
            if top is not None and (top not in self.order or
                                    (layer and self.order.index(top) >= self.order.index(layer))):
                sys.exit(f'{path}: {layer or "tests"} may include "{top}", no layer below it')

    def allows(self, layer, other, top=None):
        """Whether layer (or a file whose highest layer is top) may include other."""
        if layer == other:
            return True
        top = top if layer is None else self.ceiling[layer]
        return top is not None and self.order.index(other) <= self.order.index(top)


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.join(folder, name)


def includes(path):
    """(line number, quoted name) of every #include of the file."""
    with open(path, errors='replace') as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def library_links(base, root, table, program):
    """The libraries of a tree's layer folders, each its folder's layer: (owner, links) with owner
    library -> folder and links [(cmake, line, folder, library, linked library)]. program: the
    program's pmx_library(NAME ... LIBS ...), else add_library and target_link_libraries."""
    owner = {}
    links = []
    for folder in table.order:
        cmake = os.path.join(root, folder, 'CMakeLists.txt')
        if not os.path.exists(cmake):
            continue
        text = open(cmake).read()
        where = os.path.relpath(cmake, base)

        def link(m, libs):
            number = text.count('\n', 0, m.start()) + 1
            links.extend((where, number, folder, m.group(1), lib) for lib in libs)

        if program:
            for m in LIBRARY.finditer(text):
                owner[m.group(1)] = folder
                libs = re.split(r'\bLIBS\b', m.group(2))
                link(m, libs[1].split() if len(libs) > 1 else [])
        else:
            for m in ADD_LIBRARY.finditer(text):
                owner[m.group(1)] = folder
            for m in LINK_LIBRARIES.finditer(text):
                link(m, [lib for lib in m.group(2).split() if lib not in ('PUBLIC', 'PRIVATE', 'INTERFACE')])
    return owner, links


def check_component(base, tree, header, table, src_owner, src_links, graph):
    """The faults of an outside component's tree against its own table; its libraries join graph."""
    faults = []
    root = os.path.join(base, tree)
    name_of_table = os.path.relpath(table.path, base)
    for folder in sorted(os.listdir(root)):
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        if folder not in table.ceiling:
            faults.append(f'{tree}/{folder}: the folder is no layer of {name_of_table}')
            continue
        for path in sources(os.path.join(root, folder)):
            for number, name in includes(path):
                where = f'{os.path.relpath(path, base)}:{number}'
                if os.path.exists(os.path.join(os.path.dirname(path), name)):
                    target = os.path.join(os.path.dirname(path), name)
                elif os.path.exists(os.path.join(root, name)):
                    target = os.path.join(root, name)
                elif os.path.exists(os.path.join(base, 'src', name)):
                    faults.append(f'{where}: includes {name} of src/')
                    continue
                else:
                    continue
                other = os.path.relpath(target, root).split(os.sep)[0]
                if other not in table.ceiling:
                    faults.append(f'{where}: includes {name} of {tree}/{other}, which is no layer')
                elif not table.allows(folder, other):
                    faults.append(f'{where}: layer {folder} includes {name} (layer {other} above it)')

    owner, links = library_links(base, root, table, program=False)
    for cmake, number, folder, name, lib in links:
        graph.setdefault(name, []).append((cmake, number, lib))
        if lib in src_owner:
            faults.append(f'{cmake}:{number}: {name} links {lib} of src/')
        elif lib in owner and not table.allows(folder, owner[lib]):
            faults.append(f'{cmake}:{number}: layer {folder} ({name}) links {lib} '
                          f'(layer {owner[lib]} above it)')
    # The program links only the library of the entry header's folder.
    door = os.path.dirname(header)
    for cmake, number, folder, name, lib in src_links:
        if lib in owner and owner[lib] != door:
            doors = ', '.join(sorted(n for n, f in owner.items() if f == door))
            faults.append(f'{cmake}:{number}: layer {folder} ({name}) links {lib} of {tree}; '
                          f'only {doors} is its door')
    return faults


def cycles(graph):
    """One fault per library link that closes a cycle."""
    faults = []
    state = {}  # library -> 1 while on the path, 2 when done

    def visit(name, path):
        state[name] = 1
        for cmake, number, lib in graph.get(name, []):
            if state.get(lib) == 1:
                ring = path[path.index(lib):] + [name, lib]
                faults.append(f'{cmake}:{number}: the libraries {" -> ".join(ring)} form a cycle')
            elif lib in graph and not state.get(lib):
                visit(lib, path + [name])
        state[name] = 2

    for name in sorted(graph):
        if not state.get(name):
            visit(name, [])
    return faults


def main():
    base = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), '..'))
    table = Table(os.path.join(base, 'src', 'layers.txt'))
    faults = []

    def rel(path):
        return os.path.relpath(path, base)

    def layer_of(path):
        parts = rel(path).split(os.sep)
        return parts[1] if len(parts) > 2 and parts[0] == 'src' else None

    def check_include(path, number, name, layer, top):
        """layer: the including file's layer (src/), else top is its ceiling (tests/)."""
        where = f'{rel(path)}:{number}'
        if (rel(path), name) in table.exceptions:
            return
        if os.path.exists(os.path.join(os.path.dirname(path), name)):
            target = os.path.join(os.path.dirname(path), name)
        elif os.path.exists(os.path.join(base, 'src', name)):
            target = os.path.join(base, 'src', name)
        else:
            for tree, header, users in table.outside:
                if os.path.exists(os.path.join(base, tree, name)):
                    if name != header:
                        faults.append(f'{where}: includes {name} of {tree}; only {header} is its entry')
                    elif layer not in users:
                        faults.append(f'{where}: layer {layer} includes {tree}, which only '
                                      f'{", ".join(users)} may reach')
                    return
            return  # the tests' own helpers and generated files
        other = layer_of(target)
        if other is None or (layer is None and top is None):
            return
        if other not in table.ceiling:
            faults.append(f'{where}: includes {name} of src/{other}, which is no layer')
        elif not table.allows(layer, other, top):
            what = f'layer {layer}' if layer else f'a file of layer {top}'
            faults.append(f'{where}: {what} includes {name} (layer {other} above it)')

    def scan(path, layer, top=None):
        with open(path, errors='replace') as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m:
                    check_include(path, number, m.group(1), layer, top)

    src = os.path.join(base, 'src')
    for folder in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, folder)):
            continue
        if folder not in table.ceiling:
            faults.append(f'src/{folder}: the folder is no layer of src/layers.txt')
            continue
        for path in sources(os.path.join(src, folder)):
            scan(path, folder)

    for path in sources(os.path.join(base, 'tests')):
        for pattern, top in table.tests:
            if fnmatch.fnmatch(rel(path), pattern):
                scan(path, None, top)
                break

    owner, links = library_links(base, src, table, program=True)
    for cmake, number, folder, name, lib in links:
        other = owner.get(lib)
        if other and not table.allows(folder, other):
            faults.append(f'{cmake}:{number}: layer {folder} ({name}) links {lib} '
                          f'(layer {other} above it)')

    # Outside components with a table of their own beside their tree.
    graph = {}
    for cmake, number, _, name, lib in links:
        graph.setdefault(name, []).append((cmake, number, lib))
    for tree, header, _ in table.outside:
        layers = os.path.join(base, os.path.dirname(tree), 'layers.txt')
        if os.path.exists(layers):
            faults.extend(check_component(base, tree, header, Table(layers), owner, links, graph))
    faults.extend(cycles(graph))

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
