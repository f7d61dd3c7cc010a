#!/usr/bin/env python3
"""Window tests for fernsift, each case under its own Xvfb:

  start_failure     no usable display, or no web view: exit status 101 and the message
  real_page         the real program shows the embedded page under its security policy
  bridge            the test page's button goes through bridge.ts into the real core; the
                    bridge's answers, events, errors, open dialog seam and navigation guard
  native_dialog     the real GTK open dialog: file, folder, cancel
  local_storage     local storage written in one run is read back in the next
  drop              a real XDND drag from another X client reaches the page as over/leave/drop
  close_while_busy  closing the window while a worker command is blocked ends the process
                    at once, with status 0

Usage: shell_tests.py CASE --program P --test-program T --cli C --helper H --artifacts DIR
       shell_tests.py wrap EXIT_FILE PROGRAM   (runs PROGRAM, writes its exit status to EXIT_FILE)
"""

import argparse
import base64
import contextlib
import fcntl
import hashlib
import json
import os
import re
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
from rig import Failure, check, check_equal  # noqa: E402

START_FAILURE = "アプリケーションの起動に失敗しました: "
APP_ID = "io.github.fernsift.Fernsift"
ORIGIN = "app://localhost/"

# File names that have to cross the bridge unchanged: blanks, quotes, backslash, percent and
# hash (URI syntax in drops), non-ASCII, and U+2028/U+2029 (line terminators in script text).
AWKWARD_NAMES = [
    "IMG_0001.CR3",
    "日本語 写真.nef",
    "quote'\"back\\slash.dng",
    "per%20cent#hash?.arw",
    "line\u2028sep\u2029para.raf",
]


class Context:
    def __init__(self, args, tmp, log):
        self.args = args
        self.tmp = tmp
        self.log = log


@contextlib.contextmanager
def desktop(ctx, extra_env=None, screen="1280x1024x24"):
    """Xvfb plus WebKitWebDriver; yields (driver, env)."""
    with rig.xvfb(ctx.log, screen) as display:
        env = rig.base_env(ctx.tmp, display)
        env.update(extra_env or {})
        driver = rig.WebDriver(env, ctx.log)
        try:
            yield driver, env
        finally:
            driver.close()


def make_tree(root, names):
    os.makedirs(root, exist_ok=True)
    for i, name in enumerate(names):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"x" * (i + 1))


def cli(ctx, command, args):
    r = subprocess.run([ctx.args.cli, "invoke", command], input=json.dumps(args).encode(),
                       capture_output=True, timeout=60)
    # split("\n"), not splitlines(): U+2028 inside a JSON string is not a line break here.
    return json.loads(r.stdout.decode().rstrip("\n").split("\n")[-1])


def invoke(session, command, args):
    return session.execute_async(
        "const [command, args] = arguments, done = arguments[arguments.length - 1];"
        "window.bridge.invoke(command, args).then("
        "  (value) => done({ok: true, value}), (error) => done({ok: false, error}));",
        command, args)


# ---------------------------------------------------------------------------------------------

