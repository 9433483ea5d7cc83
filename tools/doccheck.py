#!/usr/bin/env python3
"""Check the documentation's links and commands.

usage: doccheck.py [SOURCE_DIR]

Reads README.md, every Markdown file under docs/ and the Markdown files they link to. A relative
link must name a file or folder that exists, and its #anchor a heading of that file (anchors as
GitHub makes them: lowercased, punctuation dropped, spaces turned into '-', a repeated heading
numbered -1, -2, ...). Every `./dev VERB` shown must be a verb of ./dev. Links and commands in
code blocks and code spans are commands shown, not links. Each fault is printed as
"FILE:LINE: ..." and the exit status is 1.
"""
import os
import re
import sys

FENCE = re.compile(r'^\s*(```|~~~)')
HEADING = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')
CODE_SPAN = re.compile(r'(`+)(.+?)\1')
# [text](target "title") and ![alt](target); reference definitions [name]: target.
INLINE = re.compile(r'!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)')
REFERENCE = re.compile(r'^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+"[^"]*")?\s*$')
DEV_VERB = re.compile(r'(?<![\w/.])\./dev\s+([a-z][\w-]*)')
# A verb of ./dev's main: "    build) shift; cmd_build ..." or "    help|-h|--help) ...".
DEV_CASE = re.compile(r'^\s+([a-z][\w|-]*)\)\s', re.M)


def anchor(text):
    """GitHub's anchor of a heading's text."""
    text = re.sub(r'!?\[([^\]]*)\]\([^)]*\)', r'\1', text)   # a link keeps its text
    text = re.sub(r'<[^>]+>', '', text).replace('`', '').lower()
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def lines_outside_code(path):
    """(number, line) of the file's lines outside fenced and indented code blocks."""
    fenced, blank_before = None, True
    with open(path, errors='replace') as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip('\n')
            m = FENCE.match(line)
            if fenced:
                if m and m.group(1) == fenced:
                    fenced = None
                continue
            if m:
                fenced = m.group(1)
                continue
            if blank_before and line.startswith('    ') and line.strip():
                continue  # indented code: blank_before stays as it was for the next line
            blank_before = not line.strip()
            yield number, line


def anchors_of(path):
    found, seen = set(), {}
    for _, line in lines_outside_code(path):
        m = HEADING.match(line)
        if m:
            name = anchor(m.group(2))
            count = seen.get(name, 0)
            seen[name] = count + 1
            found.add(name if count == 0 else f'{name}-{count}')
    return found


def dev_verbs(base):
    with open(os.path.join(base, 'dev')) as f:
        text = f.read()
    main = text[text.index('\nmain() {'):]
    main = main[:main.index('\n}')]
    return {verb for group in DEV_CASE.findall(main) for verb in group.split('|')}


def dev_commands(path):
    """(line number, verb) of every ./dev command the file shows, in code or prose."""
    with open(path, errors='replace') as f:
        for number, line in enumerate(f, 1):
            for m in DEV_VERB.finditer(line):
                yield number, m.group(1)


def links(path):
    """(line number, target) of every link of the file outside code."""
    for number, line in lines_outside_code(path):
        prose = CODE_SPAN.sub('', line)
        m = REFERENCE.match(prose)
        if m:
            yield number, m.group(1)
            continue
        for m in INLINE.finditer(prose):
            yield number, m.group(1)


def check(base):
    faults = []
    verbs = dev_verbs(base)
    pending = [os.path.join(base, 'README.md')]
    docs = os.path.join(base, 'docs')
    if os.path.isdir(docs):
        pending += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith('.md'))
    done, anchors = set(), {}
    while pending:
        path = os.path.normpath(pending.pop(0))
        if path in done:
            continue
        done.add(path)
        where = os.path.relpath(path, base)
        for number, verb in dev_commands(path):
            if verb not in verbs:
                faults.append(f'{where}:{number}: ./dev has no command "{verb}"')
        for number, target in links(path):
            if re.match(r'^[a-z][a-z0-9+.-]*:', target, re.I):
                continue  # http:, https:, mailto:
            file, _, fragment = target.partition('#')
            destination = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
            if os.path.relpath(destination, base).split(os.sep)[0] == '..':
                faults.append(f'{where}:{number}: the link {target} leaves the repository')
                continue
            if not os.path.exists(destination):
                faults.append(f'{where}:{number}: the link {target} points at nothing')
                continue
            if destination.endswith('.md') and os.path.isfile(destination):
                pending.append(destination)
                if fragment:
                    if destination not in anchors:
                        anchors[destination] = anchors_of(destination)
                    if fragment not in anchors[destination]:
                        faults.append(f'{where}:{number}: the link {target} names no heading of '
                                      f'{os.path.relpath(destination, base)}')
    return faults


def main(argv):
    base = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
    faults = check(base)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
