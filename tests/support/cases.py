"""The frame of the case files that run in a sandbox's peer namespace
(tests/usbserver/server_cases.py, tests/web/web_cases.py): a case holds, or raises
Failed with its reason; main runs one case by name and exits 0, 1 or 2 (usage)."""
import sys


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def say(text):
    print(text, flush=True)


def main(argv, cases, doc, set_root, errors=()):
    """Runs the case argv[1] of cases against the appliance root argv[0], which set_root
    receives first; errors are the exceptions besides Failed and OSError that fail it."""
    if len(argv) != 2 or argv[1] not in cases:
        print(doc + "\ncases: " + " ".join(sorted(cases)), file=sys.stderr)
        return 2
    set_root(argv[0])
    try:
        cases[argv[1]]()
    except (Failed, OSError) + tuple(errors) as e:
        print(f"FAILED: {type(e).__name__}: {e}", flush=True)
        return 1
    print("passed", flush=True)
    return 0
