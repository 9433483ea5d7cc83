#!/usr/bin/env python3
"""Tests of tools/doccheck.py on a small tree of its own: each broken link, anchor and ./dev
command is a fault at its line, and what only looks like one is none."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'doccheck.py')

DEV = textwrap.dedent('''\
    #!/usr/bin/env bash
    main() {
      case "${1:-help}" in
        test) shift; cmd_test "$@" ;;
        run) shift; cmd_run "$@" ;;
        help|-h|--help) cmd_help ;;
      esac
    }
    ''')

SOUND_README = textwrap.dedent('''\
    # Front page

    Run `./dev test`, then ./dev run. See [the guide](docs/guide.md), its
    [second part](docs/guide.md#part-two-the-rest), [the tree](src/) and
    [home](https://example.com/x).

    ```
    ./dev run --fresh
    [not a link](nowhere.md)
    ```

    Code spans are no links: `[x](nowhere.md)`.

        indented code: [x](nowhere.md)

    ## Usage
    [up](#front-page) [again](#usage-1)

    ## Usage
    ''')

GUIDE = textwrap.dedent('''\
    # Guide
    ## Part two: the rest
    Back to [the front page](../README.md#usage) and [`the tree`](../src/main.cpp).

    [ref]: ../README.md#front-page
    ''')


def run_check(base):
    result = subprocess.run([sys.executable, CHECK, base], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


class DocCheck(unittest.TestCase):
    def setUp(self):
        """A sound tree, in a folder of its own."""
        temp = tempfile.TemporaryDirectory(prefix='doccheck-')
        self.addCleanup(temp.cleanup)
        self.base = temp.name
        self.write('dev', DEV)
        self.write('README.md', SOUND_README)
        self.write('docs/guide.md', GUIDE)
        self.write('src/main.cpp', 'int main() {}\n')

    def write(self, path, text):
        path = os.path.join(self.base, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)

    def test_a_sound_tree_passes(self):
        self.assertEqual(run_check(self.base), (0, ''))

    def test_each_broken_link_or_command_is_a_fault_at_its_line(self):
        # (file, its text, the fault)
        cases = [
            ('README.md', SOUND_README + 'See [gone](docs/gone.md).\n',
             'README.md:20: the link docs/gone.md points at nothing'),
            ('README.md', SOUND_README + 'See [part](docs/guide.md#part-three).\n',
             'README.md:20: the link docs/guide.md#part-three names no heading of docs/guide.md'),
            ('README.md', SOUND_README + '[third](#usage-2)\n',
             'README.md:20: the link #usage-2 names no heading of README.md'),
            ('README.md', SOUND_README + 'Then `./dev deploy --now`.\n',
             'README.md:20: ./dev has no command "deploy"'),
            ('README.md', SOUND_README + '```\n./dev bench\n```\n',
             'README.md:21: ./dev has no command "bench"'),
            ('docs/guide.md', GUIDE + '[ref2]: ../src/gone.cpp\n',
             'docs/guide.md:6: the link ../src/gone.cpp points at nothing'),
            ('docs/guide.md', GUIDE + '[out](../../elsewhere.md)\n',
             'docs/guide.md:6: the link ../../elsewhere.md leaves the repository'),
            # A file the docs link to is read too.
            ('docs/more.md', '# More\n[back](guide.md#guide)\n[x](guide.md#nope)\n',
             'docs/more.md:3: the link guide.md#nope names no heading of docs/guide.md'),
        ]
        for path, text, fault in cases:
            with self.subTest(fault=fault):
                self.setUp()
                self.write(path, text)
                code, output = run_check(self.base)
                self.assertEqual((code, output.strip()), (1, fault))


if __name__ == '__main__':
    unittest.main()
