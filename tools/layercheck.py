#!/usr/bin/env python3
"""Check the program's layers: no #include and no library link runs upward.

usage: layercheck.py [SOURCE_DIR]

The layers and what each may include come from src/layers.txt. Every #include of the files under
src/ (quoted or in angle brackets, by a plain or a relative path) is resolved as the compiler
would find it and checked against the table, and so is every library link of the CMake files
under src/: pmx_library's LIBS, target_link_libraries, link_libraries and the LINK_LIBRARIES and
INTERFACE_LINK_LIBRARIES properties. Test helpers are checked as the table's "tests" lines say.

An outside component whose tree has a layers.txt beside it (wireless/layers.txt for wireless/src)
is checked the same way against its own table; it includes and links nothing of src/. src/ reaches
it only through its door: the one header the table names and the library of that header's folder.
No library link list forms a cycle. Each fault is printed as "FILE:LINE: ..." and the exit status
is 1.
"""
import fnmatch
import functools
import os
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)
SOURCES = ('.cpp', '.h', '.c', '.hpp', '.cc', '.hh', '.inc')
# CMake commands that define a target, and those that add links to one (command names are not
# case-sensitive in CMake).
DEFINE = re.compile(r'\b(pmx_library|add_library|add_executable)\s*\(\s*([\w.+-]+)([^)]*)\)', re.I | re.S)
LINK = re.compile(r'\b(target_link_libraries|link_libraries|set_target_properties|set_property)'
                  r'\s*\(([^)]*)\)', re.I | re.S)
LINK_WORDS = {'PUBLIC', 'PRIVATE', 'INTERFACE', 'LINK_PUBLIC', 'LINK_PRIVATE',
              'LINK_INTERFACE_LIBRARIES', 'DEBUG', 'OPTIMIZED', 'GENERAL'}
LINK_PROPERTIES = {'LINK_LIBRARIES', 'INTERFACE_LINK_LIBRARIES'}


class Table:
    def __init__(self, path):
        self.path = path
        self.order = []          # layer names, lowest first
        self.ceiling = {}        # layer -> highest layer below it that it may include (or None)
        self.outside = []        # (tree, door header, [layers])
        self.exceptions = set()  # (file, include)
        self.tests = []          # (pattern, ceiling)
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


class Tree:
    """A folder of layer folders (src/, wireless/src) with its table."""

    def __init__(self, base, root, table):
        self.base, self.root, self.table = base, os.path.join(base, root), table
        self.name = root

    def layer_sources(self, faults):
        """(layer, path) of every source file of the tree's layer folders; a folder that is no
        layer is a fault."""
        for folder in sorted(os.listdir(self.root)):
            if not os.path.isdir(os.path.join(self.root, folder)):
                continue
            if folder not in self.table.ceiling:
                faults.append(f'{self.name}/{folder}: the folder is no layer of '
                              f'{os.path.relpath(self.table.path, self.base)}')
                continue
            for path in sources(os.path.join(self.root, folder)):
                yield folder, path

    def layer_of(self, path):
        """The layer folder a (normalised, absolute) path lies in, '' for a file of the tree's
        top, None outside."""
        if not path.startswith(self.root + os.sep):
            return None
        parts = path[len(self.root) + 1:].split(os.sep, 1)
        return parts[0] if len(parts) > 1 else ''


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.join(folder, name)


def includes(path):
    """(line number, name) of every #include of the file, quoted or in angle brackets."""
    with open(path, errors='replace') as f:
        text = f.read()
    for m in INCLUDE.finditer(text):
        yield text.count('\n', 0, m.start()) + 1, m.group(2)


@functools.lru_cache(maxsize=None)
def is_file(path):
    return os.path.isfile(path)


def resolve(path, name, search):
    """The file an include names, looked up beside the including file, then in search."""
    for folder in [os.path.dirname(path)] + search:
        target = os.path.normpath(os.path.join(folder, name))
        if is_file(target):
            return target
    return None


def cmake_files(root):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        if 'CMakeLists.txt' in files:
            yield os.path.join(folder, 'CMakeLists.txt')


def cmake_text(path):
    """The file with its comments blanked (line numbers kept)."""
    with open(path) as f:
        return re.sub(r'#[^\n]*', '', f.read())


def linked_names(words):
    """The library names of a link list: keywords dropped, generator expressions opened."""
    names = []
    for word in words:
        word = word.strip('"')
        if word.startswith('$<'):
            word = word.rsplit(':', 1)[-1].rstrip('>')
        if word and word.upper() not in LINK_WORDS and not word.startswith(('-', '$')):
            names.append(word)
    return names


