#!/usr/bin/python3
# Answers the desktop portal's remote-desktop dialog as a user would, over the accessibility bus:
# ticks "Allow remote interaction", waits for "Share" to become usable and presses it. Prints
# "shared" when it did, or what it saw when no dialog came within the time given (seconds,
# default 40).
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find(node, role, name):
    try:
        if node.get_role_name() == role and name in (node.get_name() or ""):
            return node
        for i in range(node.get_child_count()):
            found = find(node.get_child_at_index(i), role, name)
            if found:
                return found
    except Exception:  # a node that went away while walking
        pass
    return None


def press(node):
    node.get_action_iface().do_action(0)


def main():
    end = time.time() + (float(sys.argv[1]) if len(sys.argv) > 1 else 40)
    seen = []
    while time.time() < end:
        desktop = Atspi.get_desktop(0)
        seen = []
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            seen.append(app.get_name())
            box = find(app, "check box", "Allow remote interaction")
            share = find(app, "push button", "Share")
            if not box or not share:
                continue
            if not box.get_state_set().contains(Atspi.StateType.CHECKED):
                press(box)
            for _ in range(100):
                if share.get_state_set().contains(Atspi.StateType.SENSITIVE):
                    break
                time.sleep(0.1)
            press(share)
            print("shared", flush=True)
            return 0
        time.sleep(0.3)
    print("no dialog; applications seen: " + ", ".join(seen), flush=True)
    return 1


sys.exit(main())