def case_start_failure(ctx):
    env = rig.base_env(ctx.tmp)
    unused = next(n for n in range(1000, 1100) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
    with rig.xvfb(ctx.log) as display:
        rows = [
            ("no DISPLAY", {}),
            ("DISPLAY names no server", {"DISPLAY": f":{unused}"}),
            ("the web view's process dies at start",
             {"DISPLAY": display, "LD_PRELOAD": ctx.args.crash_shim}),
        ]
        for name, extra in rows:
            start_fails(ctx, name, {**env, **extra})


def start_fails(ctx, name, env):
    r = subprocess.run([ctx.args.program], env=env, capture_output=True, timeout=60,
                       start_new_session=True)
    err = r.stderr.decode("utf-8", "replace")
    check_equal(r.returncode, 101, f"{name}: exit status")
    lines = [line for line in err.splitlines() if line.startswith(START_FAILURE)]
    check(len(lines) == 1 and len(lines[0]) > len(START_FAILURE),
          f"{name}: start-up failure message with a reason on stderr, got {err!r}")


def case_real_page(ctx):
    artifacts = ctx.args.artifacts
    os.makedirs(artifacts, exist_ok=True)
    with desktop(ctx) as (driver, env):
        s = driver.session(ctx.args.program)
        s.wait_for("document.readyState === 'complete'", "the page to load")
        check_equal(s.url(), ORIGIN + "index.html", "page address")
        check_equal(s.title(), "Fernsift", "page title")
        check(s.execute("return !!document.querySelector('.app-title') && "
                        "!!document.querySelector('#copy-btn');"),
              "the real page's title and copy button")
        # The theme bootstrap is the page's inline script: it runs only if its hash is in the
        # policy. The stylesheet must arrive with its content type to be applied.
        check(s.execute("return document.documentElement.getAttribute('data-theme');")
              in ("light", "dark"), "the inline theme script ran")
        check(s.execute("return document.styleSheets.length > 0 && [...document.styleSheets]"
                        ".every((sheet) => sheet.cssRules.length > 0);"),
              "stylesheets loaded")

        # Every file is served with an explicit type; the page with the policy, its inline
        # scripts' hashes included, directives in order.
        served = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const urls = ['/index.html', ...[...document.querySelectorAll("
            "  'script[src], link[rel=stylesheet]')].map((e) => e.src || e.href)];"
            "Promise.all(urls.map(async (u) => { const r = await fetch(u);"
            "  return {url: r.url, status: r.status, type: r.headers.get('content-type'),"
            "          csp: r.headers.get('content-security-policy'), text: await r.text()}; }))"
            ".then(done, (e) => done(String(e)));")
        check(isinstance(served, list), f"fetching the page's files: {served}")
        for f in served:
            check_equal(f["status"], 200, f"status of {f['url']}")
            expected_type = {"html": "text/html", "js": "text/javascript",
                             "css": "text/css"}[f["url"].rsplit(".", 1)[1]]
            check_equal(f["type"], expected_type + "; charset=utf-8", f"type of {f['url']}")
        index = served[0]
        hashes = " ".join(
            "'sha256-" + base64.b64encode(hashlib.sha256(m.group(2).encode()).digest()).decode()
            + "'"
            for m in re.finditer(r"<script\b([^>]*)>([\s\S]*?)</script>", index["text"], re.I)
            if not re.search(r"\bsrc\s*=", m.group(1)))
        check_equal(index["csp"],
                    f"default-src 'self'; script-src 'self' {hashes}; "
                    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
                    "connect-src 'self'; object-src 'none'; base-uri 'self'; "
                    "form-action 'none'; frame-ancestors 'none'",
                    "content security policy")

        wid = rig.window_id(env, "Fernsift")
        _, _, width, height = rig.window_geometry(env, wid)
        check_equal((width, height), (620, 860), "window size at start")
        hints = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS", "WM_CLASS"], env=env,
                               capture_output=True, text=True, check=True).stdout
        check("minimum size: 520 by 500" in hints, f"minimum size hint, got {hints!r}")
        check(APP_ID in hints, f"window class is the application id, got {hints!r}")

        s.wait_for("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame("
                   "() => r(true))))", "two frames")
        shot = os.path.join(artifacts, "fernsift-window.png")
        subprocess.run(["import", "-window", wid, shot], env=env, check=True)
        s.screenshot(os.path.join(artifacts, "fernsift-page.png"))
        colours = subprocess.run(["identify", "-format", "%k", shot], capture_output=True,
                                 text=True, check=True).stdout
        check(int(colours) > 16, f"the window shows the page ({colours} colours in {shot})")
        s.delete()


def case_bridge(ctx, part_bytes=None):
    folder = os.path.join(ctx.tmp, "photos")
    make_tree(folder, AWKWARD_NAMES + ["sub/deep.ARW", "notes.txt"])
    other = os.path.join(ctx.tmp, "other")
    make_tree(other, ["only.nef"])
    dialog_file = os.path.join(ctx.tmp, "dialog-answer")

    extra = {"FERNSIFT_TEST_OPEN_DIALOG": dialog_file}
    if part_bytes is not None:
        extra["FERNSIFT_TEST_PART_BYTES"] = str(part_bytes)
    with desktop(ctx, extra) as (driver, env):
        s = driver.session(ctx.args.test_program)
        s.wait_for("document.body && document.body.dataset.ready === '1'", "the test page")

        # Security policy: the hashed inline script ran, the unhashed one was stopped.
        check(s.execute("return window.hashedInlineRan === true;"), "hashed inline script ran")
        check(s.execute("return window.unhashedInlineRan === undefined;"),
              "unhashed inline script was blocked")
        check(s.execute("return window.cspViolations.some((d) => d.startsWith('script-src'));"),
              "the block was reported as a script-src violation")

        # The button's handler goes through the bridge into the core and shows the answer,
        # which must be exactly what the CLI (same dispatcher) answers.
        scan_args = {"path": folder, "targetType": "raw", "extraRawExtensions": [],
                     "recursive": True}
        expected = cli(ctx, "scan_target_folder", scan_args)["result"]
        check_equal(sorted(e["filename"] for e in expected),
                    sorted(AWKWARD_NAMES + ["deep.ARW"]), "CLI scan of the fixture")
        if part_bytes is not None:
            raw = s.execute_async(
                "const [args] = arguments, done = arguments[arguments.length - 1];"
                "window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({kind: 'invoke',"
                "  command: 'scan_target_folder', args})).then(done, (e) => done(String(e)));",
                scan_args)
            check(raw.startswith("\u0001"), f"the scan's answer came as a header of parts: {raw!r}")
        field, button = s.find("#folder"), s.find("#scan")
        s.type(field, folder)
        s.click(button)
        state = s.wait_for("document.querySelector('#answer').dataset.state", "the scan answer")
        check_equal(state, "ok", "scan through the button")
        check_equal(json.loads(s.execute("return document.querySelector('#answer').textContent;")),
                    expected, "scan answer shown by the page")
        missing = os.path.join(ctx.tmp, "no such folder")
        s.type(field, missing)
        s.click(button)
        s.wait_for("document.querySelector('#answer').dataset.state", "the error answer")
        check_equal(s.execute("return [document.querySelector('#answer').dataset.state,"
                              " document.querySelector('#answer').textContent];"),
                    ["error", cli(ctx, "scan_target_folder", {**scan_args, "path": missing})
                     ["error"]], "error of a missing folder")

        # Answers find their calls by id, however they interleave.
        many = s.execute_async(
            "const [a, b] = arguments, done = arguments[arguments.length - 1];"
            "const scan = (path) => window.bridge.invoke('scan_target_folder', {path,"
            "  targetType: 'raw', extraRawExtensions: [], recursive: true});"
            "Promise.all(Array.from({length: 16}, (_, i) => scan(i % 2 ? b : a)"
            "  .then((r) => r.length))).then(done, (e) => done(String(e)));",
            folder, other)
        check_equal(many, [len(expected) if i % 2 == 0 else 1 for i in range(16)],
                    "16 concurrent scans")

        # Matching, and commands that run on the UI thread.
        names = {"sourceBasenames": ["img_0001", "zzz", "deep"],
                 "sourceFilenames": [None, None, "deep.jpg"]}
        match = invoke(s, "match_files", {**names, "target": expected})
        check(match["ok"] and [m["matched"] for m in match["value"]] == [True, False, True],
              f"match_files: {match}")
        check_equal(match["value"], cli(ctx, "match_files", {**names, "target": expected})["result"],
                    "match_files through the bridge and through the CLI")
        check_equal(invoke(s, "cancel_copy", {}), {"ok": True, "value": None}, "cancel_copy")

        # A scan kept in the core answers a token; matching against the token gives the same
        # rows, their targets reduced to what the page shows and copies.
        kept = invoke(s, "scan_target_folder", {**scan_args, "keep": True})
        check(kept["ok"] and kept["value"]["count"] == len(expected)
              and isinstance(kept["value"]["token"], str), f"kept scan: {kept}")
        by_token = invoke(s, "match_files", {**names, "targetToken": kept["value"]["token"]})
        reduced = [{**m, "target": m["target"] and {k: m["target"][k]
                                                    for k in ("path", "filename", "size")}}
                   for m in match["value"]]
        check_equal(by_token, {"ok": True, "value": reduced}, "match_files by token")
        unknown = invoke(s, "match_files", {**names, "targetToken": "target-0"})
        check(not unknown["ok"] and "targetToken" in unknown["error"],
              f"a token the core does not hold: {unknown}")
        rows = [
            ("unknown command", "remove_everything", {}, "Unknown command: remove_everything"),
            ("argument error", "scan_source_folder",
             {"path": folder, "sourceType": "JPEG", "extraRawExtensions": [],
              "recursive": False}, None),
        ]
        for name, command, args, text in rows:
            got = invoke(s, command, args)
            want = text if text is not None else cli(ctx, command, args)["error"]
            check_equal(got, {"ok": False, "error": want}, name)

        # Events reach listeners before the command's answer; unlisten stops delivery.
        out_dir = os.path.join(ctx.tmp, "out")
        copy_args = {"files": [{"sourcePath": e["path"], "destinationFilename": e["filename"]}
                               for e in expected[:3]],
                     "outputDir": out_dir, "verifyMode": "normal", "operationMode": "copy",
                     "conflictMode": "rename", "copySidecarXmp": False, "parallelCount": 2}
        log = s.execute_async(
            "const [args] = arguments, done = arguments[arguments.length - 1];"
            "const log = [], silent = [];"
            "window.bridge.listen('copy-progress', () => silent.push(1))();"
            "const off = ['copy-progress', 'copy-completed'].map((name) =>"
            "  window.bridge.listen(name, (e) => log.push([e.event, e.payload])));"
            "window.bridge.invoke('execute_copy', args).then((report) => {"
            "  log.push(['answer', report]); off.forEach((f) => f());"
            "  done({log, silent: silent.length}); }, (e) => done(String(e)));",
            copy_args)
        check(isinstance(log, dict), f"execute_copy: {log}")
        kinds = [entry[0] for entry in log["log"]]
        check_equal(kinds, ["copy-progress"] * 3 + ["copy-completed", "answer"], "event order")
        check_equal(log["log"][3][1], {"report": log["log"][4][1]}, "copy-completed payload")
        check_equal(log["log"][4][1]["succeeded"], 3, "files copied")
        check_equal(log["silent"], 0, "events after unlisten")
        for e in expected[:3]:
            with open(os.path.join(out_dir, e["filename"]), "rb") as f:
                check_equal(len(f.read()), e["size"], "copied " + e["filename"])

        # Messages that bridge.ts never sends still get their own answer, an error text, and
        # nothing breaks. The start of each error text.
        malformed = [
            ("not JSON", "{nope", "Malformed message: "),
            ("not text", {"kind": "invoke"}, "Malformed message: "),
            ("truncated", '{"kind":"invoke","command":"match_files","args":{', "Malformed message"),
            ("no kind", '{"id":902}', 'Malformed message: no "kind"'),
            ("unknown kind", '{"kind":"eval","code":"1"}', 'Malformed message: unknown kind'),
            ("command not text", '{"kind":"invoke","command":5,"args":{}}',
             'Malformed message: no "command"'),
            ("no args", '{"kind":"invoke","command":"scan_source_folder"}',
             'Malformed message: no "args"'),
            ("args not an object (UI thread)", '{"kind":"invoke","command":"cancel_copy","args":[1]}',
             "Invalid arguments for command 'cancel_copy': expected an object"),
            ("args not an object (worker)", '{"kind":"invoke","command":"parse_list_file","args":"x"}',
             "Invalid arguments for command 'parse_list_file': expected an object"),
            ("dialog options of the wrong type",
             '{"kind":"open-dialog","options":{"directory":"yes"}}', "Malformed message: "),
        ]
        replies = s.execute_async(
            "const [messages] = arguments, done = arguments[arguments.length - 1];"
            "Promise.all(messages.map((m) => window.webkit.messageHandlers.ipc.postMessage(m).then("
            "  (value) => ['answered', value],"
            "  (error) => ['rejected', error instanceof Error ? error.message : error])))"
            ".then(done, (e) => done(String(e)));",
            [m for _, m, _ in malformed])
        for (name, _, start), (how, text) in zip(malformed, replies):
            check(how == "rejected" and isinstance(text, str) and text.startswith(start),
                  f"{name}: expected a rejection starting {start!r}, got {how} {text!r}")
        check_equal(invoke(s, "cancel_copy", {}), {"ok": True, "value": None},
                    "a command after the malformed messages")

        # Open dialog: the test seam answers with the bytes of the answer file, or cancels.
        chosen = os.path.join(ctx.tmp, AWKWARD_NAMES[4] + " " + AWKWARD_NAMES[2] + ".txt")
        with open(dialog_file, "wb") as f:
            f.write(chosen.encode())
        options = {"directory": False, "title": "リストファイルを選択",
                   "filters": [{"name": "テキストファイル", "extensions": ["txt"]}]}
        open_dialog = ("const [o] = arguments, done = arguments[arguments.length - 1];"
                       "window.bridge.openDialog(o).then((path) => done({path}),"
                       " (error) => done({error}));")
        check_equal(s.execute_async(open_dialog, options), {"path": chosen}, "chosen file")
        with open(dialog_file + ".request", encoding="utf-8") as f:
            check_equal(json.load(f), options, "what the page asked the dialog for")
        os.unlink(dialog_file)
        check_equal(s.execute_async(open_dialog, {"directory": True, "title": "Folder"}),
                    {"path": None}, "cancelled dialog")
        with open(dialog_file + ".request", encoding="utf-8") as f:
            check_equal(json.load(f), {"directory": True, "title": "Folder", "filters": []},
                        "folder request")

        # Navigation away from the app, and new windows, are refused.
        s.execute("window.stayed = true;")
        for target in ["https://example.com/", "file:///etc/passwd", "about:blank"]:
            s.execute("location.href = arguments[0];", target)
            s.execute("window.open(arguments[0]);", target)
        time.sleep(1.0)
        check_equal(s.url(), ORIGIN + "index.html", "address after navigation attempts")
        check(s.execute("return window.stayed === true;"), "the page was not replaced")
        check_equal(len(s.call("GET", "/window/handles")), 1, "window count")
        s.delete()


def case_bridge_in_parts(ctx):
    """The same bridge with every answer and event payload longer than 64 bytes sent in parts:
    the values, the order of events and answers, and the errors come out as whole."""
    case_bridge(ctx, part_bytes=64)


def case_native_dialog(ctx):
    """The real GTK file chooser, driven by keyboard: a file, a folder, and a cancel."""
    folder = os.path.join(ctx.tmp, "lists")
    make_tree(folder, ["picks.TXT", "other.csv", "sub/inner.txt"])
    rows = [
        ("a file, absolute path typed",
         {"directory": False, "title": "Pick a list",
          "filters": [{"name": "Text files", "extensions": ["txt"]}]},
         os.path.join(folder, "picks.TXT"), os.path.join(folder, "picks.TXT")),
        # Typed relative to where the dialog opens: the folder of the last choice.
        ("a folder, relative to the last folder used",
         {"directory": True, "title": "Pick a folder"}, "sub", os.path.join(folder, "sub")),
        ("cancelled", {"directory": True, "title": "Cancel me"}, None, None),
    ]
    with desktop(ctx) as (driver, env):
        s = driver.session(ctx.args.test_program)
        s.wait_for("document.body && document.body.dataset.ready === '1'", "the test page")
        for name, options, typed, answer in rows:
            s.execute("window.dialogResult = undefined; window.bridge.openDialog(arguments[0])"
                      ".then((path) => { window.dialogResult = {path}; },"
                      " (error) => { window.dialogResult = {error}; });", options)
            wid = rig.window_id(env, options["title"])
            # Keys typed before the chooser is ready get lost on a busy machine: try again
            # while the dialog is still open.
            result = None
            for _ in range(4):
                time.sleep(0.5)
                if subprocess.run(["xdotool", "getwindowname", wid], env=env,
                                  capture_output=True).returncode != 0:
                    break  # closed: the answer is on its way
                subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env,
                               capture_output=True)
                if typed is None:
                    rig.xdotool(env, "key", "Escape")
                else:
                    rig.xdotool(env, "key", "ctrl+l")
                    time.sleep(0.3)
                    rig.xdotool(env, "key", "ctrl+a")
                    rig.xdotool(env, "type", "--delay", "20", typed)
                    time.sleep(0.3)
                    rig.xdotool(env, "key", "Return")
                with contextlib.suppress(Failure):
                    result = s.wait_for("window.dialogResult", "the answer", 5)
                if result:
                    break
            result = result or s.wait_for("window.dialogResult", f"the answer ({name})", 20)
            check_equal(result, {"path": answer}, name)
        s.delete()


def case_local_storage(ctx):
    value = "値 ✓ \u2028 " + str(time.time())
    with desktop(ctx) as (driver, env):
        first = driver.session(ctx.args.program)
        first.wait_for("document.readyState === 'complete'", "the page (first run)")
        first.execute("localStorage.setItem('fernsift-shell-test', arguments[0]);"
                      "localStorage.setItem('fernsift-parallel-count', '3');", value)
        first.delete()
        rig.wait_until(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Fernsift$"], env=env,
            capture_output=True).returncode != 0, 30, "the first window to close", 0.2)
        second = driver.session(ctx.args.program)
        second.wait_for("document.readyState === 'complete'", "the page (second run)")
        check_equal(second.execute("return localStorage.getItem('fernsift-shell-test');"),
                    value, "value read back in the second run")
        second.delete()
    check(os.path.isdir(os.path.join(env["XDG_DATA_HOME"], APP_ID)),
          "the web view keeps its data under the user's data folder for the application id")

    # fernsift-cli pull takes the window's parallel count from the same store.
    make_tree(os.path.join(ctx.tmp, "picks"), ["A.jpg"])
    make_tree(os.path.join(ctx.tmp, "card"), ["A.CR3"])
    r = subprocess.run([ctx.args.cli, "pull", "--picks", os.path.join(ctx.tmp, "picks"),
                        "--from", os.path.join(ctx.tmp, "card"), "--to", os.path.join(ctx.tmp, "out")],
                       env=env, capture_output=True, text=True, timeout=60)
    check_equal((r.returncode, r.stdout.splitlines()[1].rsplit(", ", 1)[-1]), (0, "3 at once."),
                f"the CLI's parallel count from the window's store ({r.stderr})")