def library_links(tree):
    """The targets of a tree's CMake files and their links: (owner, links) with owner target ->
    layer and links [(cmake, line, layer, target, linked library)]. A link's layer is its target's,
    or for link_libraries the folder's."""
    owner, found = {}, []
    for cmake in cmake_files(tree.root):
        text = cmake_text(cmake)
        folder = tree.layer_of(cmake)
        where = os.path.relpath(cmake, tree.base)

        def line(m):
            return text.count('\n', 0, m.start()) + 1

        for m in DEFINE.finditer(text):
            owner[m.group(2)] = folder
            libs = re.search(r'\bLIBS\b(.*?)(?:\bSOURCES\b|$)', m.group(3), re.S)
            if m.group(1).lower() == 'pmx_library' and libs:
                found.extend((where, line(m), m.group(2), lib)
                             for lib in linked_names(libs.group(1).split()))
        for m in LINK.finditer(text):
            command, words = m.group(1).lower(), m.group(2).split()
            if command == 'target_link_libraries' and words:
                targets, libs = [words[0]], words[1:]
            elif command == 'link_libraries':
                targets, libs = [f'({folder or tree.name} link_libraries)'], words
                owner.setdefault(targets[0], folder)
            elif command == 'set_target_properties' and 'PROPERTIES' in words:
                at = words.index('PROPERTIES')
                targets, libs = words[:at], []
                pairs = words[at + 1:]
                for key, value in zip(pairs[::2], pairs[1::2]):
                    if key in LINK_PROPERTIES:
                        libs.extend(value.split(';'))
            elif (command == 'set_property' and words[:1] == ['TARGET'] and 'PROPERTY' in words):
                at = words.index('PROPERTY')
                targets = [w for w in words[1:at] if w not in ('APPEND', 'APPEND_STRING')]
                named = words[at + 1] if at + 1 < len(words) else ''
                libs = [part for lib in words[at + 2:] for part in lib.split(';')] \
                    if named in LINK_PROPERTIES else []
            else:
                continue
            for target in targets:
                found.extend((where, line(m), target, lib) for lib in linked_names(libs))
    # A link's layer: its target's, wherever the link is written.
    links = [(cmake, number, owner.get(target, tree.layer_of(os.path.join(tree.base, cmake))),
              target, lib) for cmake, number, target, lib in found]
    return owner, links


def check_layered_include(tree, where, layer, target, faults, top=None):
    """A target file in tree: the fault, if any, of layer (or ceiling top) including it."""
    other = tree.layer_of(target)
    rel = os.path.relpath(target, tree.root)
    if other not in tree.table.ceiling:
        faults.append(f'{where}: includes {rel} of {tree.name}/{other}, which is no layer')
    elif not tree.table.allows(layer, other, top):
        what = f'layer {layer}' if layer else f'a file of layer {top}'
        faults.append(f'{where}: {what} includes {rel} (layer {other} above it)')


