"""Dumps the accessibility tree of a running program through AT-SPI and checks what it finds.

atspi_dump.py APP TIMEOUT CHECK...: waits up to TIMEOUT seconds for the application APP and for
every CHECK in its tree, then prints the tree (role | name | description) and exits 0 when every
CHECK was found, 1 otherwise. A CHECK is ROLE|NAME|DESCRIPTION; an empty part matches anything.
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find_app(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            return app
    return None


def walk(node, depth=0, out=None):
    out = [] if out is None else out
    try:
        role = node.get_role_name()
        name = node.get_name() or ""
        description = node.get_description() or ""
        count = node.get_child_count()
    except Exception:  # a node that went away while we read it
        return out
    out.append((depth, role, name, description))
    for i in range(count):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, depth + 1, out)
    return out


def matches(entry, check):
    role, name, description = (check.split("|") + ["", ""])[:3]
    return all(not want or want == got for want, got in zip((role, name, description), entry[1:]))


def main():
    app_name, timeout, checks = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    deadline = time.monotonic() + timeout
    tree, missing = [], checks
    while time.monotonic() < deadline:
        app = find_app(app_name)
        if app is not None:
            tree = walk(app)
            missing = [c for c in checks if not any(matches(e, c) for e in tree)]
            if not missing:
                break
        time.sleep(0.2)
    for depth, role, name, description in tree:
        print("%s%s | %s | %s" % ("  " * depth, role, name, description.replace("\n", " / ")))
    for check in missing:
        print("not found: " + check)
    if not tree:
        print("no application %s on the accessibility bus" % app_name)
    return 0 if tree and not missing else 1


sys.exit(main())
