#!/usr/bin/env python3
"""Turn src/snmp/mibobjects.txt into the C++ object table of the enterprise MIB.

usage: gen_mibobjects.py mibobjects.txt paramdefs.txt out.cpp

Each parameter object takes its ASN.1 type and access from its parameter's class
and flags in paramdefs.txt (read as gen_paramdefs.py reads it). Families expand
to one object per member. The input is checked as it is read; any fault stops
the build with the line that caused it.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_paramdefs  # noqa: E402

FIRST_MAGIC = 130
MAX_ARCS = 7
PF_STATUS = 0x00000001
PF_SNMPTEXT = 0x20000000
ASN_INTEGER, ASN_OCTET_STR, ASN_IPADDRESS = 0x02, 0x04, 0x40
READ_ONLY, READ_WRITE = 1, 2


class MibError(Exception):
    pass


def arcs(text, family):
    parts = text.split('.')
    if family:
        if parts[-1] != 'N':
            raise MibError('a family ends in .N: %s' % text)
        parts = parts[:-1]
    out = []
    for p in parts:
        if not re.fullmatch(r'0|[1-9]\d*', p) or int(p) >= 2**32:
            raise MibError('bad arc %s in %s' % (p, text))
        out.append(int(p))
    if len(out) + family > MAX_ARCS:
        raise MibError('more than %d arcs: %s' % (MAX_ARCS, text))
    return out


def members(text):
    """PREFIX1..K or NAME: the names in order, and whether it was a range."""
    m = re.fullmatch(r'(\w+?)1\.\.([1-9]\d*)', text)
    if m:
        return ['%s%d' % (m.group(1), n) for n in range(1, int(m.group(2)) + 1)], True
    if not re.fullmatch(r'\w+', text):
        raise MibError('bad name %s' % text)
    return [text], False


def entry(text):
    """One ENTRY: a list of (arcs, name or None, constant value or None)."""
    m = re.fullmatch(r'(\S+) = N 1\.\.([1-9]\d*)', text)
    if m:
        base = arcs(m.group(1), True)
        return [(base + [n], None, n) for n in range(1, int(m.group(2)) + 1)]
    m = re.fullmatch(r'(\S+) = ([1-9]\d*)', text)
    if m:
        return [(arcs(m.group(1), False), None, int(m.group(2)))]
    m = re.fullmatch(r'(\S+) (\S+)', text)
    if not m:
        raise MibError('bad entry "%s"' % text)
    family = m.group(1).endswith('.N')
    base = arcs(m.group(1), family)
    names, is_range = members(m.group(2))
    if family != is_range:
        raise MibError('a family needs .N and PREFIX1..K together: %s' % text)
    if family:
        return [(base + [n], name, None) for n, name in enumerate(names, 1)]
    return [(base, names[0], None)]


def read(path):
    """The rows as (line number, magics text, entries text), continuations joined."""
    rows = []
    with open(path, encoding='utf-8') as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.rstrip('\n')
            if not line.strip() or line.lstrip().startswith('#'):
                continue
            if line[0] in ' \t':
                if not rows:
                    raise MibError('%s:%d: a continuation without a row' % (path, lineno))
                rows[-1][2] += ' ' + line.strip()
                continue
            head, _, rest = line.partition(' ')
            rows.append([lineno, head, rest.strip()])
    return rows


def build(rows, path, params):
    objects = []   # dicts in table order
    magic = FIRST_MAGIC
    for lineno, head, rest in rows:
        try:
            items = [x for e in rest.split(';') for x in entry(e.strip())]
            if head == '-':
                if any(name is not None for _, name, _ in items):
                    raise MibError('a row of constants names a parameter')
                for oid, _, value in items:
                    if not 1 <= value <= 128:
                        raise MibError('constant %d outside 1..128' % value)
                    objects.append({'oid': oid, 'magic': value, 'type': ASN_INTEGER,
                                    'access': READ_ONLY, 'param': None, 'line': lineno})
                continue
            m = re.fullmatch(r'(\d+)(?:-(\d+))?', head)
            if not m:
                raise MibError('bad magics %s' % head)
            first = int(m.group(1))
            last = int(m.group(2) or first)
            if first != magic or last - first + 1 != len(items):
                raise MibError('magics %s, but the row holds magics %d-%d'
                               % (head, magic, magic + len(items) - 1))
            for oid, name, value in items:
                if value is not None:
                    raise MibError('a row of parameter objects holds a constant')
                p = params.get(name)
                if p is None:
                    raise MibError('no parameter %s' % name)
                cls, flags = p['cls'], p['flags']
                if cls in ('int', 'bool') or (cls == 'list' and not flags & PF_SNMPTEXT):
                    asn = ASN_INTEGER
                elif cls == 'ipv4':
                    asn = ASN_IPADDRESS
                else:
                    asn = ASN_OCTET_STR
                objects.append({'oid': oid, 'magic': magic, 'type': asn,
                                'access': READ_ONLY if flags & PF_STATUS else READ_WRITE,
                                'param': name, 'line': lineno})
                magic += 1
        except MibError as e:
            raise MibError('%s:%d: %s' % (path, lineno, e))
    seen_oid, seen_name = {}, {}
    for o in objects:
        key = tuple(o['oid'])
        if key in seen_oid:
            raise MibError('%s:%d: identifier %s also on line %d'
                           % (path, o['line'], '.'.join(map(str, key)), seen_oid[key]))
        seen_oid[key] = o['line']
        if o['param'] is not None:
            if o['param'] in seen_name:
                raise MibError('%s:%d: %s also on line %d'
                               % (path, o['line'], o['param'], seen_name[o['param']]))
            seen_name[o['param']] = o['line']
    return objects


def generate(objects):
    out = ['// Generated by tools/gen_mibobjects.py from src/snmp/mibobjects.txt and',
           '// src/params/paramdefs.txt. Do not edit.',
           '#include "snmp/mib.h"',
           '',
           'static_assert(kKorAutoMibSize == %d, "the object table\'s size");' % len(objects),
           '',
           'const MibVariable korAutoMibVariables[kKorAutoMibSize] = {']
    for o in objects:
        name = '"%s"' % o['param'] if o['param'] else 'nullptr'
        out.append('    {%d, 0x%02x, %d, %s, %d, {%s}},'
                   % (o['magic'], o['type'], o['access'], name, len(o['oid']),
                      ', '.join('%du' % a for a in o['oid'])))
    out.append('};')
    return '\n'.join(out) + '\n'


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    try:
        params, tables = gen_paramdefs.read(sys.argv[2])
        by_name, _ = gen_paramdefs.check(params, tables)
        objects = build(read(sys.argv[1]), sys.argv[1], by_name)
    except (MibError, gen_paramdefs.DefError) as e:
        sys.stderr.write('gen_mibobjects: %s\n' % e)
        return 1
    with open(sys.argv[3], 'w', encoding='ascii', newline='\n') as f:
        f.write(generate(objects))
    return 0


if __name__ == '__main__':
    sys.exit(main())
