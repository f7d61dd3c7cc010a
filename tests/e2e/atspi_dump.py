#!/usr/bin/env python3
"""Prints, as JSON, the accessibility tree of one application as AT-SPI shows it to a screen
reader: every object with its role, name, description, object attributes, text and a few states.
Run with DBUS_SESSION_BUS_ADDRESS naming the session bus whose accessibility bus the
application uses.

Usage: atspi_dump.py NAME (an application whose name holds it, in any letter case)
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_NODES = 20000
STATES = {
    "focusable": Atspi.StateType.FOCUSABLE,
    "focused": Atspi.StateType.FOCUSED,
    "checked": Atspi.StateType.CHECKED,
    "enabled": Atspi.StateType.ENABLED,
    "showing": Atspi.StateType.SHOWING,
    "modal": Atspi.StateType.MODAL,
}


def node(obj):
    out = {"role": obj.get_role_name(), "name": obj.get_name() or "",
           "description": obj.get_description() or ""}
    try:
        out["attributes"] = dict(obj.get_attributes() or {})
    except Exception:  # noqa: BLE001 - an object may vanish while read
        out["attributes"] = {}
    try:
        text = obj.get_text_iface()
        if text is not None:
            out["text"] = Atspi.Text.get_text(text, 0, Atspi.Text.get_character_count(text))
    except Exception:  # noqa: BLE001
        pass
    try:
        states = obj.get_state_set()
        out["states"] = [name for name, state in STATES.items() if states.contains(state)]
    except Exception:  # noqa: BLE001
        out["states"] = []
    try:
        table = obj.get_table_iface()
        if table is not None:
            headers = []
            for column in range(Atspi.Table.get_n_columns(table)):
                header = Atspi.Table.get_column_header(table, column)
                headers.append(header.get_name() if header is not None else None)
            out["columnHeaders"] = headers
    except Exception:  # noqa: BLE001
        pass
    return out


def walk(obj, depth, parent, nodes):
    if obj is None or len(nodes) >= MAX_NODES or depth > 60:
        return
    me = node(obj)
    me["depth"] = depth
    me["parent"] = parent
    nodes.append(me)
    index = len(nodes) - 1
    try:
        count = obj.get_child_count()
    except Exception:  # noqa: BLE001
        return
    for i in range(count):
        try:
            child = obj.get_child_at_index(i)
        except Exception:  # noqa: BLE001
            continue
        walk(child, depth + 1, index, nodes)


def main():
    wanted = sys.argv[1].lower()
    desktop = Atspi.get_desktop(0)
    nodes = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        # The application is named after the program's id (for example io.github.x.Fernsift).
        if app is not None and wanted in (app.get_name() or "").lower():
            walk(app, 0, None, nodes)
    json.dump(nodes, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