def main(argv):
    base = os.path.abspath(argv[1] if len(argv) > 1 else
                           os.path.join(os.path.dirname(__file__), '..'))
    table = Table(os.path.join(base, 'src', 'layers.txt'))
    src = Tree(base, 'src', table)
    faults = []

    # Outside components: (tree, door header's path, the door's folder, the layers that may use it).
    outside = []
    for root, header, users in table.outside:
        layers = os.path.join(base, os.path.dirname(root), 'layers.txt')
        tree = Tree(base, root, Table(layers) if os.path.exists(layers) else None)
        door = os.path.join(tree.root, header)
        outside.append((tree, door, os.path.dirname(door), users))

    def rel(path):
        return path[len(base) + 1:] if path.startswith(base + os.sep) else os.path.relpath(path, base)

    # The program's include path: src/ and each door's folder; an outside tree's top is searched
    # too, so that an include reaching past a door is found and named.
    search = [src.root] + [door_dir for _, _, door_dir, _ in outside] + [t.root for t, _, _, _ in outside]

    def check_include(path, number, name, layer, top=None):
        """layer: the including file's layer (src/), else top is its ceiling (test helpers)."""
        where = f'{rel(path)}:{number}'
        if (rel(path), name) in table.exceptions:
            return
        target = resolve(path, name, search)
        if target is None:
            return  # the system's headers and generated files
        if src.layer_of(target) is not None:
            if layer is not None or top is not None:
                check_layered_include(src, where, layer, target, faults, top)
            return
        for tree, door, _, users in outside:
            if tree.layer_of(target) is not None:
                if target != door:
                    faults.append(f'{where}: includes {rel(target)}; only '
                                  f'{os.path.basename(door)} is the door of {tree.name}')
                elif layer not in users:
                    faults.append(f'{where}: layer {layer or top} includes {tree.name}, which only '
                                  f'{", ".join(users)} may reach')
                return
        if layer is not None:
            faults.append(f'{where}: includes {rel(target)}, outside src/')

    for folder, path in src.layer_sources(faults):
        for number, name in includes(path):
            check_include(path, number, name, folder)

    for path in sources(os.path.join(base, 'tests')):
        for pattern, top in table.tests:
            if fnmatch.fnmatch(rel(path), pattern):
                for number, name in includes(path):
                    check_include(path, number, name, None, top)
                break

    owner, links = library_links(src)
    graph = {}
    for cmake, number, folder, name, lib in links:
        graph.setdefault(name, []).append((cmake, number, lib))
        other = owner.get(lib)
        if other is None:
            continue
        if folder not in table.ceiling:
            faults.append(f'{cmake}:{number}: {name} links {lib} from src/{folder or ""}, which is no layer')
        elif other not in table.ceiling:
            faults.append(f'{cmake}:{number}: {name} links {lib} of src/{other}, which is no layer')
        elif not table.allows(folder, other):
            faults.append(f'{cmake}:{number}: layer {folder} ({name}) links {lib} '
                          f'(layer {other} above it)')

    for tree, door, _, users in outside:
        tree_owner, tree_links = library_links(tree)
        if tree.table is not None:
            faults.extend(check_component(tree, src, owner, tree_owner, tree_links, graph))
        # The program links only the library of the door's folder, and only from the door's users.
        door_layer = tree.layer_of(door)
        for cmake, number, folder, name, lib in links:
            if lib not in tree_owner:
                continue
            if tree_owner[lib] != door_layer:
                doors = ', '.join(sorted(n for n, f in tree_owner.items() if f == door_layer))
                faults.append(f'{cmake}:{number}: layer {folder} ({name}) links {lib} of {tree.name}; '
                              f'only {doors} is its door')
            elif folder not in users:
                faults.append(f'{cmake}:{number}: layer {folder} ({name}) links {lib}, which only '
                              f'{", ".join(users)} may reach')

    faults.extend(cycles(graph))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def check_component(tree, src, src_owner, owner, links, graph):
    """The faults of an outside component's tree, with its libraries' owner and links, against
    its own table; its links join graph."""
    faults = []
    table, base = tree.table, tree.base
    for folder, path in tree.layer_sources(faults):
        for number, name in includes(path):
            where = f'{os.path.relpath(path, base)}:{number}'
            # The component's include path is its own top; src/ is searched to name a reach
            # into the program.
            target = resolve(path, name, [tree.root, src.root])
            if target is None:
                continue
            if tree.layer_of(target) is not None:
                check_layered_include(tree, where, folder, target, faults)
            else:
                faults.append(f'{where}: includes {os.path.relpath(target, base)}, '
                              f'outside {tree.name}')

    for cmake, number, folder, name, lib in links:
        graph.setdefault(name, []).append((cmake, number, lib))
        if lib in src_owner:
            faults.append(f'{cmake}:{number}: {name} links {lib} of src/')
        elif lib in owner and folder in table.ceiling and owner[lib] in table.ceiling \
                and not table.allows(folder, owner[lib]):
            faults.append(f'{cmake}:{number}: layer {folder} ({name}) links {lib} '
                          f'(layer {owner[lib]} above it)')
    return faults


def cycles(graph):
    """One fault per library link that closes a cycle."""
    faults = []
    state = {}  # library -> 1 while on the path, 2 when done

    def visit(name, path):
        state[name] = 1
        for cmake, number, lib in graph.get(name, []):
            if state.get(lib) == 1:
                ring = path + [name]
                ring = ring[ring.index(lib):] + [lib]
                faults.append(f'{cmake}:{number}: the libraries {" -> ".join(ring)} form a cycle')
            elif lib in graph and not state.get(lib):
                visit(lib, path + [name])
        state[name] = 2

    for name in sorted(graph):
        if not state.get(name):
            visit(name, [])
    return faults


if __name__ == '__main__':
    sys.exit(main(sys.argv))
