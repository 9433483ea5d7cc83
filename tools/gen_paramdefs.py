#!/usr/bin/env python3
"""Turn src/params/paramdefs.txt into the C++ definition table of createParams.

usage: gen_paramdefs.py paramdefs.txt out.cpp

Families expand to one parameter per member, and the parameters are sorted
by the bytes of their names, the order the table's binary search needs.
The input is checked as it is read; any fault stops the build with the line
that caused it.
"""
import re
import sys

TOKEN = re.compile(r'"([^"]*)"|(\S+)')
CLASSES = {'int': 'Int', 'bool': 'Bool', 'text': 'Text', 'list': 'List',
           'ipv4': 'Ip4', 'ipv6': 'Ip6', 'mac': 'Mac'}


class DefError(Exception):
    pass


def tokens(line):
    out = []
    pos = 0
    while True:
        while pos < len(line) and line[pos] in ' \t':
            pos += 1
        if pos >= len(line):
            return out
        m = TOKEN.match(line, pos)
        if not m or (m.group(2) is not None and '"' in m.group(2)):
            raise DefError('bad token at column %d' % (pos + 1))
        # quoted texts are kept as (text,) so that they differ from bare words
        out.append((m.group(1),) if m.group(1) is not None else m.group(2))
        pos = m.end()


def quoted(tok, what):
    if not isinstance(tok, tuple):
        raise DefError('%s must be a quoted text' % what)
    return tok[0]


def bare(tok, what):
    if isinstance(tok, tuple):
        raise DefError('%s must not be quoted' % what)
    return tok


def expand(name):
    m = re.fullmatch(r'([A-Za-z_][A-Za-z0-9_]*?)(\d+)\.\.(\d+)', name)
    if m:
        first, last = int(m.group(2)), int(m.group(3))
        if m.group(2) != str(first) or first < 1 or last < first:
            raise DefError('bad member range %s' % name)
        return ['%s%d' % (m.group(1), n) for n in range(first, last + 1)]
    if not re.fullmatch(r'[A-Za-z_][A-Za-z0-9_]*', name):
        raise DefError('bad name %s' % name)
    return [name]


def int32(text, what):
    if not re.fullmatch(r'-?\d+', text):
        raise DefError('%s is not a number: %s' % (what, text))
    v = int(text)
    if not -2**31 <= v < 2**31:
        raise DefError('%s beyond 32 bits: %s' % (what, text))
    return v


def zone_rows(offset, zones):
    rows = [('optgroup', offset, '')]
    for z in zones:
        m = re.search(r'\(([^()]*)\)$', z)
        rows.append((z, z, offset + ' ' + m.group(1) if m else offset))
    return rows


def read(path):
    params = []      # dicts in file order
    tables = []      # dicts: lists, startup, rows
    current = None
    with open(path, encoding='utf-8') as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.rstrip('\n')
            try:
                if not line.strip() or line.lstrip().startswith('#'):
                    continue
                tok = tokens(line)
                head = tok[0]
                if head == 'param':
                    current = None
                    if len(tok) != 6:
                        raise DefError('param needs 5 fields')
                    _, name, cls, default, limits, flags = tok
                    cls = bare(cls, 'class')
                    if cls not in CLASSES:
                        raise DefError('unknown class %s' % cls)
                    flags = bare(flags, 'flags')
                    if not re.fullmatch(r'0x[0-9a-fA-F]{1,8}', flags):
                        raise DefError('bad flags %s' % flags)
                    p = {'names': expand(bare(name, 'name')), 'cls': cls,
                         'flags': int(flags, 16), 'line': lineno}
                    limits = bare(limits, 'limits')
                    if cls == 'int':
                        p['number'] = int32(bare(default, 'default'), 'default')
                        if limits == 'any':
                            p['limits'] = None
                        else:
                            m = re.fullmatch(r'(-?\d+)\.\.(-?\d+)', limits)
                            if not m:
                                raise DefError('bad limits %s' % limits)
                            p['limits'] = (int32(m.group(1), 'min'), int32(m.group(2), 'max'))
                    elif cls == 'bool':
                        d = bare(default, 'default')
                        if d not in ('on', 'off') or limits != '-':
                            raise DefError('bool needs on/off and no limits')
                        p['number'] = 1 if d == 'on' else 0
                    elif cls == 'text':
                        p['text'] = quoted(default, 'default')
                        m = re.fullmatch(r'(\d+)\.\.(\d+)', limits)
                        if not m:
                            raise DefError('bad length range %s' % limits)
                        p['limits'] = (int(m.group(1)), int(m.group(2)))
                    elif cls == 'list':
                        p['text'] = quoted(default, 'default')
                        p['count'] = int32(limits, 'option count')
                    else:
                        d = bare(default, 'default')
                        if cls == 'ipv4' and not re.fullmatch(
                                r'(25[0-5]|2[0-4]\d|1?\d?\d)(\.(25[0-5]|2[0-4]\d|1?\d?\d)){3}', d):
                            raise DefError('bad IPv4 default %s' % d)
                        if cls == 'ipv6' and not re.fullmatch(r'[0-9a-fA-F:.]+', d):
                            raise DefError('bad IPv6 default %s' % d)
                        if cls == 'mac' and not re.fullmatch(r'([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}', d):
                            raise DefError('bad MAC default %s' % d)
                        if limits != '-':
                            raise DefError('address classes have no limits')
                        p['text'] = d
                    params.append(p)
                elif head == 'options':
                    words = [bare(t, 'list name') for t in tok[1:]]
                    startup = bool(words) and words[-1] == 'startup'
                    if startup:
                        words = words[:-1]
                    if not words:
                        raise DefError('options names no list')
                    lists = [n for w in words for n in expand(w)]
                    current = {'lists': lists, 'startup': startup, 'rows': [], 'line': lineno}
                    tables.append(current)
                elif head == 'tzgroup':
                    if current is None:
                        raise DefError('tzgroup outside an options table')
                    texts = [quoted(t, 'tzgroup text') for t in tok[1:]]
                    if len(texts) < 2 or not re.fullmatch(r'UTC[+-]\d{1,2}:\d\d', texts[0]):
                        raise DefError('tzgroup needs an offset and zones')
                    current['rows'] += zone_rows(texts[0], texts[1:])
                elif isinstance(head, tuple):
                    if current is None:
                        raise DefError('option row outside an options table')
                    if len(tok) != 3:
                        raise DefError('an option row has 3 texts')
                    current['rows'].append(tuple(quoted(t, 'option text') for t in tok))
                else:
                    raise DefError('unknown line')
            except DefError as e:
                raise DefError('%s:%d: %s' % (path, lineno, e))
    return params, tables


