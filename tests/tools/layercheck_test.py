#!/usr/bin/env python3
"""Tests of tools/layercheck.py: each way around the layers, tried on a copy of the tree, is a
fault naming its file and line; the tree as it stands has none.

usage: layercheck_test.py [COMPILE_COMMANDS]

With the plain build's compile_commands.json, it also compiles a file with src/net's flags: the
supplicant's door compiles there, any other header of the component does not.
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
CHECK = os.path.join(TOP, 'tools', 'layercheck.py')
# The plain build's compile database, when the test is given one.
COMPILE_COMMANDS = (sys.argv.pop(1) if __name__ == '__main__' and len(sys.argv) > 1
                    and not sys.argv[1].startswith('-') else None)


def run_check(base):
    result = subprocess.run([sys.executable, CHECK, base], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


class LayerCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix='layercheck-')
        cls.base = cls.temp.name
        for part in ('src', 'wireless', os.path.join('tests', 'support')):
            shutil.copytree(os.path.join(TOP, part), os.path.join(cls.base, part))

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def edit(self, path, line):
        """Appends line to a file of the copy until the end of the test case; its line number."""
        path = os.path.join(self.base, path)
        with open(path) as f:
            before = f.read()
        def write(text):
            with open(path, 'w') as f:
                f.write(text)
        self.addCleanup(write, before)
        write(before + ('' if before.endswith('\n') else '\n') + line + '\n')
        return before.count('\n') + 1 + (0 if before.endswith('\n') else 1)

    def test_the_tree_as_it_stands_passes(self):
        code, output = run_check(self.base)
        self.assertEqual((code, output), (0, ''))

    def test_each_bypass_is_a_fault_at_its_line(self):
        # (file, appended line, a text the fault must hold)
        cases = [
            # An include upward, in angle brackets: the include path src/ is global.
            ('src/core/utils.cpp', '#include <net/netif.h>', 'layer core includes net/netif.h (layer net above it)'),
            ('src/core/utils.cpp', '#  include "pages/http.h"', 'layer core includes pages/http.h'),
            # Upward by a relative path.
            ('src/core/utils.cpp', '#include "../app/wiring.h"', 'layer core includes app/wiring.h'),
            # Past the supplicant's door: relative, and through the component's top.
            ('src/net/wlan.cpp', '#include "../../wireless/src/utils/os.h"',
             'includes wireless/src/utils/os.h; only supp_entry.h is the door of wireless/src'),
            ('src/net/wlan.cpp', '#include <utils/eloop.h>', 'includes wireless/src/utils/eloop.h'),
            # The door from a layer not allowed to use it.
            ('src/web/httpd.cpp', '#include <supp_entry.h>', 'layer web includes wireless/src, which only net may reach'),
            # A layer reaching out of src/ altogether.
            ('src/core/utils.cpp', '#include "../../tests/support/files.h"', 'includes tests/support/files.h, outside src/'),
            # A test helper above its ceiling.
            ('tests/support/child.cpp', '#include "net/netif.h"', 'a file of layer core includes net/netif.h'),
            # The component reaching into the program, plainly and relatively.
            ('wireless/src/utils/os.cpp', '#include "core/hooks.h"', 'includes src/core/hooks.h, outside wireless/src'),
            ('wireless/src/utils/os.cpp', '#include "../../../src/core/hooks.h"', 'outside wireless/src'),
            # Upward inside the component.
            ('wireless/src/utils/os.cpp', '#include <eap/eap_common.h>', 'layer utils includes eap/eap_common.h'),
            # Links: every way a CMake file adds one.
            ('src/core/CMakeLists.txt', 'target_link_libraries(pmx_core PUBLIC pmx_app)',
             'layer core (pmx_core) links pmx_app (layer app above it)'),
            ('src/core/CMakeLists.txt', 'TARGET_LINK_LIBRARIES(pmx_core $<LINK_ONLY:pmx_web>)',
             'layer core (pmx_core) links pmx_web'),
            ('src/core/CMakeLists.txt', 'link_libraries(pmx_net)', 'links pmx_net (layer net above it)'),
            ('src/core/CMakeLists.txt', 'set_property(TARGET pmx_core APPEND PROPERTY INTERFACE_LINK_LIBRARIES pmx_web)',
             'layer core (pmx_core) links pmx_web'),
            ('src/core/CMakeLists.txt', 'set_target_properties(pmx_core PROPERTIES LINK_LIBRARIES "pmx_params;pmx_snmp")',
             'layer core (pmx_core) links pmx_snmp'),
            # A link written in another folder's file counts for its target's layer.
            ('src/app/CMakeLists.txt', 'target_link_libraries(pmx_params PRIVATE pmx_maint)',
             'layer params (pmx_params) links pmx_maint'),
            ('src/net/CMakeLists.txt', 'target_link_libraries(pmx_net PRIVATE supp_utils)',
             'links supp_utils of wireless/src; only supp_entry is its door'),
            ('src/web/CMakeLists.txt', 'target_link_libraries(pmx_web PRIVATE supp_entry)',
             'layer web (pmx_web) links supp_entry, which only net may reach'),
            ('wireless/src/utils/CMakeLists.txt', 'target_link_libraries(supp_utils PRIVATE pmx_core)',
             'supp_utils links pmx_core of src/'),
            ('wireless/src/utils/CMakeLists.txt', 'target_link_libraries(supp_utils PRIVATE supp_eap)',
             'layer utils (supp_utils) links supp_eap'),
        ]
        for path, line, fault in cases:
            with self.subTest(path=path, line=line):
                number = self.edit(path, line)
                code, output = run_check(self.base)
                self.doCleanups()
                self.assertEqual(code, 1, output)
                self.assertIn(f'{path}:{number}: ', output)
                self.assertIn(fault, output)

    def test_a_library_cycle_is_a_fault(self):
        self.edit('wireless/src/utils/CMakeLists.txt', 'target_link_libraries(supp_utils PUBLIC supp_drivers)')
        code, output = run_check(self.base)
        self.assertEqual(code, 1)
        self.assertIn('form a cycle', output)

    def test_comments_and_other_trees_are_not_read_as_links_or_includes(self):
        self.edit('src/core/CMakeLists.txt', '# target_link_libraries(pmx_core PUBLIC pmx_app)')
        self.edit('src/core/utils.cpp', '#include <vector>')
        self.assertEqual(run_check(self.base), (0, ''))


@unittest.skipUnless(COMPILE_COMMANDS, 'no compile_commands.json given')
class DoorCompiles(unittest.TestCase):
    """Only the door of the supplicant is on the program's include path."""

    @classmethod
    def setUpClass(cls):
        """src/net's compiler and flags, from the compile database."""
        with open(COMPILE_COMMANDS) as f:
            entry = next(e for e in json.load(f) if e['file'].endswith('src/net/wlan.cpp'))
        words = shlex.split(entry['command'])
        cls.compiler = words[1] if words[0].endswith('ccache') else words[0]
        cls.flags = [w for w in words[1:] if w.startswith(('-I', '-isystem', '-std', '-D'))]
        cls.directory = entry['directory']

    def compile(self, include):
        with tempfile.TemporaryDirectory() as temp:
            source = os.path.join(temp, 'probe.cpp')
            with open(source, 'w') as f:
                f.write(f'#include {include}\n')
            return subprocess.run([self.compiler, *self.flags, '-fsyntax-only', source],
                                  cwd=self.directory, capture_output=True, text=True)

    def test_the_door_compiles_and_nothing_else_of_the_component(self):
        self.assertEqual(self.compile('"supp_entry.h"').returncode, 0)
        for header in ('"utils/os.h"', '<utils/os.h>', '"entry/supp_entry.h"', '"ctrl_iface/supplicant.h"'):
            with self.subTest(header=header):
                result = self.compile(header)
                self.assertNotEqual(result.returncode, 0, header)
                self.assertIn('No such file', result.stderr)


if __name__ == '__main__':
    unittest.main()