def drag(env, start, end, steps=12, release=True):
    """Presses at start, moves to end in steps, releases (or not)."""
    rig.xdotool(env, "mousemove", *start)
    time.sleep(0.2)
    rig.xdotool(env, "mousedown", 1)
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i // steps
        y = start[1] + (end[1] - start[1]) * i // steps
        rig.xdotool(env, "mousemove", x, y)
        time.sleep(0.05)
    time.sleep(0.3)
    if release:
        rig.xdotool(env, "mouseup", 1)


@contextlib.contextmanager
def drag_source(ctx, env, paths, x, y):
    env = {k: v for k, v in env.items() if k != "GDK_SCALE"}  # placed in physical pixels
    proc = subprocess.Popen([ctx.args.helper, "drag-source", str(x), str(y), *paths], env=env,
                            stdout=subprocess.PIPE, stderr=ctx.log, start_new_session=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        check(ready and proc.stdout.readline().strip() == b"ready", "drag source window")
        time.sleep(0.3)
        yield proc
    finally:
        rig.stop_group(proc)


def case_drop(ctx):
    folder = os.path.join(ctx.tmp, "dropped")
    make_tree(folder, AWKWARD_NAMES)
    paths = [os.path.join(folder, n) for n in AWKWARD_NAMES] + [folder]
    # At scale 2 logical and physical pixels differ, which the drop position has to show.
    for scale in (1, 2):
        try:
            drop_at_scale(ctx, paths, scale)
        except Failure as e:
            raise Failure(f"at scale {scale}: {e}") from None


def drop_at_scale(ctx, paths, scale):
    screen = f"{1280 * scale}x{1024 * scale}x24"
    with desktop(ctx, {"GDK_SCALE": str(scale)}, screen) as (driver, env):
        s = driver.session(ctx.args.test_program)
        s.wait_for("document.body && document.body.dataset.ready === '1'", "the test page")
        wid = rig.window_id(env, "Fernsift")
        wx, wy, _, _ = rig.window_geometry(env, wid)
        box = s.execute("const r = document.querySelector('#drop-target').getBoundingClientRect();"
                        "return [r.left, r.top, r.width, r.height, window.devicePixelRatio];")
        check_equal(box[4], scale, "device pixel ratio")
        # X coordinates are physical pixels.
        target = (wx + int((box[0] + box[2] / 2) * scale), wy + int((box[1] + box[3] / 2) * scale))
        source = (800 * scale + 80, 180)  # middle of the drag source window

        # Into the window and back out: "over" notifications, then one "leave".
        with drag_source(ctx, env, paths, 800 * scale, 100):
            drag(env, source, target, release=False)
            drag_back = [(target[0] + (source[0] - target[0]) * i // 8,
                          target[1] + (source[1] - target[1]) * i // 8) for i in range(1, 9)]
            for point in drag_back:
                rig.xdotool(env, "mousemove", *point)
                time.sleep(0.05)
            rig.xdotool(env, "mouseup", 1)
            events = s.wait_for("window.drags.some((d) => d.type === 'leave') && window.drags",
                                "the leave notification", timeout=15)
        types = [e["type"] for e in events]
        check(types and set(types[:-1]) == {"over"} and types[-1] == "leave",
              f"over... then leave, got {types}")
        s.execute("window.drags = [];")

        # A drop on the target: every path byte for byte, the position where it was dropped.
        with drag_source(ctx, env, paths, 800 * scale, 100):
            drag(env, source, target)
            events = s.wait_for("window.drags.some((d) => d.type === 'drop') && window.drags",
                                "the drop notification", timeout=15)
        time.sleep(0.5)  # a "leave" sent after the drop would have arrived by now
        events = s.execute("return window.drags;")
        types = [e["type"] for e in events]
        check(types[-1] == "drop" and set(types[:-1]) == {"over"},
              f"over... then drop and no leave, got {types}")
        dropped = events[-1]
        check_equal(dropped["paths"], paths, "dropped paths")
        check_equal(s.url(), ORIGIN + "index.html", "the page after the drop (not navigated)")
        want = (target[0] - wx, target[1] - wy)
        got = (dropped["position"]["x"], dropped["position"]["y"])
        check(abs(got[0] - want[0]) <= scale and abs(got[1] - want[1]) <= scale,
              f"drop position in physical pixels: expected {want}, got {got}")
        check_equal(s.execute("const p = arguments[0];"
                              "return document.elementFromPoint(p.x / devicePixelRatio,"
                              " p.y / devicePixelRatio).id;", dropped["position"]),
                    "drop-target", "element under the drop position")
        s.delete()


def case_close_while_busy(ctx):
    # A write lease held here makes the worker's open() of the list file wait (up to the
    # kernel's lease-break time), so the command is certainly still running when the window
    # closes. (A copy would not do: it opens its sources without blocking.)
    source = os.path.join(ctx.tmp, "held.txt")
    with open(source, "wb") as f:
        f.write(b"IMG_0001\n")
    signal.signal(signal.SIGIO, signal.SIG_IGN)
    lease_fd = os.open(source, os.O_RDONLY)
    fcntl.fcntl(lease_fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
    with open("/proc/sys/fs/lease-break-time") as f:
        lease_break = int(f.read())
    exit_file = os.path.join(ctx.tmp, "exit-status")
    try:
        with desktop(ctx) as (driver, env):
            s = driver.session(sys.executable, [os.path.abspath(__file__), "wrap", exit_file,
                                                ctx.args.test_program])
            s.wait_for("document.body && document.body.dataset.ready === '1'", "the test page")
            s.execute("window.bridge.invoke('parse_list_file', {path: arguments[0]})"
                      ".then(() => { window.settled = true; }, () => { window.settled = true; });",
                      source)
            rig.wait_until(lambda: "BREAKING" in open("/proc/locks").read(), 30,
                           "the command to block on its file")
            check(not s.execute("return window.settled === true;"), "the command is running")
            # The blocked command holds a worker, not the UI thread: other commands still answer.
            check_equal(invoke(s, "cancel_copy", {}), {"ok": True, "value": None},
                        "a UI-thread command while a worker is blocked")
            check_equal(invoke(s, "parse_list_file", {"path": ctx.tmp})["ok"], False,
                        "another worker command while one is blocked")
            wid = rig.window_id(env, "Fernsift")
            closed_at = time.monotonic()
            subprocess.run([ctx.args.helper, "close", wid], env=env, check=True)
            rig.wait_until(lambda: os.path.exists(exit_file), 30, "the program to exit")
            took = time.monotonic() - closed_at
            with open(exit_file) as f:
                check_equal(f.read().strip(), "0", "exit status after closing")
            check(took < lease_break / 2,
                  f"exited while the command was still blocked (after {took:.1f} s)")
    finally:
        os.close(lease_fd)


def wrap(exit_file, program, *args):
    status = subprocess.call([program, *args])
    with open(exit_file + ".tmp", "w") as f:
        f.write(str(status))
    os.rename(exit_file + ".tmp", exit_file)
    return status


CASES = {
    "start_failure": case_start_failure,
    "real_page": case_real_page,
    "bridge": case_bridge,
    "bridge_in_parts": case_bridge_in_parts,
    "native_dialog": case_native_dialog,
    "local_storage": case_local_storage,
    "drop": case_drop,
    "close_while_busy": case_close_while_busy,
}


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "wrap":
        return wrap(*sys.argv[2:])
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    for name in ("program", "test-program", "cli", "helper", "crash-shim", "artifacts"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    return rig.run_case(CASES, Context, args, "fernsift-shell")


if __name__ == "__main__":
    sys.exit(main())