def check(params, tables):
    by_name = {}
    for p in params:
        for n in p['names']:
            if n in by_name:
                raise DefError('line %d: %s defined twice' % (p['line'], n))
            if len(n.encode()) > 60:
                raise DefError('line %d: %s is longer than 60 bytes' % (p['line'], n))
            by_name[n] = p
    table_of = {}
    for t in tables:
        if not t['rows']:
            raise DefError('line %d: empty option table' % t['line'])
        for n in t['lists']:
            p = by_name.get(n)
            if p is None or p['cls'] != 'list':
                raise DefError('line %d: %s is not a list' % (t['line'], n))
            if n in table_of:
                raise DefError('line %d: %s has two option tables' % (t['line'], n))
            table_of[n] = t
    for n, p in by_name.items():
        if p['cls'] != 'list':
            continue
        t = table_of.get(n)
        if t is None:
            raise DefError('line %d: %s has no option table' % (p['line'], n))
        if len(t['rows']) != p['count']:
            raise DefError('line %d: %s counts %d options, its table has %d'
                           % (p['line'], n, p['count'], len(t['rows'])))
        values = [r[0] for r in t['rows']]
        if p['text'] == 'optgroup' or p['text'] not in values:
            raise DefError('line %d: default of %s is not an option' % (p['line'], n))
    return by_name, table_of


def c_text(s):
    out = []
    for b in s.encode('utf-8'):
        if b in (0x22, 0x5c) or b < 0x20 or b >= 0x7f:
            out.append('\\%03o' % b)
        else:
            out.append(chr(b))
    return '"' + ''.join(out) + '"'


def generate(params, tables, by_name, table_of):
    names = sorted(by_name, key=lambda n: n.encode())
    out = ['// Generated by tools/gen_paramdefs.py from src/params/paramdefs.txt. Do not edit.',
           '#include "params/paramdefs.h"',
           '',
           'namespace params_defs {',
           'namespace {',
           '']
    for i, t in enumerate(tables):
        out.append('P3Option options%d[%d] = {' % (i, len(t['rows'])))
        for r in t['rows']:
            out.append('    {%s, %s, %s},' % tuple(c_text(x) for x in r))
        out.append('};')
    limits = {}
    for n in names:
        lim = by_name[n].get('limits')
        if lim is not None and lim not in limits:
            limits[lim] = 'limits%d' % len(limits)
    for lim, ident in limits.items():
        out.append('const ParamLimits %s = {%d, %d};' % (ident, lim[0], lim[1]))
    out.append('}  // namespace')
    out.append('')
    out.append('const ParamDef kDefs[%d] = {' % len(names))
    for n in names:
        p = by_name[n]
        cls = CLASSES[p['cls']]
        lim = p.get('limits')
        lim_ref = '&' + limits[lim] if lim is not None else 'nullptr'
        opts = 'options%d' % tables.index(table_of[n]) if p['cls'] == 'list' else 'nullptr'
        text = c_text(p['text']) if 'text' in p else 'nullptr'
        kind = {'Int': 2 if lim is not None else 0, 'Bool': 2, 'Text': 2,
                'List': p.get('count', 0), 'Ip4': 0, 'Ip6': 0, 'Mac': 0}[cls]
        out.append('    {%s, ParamClass::%s, %d, %d, %s, %s, %s, 0x%08xu},'
                   % (c_text(n), cls, kind, p.get('number', 0), text, lim_ref, opts, p['flags']))
    out.append('};')
    out.append('const int kDefCount = %d;' % len(names))
    out.append('')
    startup = [(i, t) for i, t in enumerate(tables) if t['startup']]
    out.append('const OptionTable kStartupTables[%d] = {' % max(1, len(startup)))
    for i, t in startup:
        out.append('    {options%d, %d},' % (i, len(t['rows'])))
    out.append('};')
    out.append('const int kStartupTableCount = %d;' % len(startup))
    out.append('')
    out.append('}  // namespace params_defs')
    return '\n'.join(out) + '\n'


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        params, tables = read(sys.argv[1])
        by_name, table_of = check(params, tables)
    except DefError as e:
        sys.stderr.write('gen_paramdefs: %s\n' % e)
        return 1
    text = generate(params, tables, by_name, table_of)
    with open(sys.argv[2], 'w', encoding='ascii', newline='\n') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
