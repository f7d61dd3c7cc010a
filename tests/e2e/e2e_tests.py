#!/usr/bin/env python3
"""End-to-end tests: the real program under a private Xvfb, driven over WebDriver like a user,
on folders made here. Open dialogs are answered through the test build's seam; drops are real
XDND drags from another X client.

  copy_flow   JPEG folder -> RAW folder -> rows -> output -> copy: files on disk, the report with
              a failure whose name is markup, then a second job with a fresh progress layout
  list_source a list file with the target-type radios; a folder dropped on the list zone
  move_strict a strict move: progress, then verification, sources gone, the report
  cancel      cancel during a large copy: "Cancelling...", then the cancelled report
  selection   filters, search, bulk buttons and single ticks; a language switch while matched
  open_with   started with a list file and a folder ("Open with Fernsift"): both loaded, matched
  window      no menu of the web view's own (a text field keeps its menu), reloads refused, the
              window's size and place kept for the next start
  drop_pictures  several picture files dropped on step 1 are the selection
  reattach    the page is made again during a job: it follows the job to its report
  accessibility  the page as a screen reader sees it over AT-SPI (a private session bus and
              accessibility bus): names and roles of the controls, the grid's column headers,
              the announcements and the job dialog's name
  collision   two cards holding the same names: the undecided row shows its candidates with
              their previews, waits for a choice, and the copy takes exactly the file chosen
  proof       a strict copy's report saved as CSV, opened again, its folder verified; a
              cancelled strict move counts its copies as not verified
  resume_undo a move killed after its second source left the card; started again, the program
              offers the interrupted job, finishes it, then undoes it: the card is back as it
              was (every file's SHA-256) and the output holds none of the copies

Usage: e2e_tests.py CASE --program P --cli C --helper H --artifacts DIR
"""

import argparse
import contextlib
import json
import os
import re
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
import rig  # noqa: E402
from rig import Failure, check, check_equal  # noqa: E402

XSS_STEM = "<img src=x onerror=alert(1)>"


class App:
    """One window of the program in its own Xvfb, with the open dialog answered from a file."""

    def __init__(self, ctx, session, env):
        self.ctx = ctx
        self.s = session
        self.env = env
        self.answer = ctx.answer_file

    # -- page state ------------------------------------------------------------------------

    def js(self, script, *args):
        return self.s.execute(script, *args)

    def wait(self, expression, what, timeout=30):
        return self.s.wait_for(expression, what, timeout)

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return e ? e.textContent : null;", css)

    def view(self):
        """What the steps, the match section and the start button show."""
        return self.js(r"""
            const $ = (id) => document.getElementById(id);
            const shown = (e) => !!e && getComputedStyle(e).display !== 'none';
            return {
              source: $('source-path-display').textContent,
              target: $('target-path-display').textContent,
              output: $('output-path-display').textContent,
              matchShown: shown($('match-section')),
              summary: $('match-summary').textContent,
              noMatch: $('match-summary').classList.contains('no-match'),
              selection: $('selection-summary').textContent,
              button: $('copy-btn').textContent,
              enabled: !$('copy-btn').disabled,
              banner: shown($('error-banner')) ? $('error-banner').textContent : null,
            };""")

    def rows(self):
        """The rendered rows, top to bottom: name, size, status, ticked, disabled."""
        return self.js(r"""
            return [...document.querySelectorAll('#vl-tbody .vl-row')]
              .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
              .map((r) => { const box = r.querySelector('.row-check');
                return [r.children[1].textContent, r.children[2].textContent,
                        r.children[3].textContent, box.checked, box.disabled]; });""")

    # -- actions ---------------------------------------------------------------------------

    def click(self, css):
        # Centred first: WebDriver scrolls an element only to the window's edge, where the start
        # button's bar (always at the bottom) would take the click.
        element = self.s.find(css)
        self.js("arguments[0].scrollIntoView({block: 'center', inline: 'nearest'});",
                {rig.ELEMENT: element})
        self.s.click(element)

    def choose(self, zone_css, path):
        """Clicks a drop zone and answers its open dialog with path; returns the request."""
        request = self.answer + ".request"
        with contextlib.suppress(FileNotFoundError):
            os.unlink(request)
        with open(self.answer, "wb") as f:
            f.write(path.encode())
        self.click(zone_css)
        rig.wait_until(lambda: os.path.exists(request), 30, f"the open dialog of {zone_css}")
        with open(request, encoding="utf-8") as f:
            return json.load(f)

    def set_language(self, code):
        self.click("#lang-btn")
        self.click(f'.lang-option[data-lang="{code}"]')
        self.wait(f"document.documentElement.lang === {json.dumps(code)}", f"language {code}")

    def open_matches(self):
        if self.js("return document.getElementById('match-accordion-btn')"
                   ".getAttribute('aria-expanded');") != "true":
            self.click("#match-accordion-btn")
        self.wait("document.querySelectorAll('#vl-tbody .vl-row').length > 0 || "
                  "document.getElementById('vl-tbody').style.height === '0px'", "the rows")

    def record_dialog(self):
        """From now on, keeps a snapshot of the job dialog after each change, in order."""
        self.js(r"""
            const d = document.getElementById('progress-dialog');
            const text = (id) => { const e = d.querySelector('#' + id); return e ? e.textContent : null; };
            const snap = () => {
              const cancel = d.querySelector('#pd-cancel-btn');
              return {open: d.open, title: d.querySelector('.progress-title')?.textContent ?? null,
                      count: text('pd-count'), bytes: text('pd-bytes'), verify: text('pd-verify-count'),
                      current: text('pd-current-file'), speed: text('pd-speed'), eta: text('pd-eta'),
                      cancel: cancel ? [cancel.textContent, cancel.disabled] : null,
                      verifyShown: !!d.querySelector('#pd-verify-section') &&
                        getComputedStyle(d.querySelector('#pd-verify-section')).display !== 'none',
                      result: !!d.querySelector('.result-summary')};
            };
            window.dialogLog = [];
            window.dialogObserver?.disconnect();
            window.dialogObserver = new MutationObserver(() => window.dialogLog.push(snap()));
            window.dialogObserver.observe(d, {subtree: true, childList: true, characterData: true,
                                              attributes: true, attributeFilter: ['open', 'disabled']});
            """)

    def dialog_log(self):
        return self.js("return window.dialogLog;")

    def result(self):
        """The result view: title, cancel summary, boxes (classes, number, label), failures."""
        return self.js(r"""
            const d = document.getElementById('progress-dialog');
            const summary = d.querySelector('.cancel-summary');
            return {
              title: d.querySelector('.progress-title').textContent,
              cancelSummary: summary ? summary.textContent : null,
              stats: [...d.querySelectorAll('.result-stat')].map((b) => [b.className,
                b.querySelector('.result-stat-num').textContent, b.querySelector('.result-stat-label').textContent]),
              failures: [...d.querySelectorAll('.failure-item')].map((i) => [
                i.querySelector('strong').textContent, i.querySelector('.failure-reason').textContent]),
              failureTitle: d.querySelector('.result-failures h3')?.textContent ?? null,
              markup: d.querySelectorAll('.result-failures img').length,
            };""")

    def wait_result(self, timeout=60):
        self.wait("document.querySelector('#progress-dialog .result-summary') !== null",
                  "the result view", timeout)
        return self.result()

    def close_result(self):
        self.click("#pd-close-btn")
        self.wait("!document.getElementById('progress-dialog').open", "the dialog to close")


@contextlib.contextmanager
def app(ctx, storage=None, args=(), allow_reload=True, env_extra=None):
    """The program in a fresh Xvfb, started with args, its page in English unless storage says
    otherwise. The test build refuses reloads as the program does unless allow_reload: the
    preferences are stored and the page loaded again to read them."""
    with rig.xvfb(ctx.log) as display:
        env = rig.base_env(ctx.tmp, display)
        env["FERNSIFT_TEST_OPEN_DIALOG"] = ctx.answer_file
        if allow_reload:
            env["FERNSIFT_TEST_ALLOW_RELOAD"] = "1"
        for key, value in (env_extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        driver = rig.WebDriver(env, ctx.log)
        session = None
        try:
            session = driver.session(ctx.args.program, args)
            session.wait_for("document.readyState === 'complete'", "the page")
            if allow_reload:
                items = {"fernsift-lang": "en", **(storage or {})}
                # Preferences are read at start: store them, then load the page again.
                session.execute("window.beforeReload = true;"
                                "for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);"
                                "location.reload();", items)

                def reloaded():
                    try:
                        return session.execute(
                            "return !window.beforeReload && document.readyState === 'complete' && "
                            "(document.getElementById('copy-btn')?.textContent ?? '') !== '';")
                    except Failure:  # the driver may fail to read a result while the page loads
                        return False
                rig.wait_until(reloaded, 30, "the page after reload", 0.1)
            a = App(ctx, session, env)
            a.driver = driver
            yield a
        except Exception:
            if session is not None:
                with contextlib.suppress(Exception):
                    session.screenshot(os.path.join(ctx.args.artifacts, f"e2e-{ctx.args.case}-failed.png"))
            raise
        finally:
            if session is not None:
                session.delete()
            driver.close()


def make_files(root, files):
    """files: {relative name: bytes or size}. Returns the folder."""
    os.makedirs(root, exist_ok=True)
    for name, content in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else bytes([65 + len(name) % 26]) * content)
    return root


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------------------------

def case_copy_flow(ctx):
    jpegs = make_files(os.path.join(ctx.tmp, "picks"), {
        "IMG_0001.jpg": 10, "IMG_0002.JPG": 10, "IMG_0003.jpeg": 10, XSS_STEM + ".jpg": 10,
        "IMG_0009.jpg": 10, "notes.txt": 5})
    raws = make_files(os.path.join(ctx.tmp, "card"), {
        "IMG_0001.CR3": os.urandom(3000), "IMG_0002.nef": os.urandom(1536),
        "IMG_0003.ARW": os.urandom(10), XSS_STEM + ".CR3": os.urandom(20),
        "IMG_0100.dng": os.urandom(30), "IMG_0001.jpg": 5})
    out = os.path.join(ctx.tmp, "out")  # made by the job

    with app(ctx) as a:
        check_equal(a.view()["button"], "Please select files to copy", "start button at first")
        request = a.choose("#source-drop-zone", jpegs)
        check_equal(request, {"directory": True, "title": "Select Folder", "filters": []},
                    "open dialog of the source zone")
        a.wait("document.getElementById('source-path-display').classList.contains('has-path')",
               "the source path")
        check_equal(a.view()["source"], f"{jpegs}  (5 files)", "source path and count")

        a.choose("#target-drop-zone", raws)
        a.wait("getComputedStyle(document.getElementById('match-section')).display !== 'none'",
               "the match section")
        v = a.view()
        check_equal(v["target"], f"{raws}  (5 files)", "target path and count")
        check_equal((v["summary"], v["noMatch"]), ("✓ 4 / 5 matched (80.0%)", False), "summary")
        check_equal(v["selection"], "4 selected", "selection after matching")
        check_equal((v["button"], v["enabled"]), ("Copy 4 Selected Files", False),
                    "start button without an output folder")
        check_equal(a.js("return document.getElementById('match-detail').hidden;"), True,
                    "the list starts collapsed")

        a.open_matches()
        rows = a.rows()
        check_equal(sorted(rows), sorted([
            ["IMG_0001.CR3", "2.9 KB", "✓", True, False],
            ["IMG_0002.nef", "1.5 KB", "✓", True, False],
            ["IMG_0003.ARW", "10 B", "✓", True, False],
            [XSS_STEM + ".CR3", "20 B", "✓", True, False],
            ["IMG_0009.jpg", "—", "✗ Not found", False, True],
        ]), "rows")
        check_equal(a.js("return document.querySelectorAll('#vl-tbody img').length;"), 0,
                    "a file name is never markup")

        a.choose("#output-drop-zone", out)
        a.wait("!document.getElementById('copy-btn').disabled", "the start button")
        check_equal(a.view()["output"], out, "output path, no count")

        # The XSS-named file disappears before the job: its failure shows its name as text.
        os.unlink(os.path.join(raws, XSS_STEM + ".CR3"))
        a.record_dialog()
        a.click("#copy-btn")
        r = a.wait_result()
        check_equal(r["title"], "Copy finished with 1 failure", "result title")
        check_equal(r["cancelSummary"], None, "no cancel summary")
        check_equal(r["stats"], [["result-stat success", "3", "Success"],
                                 ["result-stat skip", "0", "Skipped"],
                                 ["result-stat error", "1", "Failed"]], "statistics")
        check_equal(r["failureTitle"], "Failed Files", "failure heading")
        check_equal(len(r["failures"]), 1, f"one failure: {r['failures']}")
        check_equal(r["failures"][0][0], XSS_STEM + ".CR3", "failed name shown literally")
        check(r["failures"][0][1].startswith("Failed to open source file: "),
              f"failure reason: {r['failures'][0][1]}")
        check_equal(r["markup"], 0, "no element made from a failure")
        log = a.dialog_log()
        # Events of parallel transfers may reach the page in any order, and the last ones may
        # share a task with the report: some progress of the four files was shown.
        counts = [e["count"] for e in log if e["count"]]
        check(re.fullmatch(r"[1-4] / 4 files processed \(concurrent: 4\)", counts[-1] if counts else ""),
              f"progress counts on the way: {counts}")
        for name in ["IMG_0001.CR3", "IMG_0002.nef", "IMG_0003.ARW"]:
            check_equal(read(os.path.join(out, name)), read(os.path.join(raws, name)),
                        f"copied {name}")
        check_equal(sorted(os.listdir(out)), ["IMG_0001.CR3", "IMG_0002.nef", "IMG_0003.ARW"],
                    "output folder")
        check(a.js("return document.activeElement && document.activeElement.id;") == "pd-close-btn",
              "the close button has the focus")

        # Escape does not dismiss the report.
        a.s.call("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
            {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
        check(a.js("return document.getElementById('progress-dialog').open;"),
              "the report stays open after Escape")

        a.close_result()
        # Each row says what happened to its file; only the failed one stays ticked, to retry.
        check_equal(sorted(a.rows()), sorted([
            ["IMG_0001.CR3", "2.9 KB", "✓ Copied", False, False],
            ["IMG_0002.nef", "1.5 KB", "✓ Copied", False, False],
            ["IMG_0003.ARW", "10 B", "✓ Copied", False, False],
            [XSS_STEM + ".CR3", "20 B", "✗ Failed", True, False],
            ["IMG_0009.jpg", "—", "✗ Not found", False, True],
        ]), "rows after the job")
        v = a.view()
        check_equal((v["button"], v["enabled"]), ("Copy 1 Selected File", True),
                    "ready to retry the failed file")

        # The same job again (all ticked): a fresh progress layout, then everything taken is
        # skipped, and the rows say so.
        a.click("#select-all-btn")
        a.record_dialog()
        a.click("#copy-btn")
        r = a.wait_result()
        first = a.dialog_log()[0]
        check_equal({k: first[k] for k in ("open", "title", "count", "bytes", "current", "speed",
                                           "eta", "cancel", "verifyShown", "result")},
                    {"open": True, "title": "Copying...",
                     "count": "0 / 0 files processed (concurrent: 4)", "bytes": "0 B / 0 B",
                     "current": "Preparing...", "speed": "—", "eta": "—",
                     "cancel": ["Cancel", False], "verifyShown": False, "result": False},
                    "the second job's dialog as it opens")
        check_equal(r["stats"], [["result-stat success", "0", "Success"],
                                 ["result-stat skip", "3", "Skipped"],
                                 ["result-stat error", "1", "Failed"]], "second job skips")
        a.close_result()
        check_equal(sorted(r[2] for r in a.rows()),
                    ["– Skipped", "– Skipped", "– Skipped", "✗ Failed", "✗ Not found"],
                    "rows after the second job")


def case_list_source(ctx):
    lists = make_files(os.path.join(ctx.tmp, "lists"), {
        "picks.txt": "# chosen on Friday\nIMG_0001\r\nimg_0002.jpg\n\nC:\\Card\\IMG_0404.CR3\n".encode()})
    target = make_files(os.path.join(ctx.tmp, "target"), {
        "IMG_0001.CR3": 100, "IMG_0001.JPG": 50, "IMG_0002.nef": 200, "IMG_0002.jpeg": 70})

    with app(ctx) as a:
        a.click('input[name="source-type"][value="list"]')
        a.wait("document.getElementById('target-type-section').style.display !== 'none'",
               "the target-type radios")
        check_equal(a.view()["source"], "Select or drop a file (.txt)", "list placeholder")
        check_equal(a.text("#source-drop-zone .path-input-icon"), "📄", "list icon")
        request = a.choose("#source-drop-zone", os.path.join(lists, "picks.txt"))
        check_equal(request, {"directory": False, "title": "Select File",
                              "filters": [{"name": "Text files", "extensions": ["txt"]},
                                          {"name": "All files", "extensions": []}]},
                    "open dialog of the list zone")
        a.wait("document.getElementById('source-path-display').classList.contains('has-path')",
               "the list path")
        check_equal(a.view()["source"], os.path.join(lists, "picks.txt") + "  (3 items)",
                    "list path and count")

        a.choose("#target-drop-zone", target)
        a.wait("document.getElementById('match-summary').textContent !== ''", "the matching")
        a.open_matches()
        check_equal(a.view()["summary"], "✓ 2 / 3 matched (66.7%)", "RAW summary")
        check_equal(sorted(a.rows()), [
            ["IMG_0001.CR3", "100 B", "✓", True, False],
            ["IMG_0002.nef", "200 B", "✓", True, False],
            ["img_0404", "—", "✗ Not found", False, True]], "rows for RAW")

        # The other kind: the folder is scanned again for JPEG files and matched again.
        a.click('input[name="target-type"][value="jpeg"]')
        a.wait("document.getElementById('target-path-display').textContent.endsWith('(2 files)') &&"
               " getComputedStyle(document.getElementById('match-section')).display !== 'none'",
               "the JPEG scan and its matching")
        a.open_matches()
        v = a.view()
        check_equal((v["target"], v["summary"]), (f"{target}  (2 files)", "✓ 2 / 3 matched (66.7%)"),
                    "JPEG target and summary")
        check_equal(sorted(r[0] for r in a.rows()), ["IMG_0001.JPG", "IMG_0002.jpeg", "img_0404"],
                    "rows for JPEG")

        # A folder dropped on the list zone goes to the list reader, whose error is shown; the
        # loaded list stays.
        drop_on(ctx, a, "#source-drop-zone", [target])
        banner = a.wait("(() => { const b = document.getElementById('error-banner');"
                        " return b.style.display !== 'none' && b.textContent; })()", "the error")
        check(banner.startswith("Failed to load source: ") and target in banner,
              f"error banner: {banner!r}")
        v = a.view()
        check_equal((v["source"], v["summary"]),
                    (os.path.join(lists, "picks.txt") + "  (3 items)", "✓ 2 / 3 matched (66.7%)"),
                    "the loaded list and its matching stay")
        check_equal(a.js("return document.querySelectorAll('.drag-over').length;"), 0,
                    "no zone stays highlighted")


def drop_on(ctx, a, css, paths):
    """A real XDND drag of paths from a helper window onto the element."""
    wid = rig.window_id(a.env, "Fernsift")
    wx, wy, _, _ = rig.window_geometry(a.env, wid)
    # In view first: the drag ends where the element is on the screen.
    box = a.js("const e = document.querySelector(arguments[0]); e.scrollIntoView({block: 'center'});"
               "const r = e.getBoundingClientRect();"
               "return [r.left + r.width / 2, r.top + r.height / 2];", css)
    target = (wx + int(box[0]), wy + int(box[1]))
    proc = subprocess.Popen([ctx.args.helper, "drag-source", "900", "100", *paths], env=a.env,
                            stdout=subprocess.PIPE, stderr=ctx.log, start_new_session=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        check(ready and proc.stdout.readline().strip() == b"ready", "drag source window")
        time.sleep(0.3)
        start = (980, 180)
        rig.xdotool(a.env, "mousemove", *start)
        time.sleep(0.2)
        rig.xdotool(a.env, "mousedown", 1)
        for i in range(1, 13):
            rig.xdotool(a.env, "mousemove", start[0] + (target[0] - start[0]) * i // 12,
                        start[1] + (target[1] - start[1]) * i // 12)
            time.sleep(0.05)
        a.wait(f"document.querySelector({json.dumps(css)}).classList.contains('drag-over')",
               "the zone highlighted under the drag", 15)
        rig.xdotool(a.env, "mouseup", 1)
        with contextlib.suppress(subprocess.TimeoutExpired):
            proc.wait(timeout=15)
    finally:
        rig.stop_group(proc)


def case_move_strict(ctx):
    raws = make_files(os.path.join(ctx.tmp, "raws"), {
        "DSC_0001.NEF": os.urandom(200_000), "DSC_0002.NEF": os.urandom(300_000),
        "DSC_0003.NEF": os.urandom(1)})
    # Large enough that the verification phase is seen on screen between the copies and the report.
    mib = 1 << 20
    jpegs = make_files(os.path.join(ctx.tmp, "jpegs"), {
        "DSC_0001.jpg": 12 * mib, "DSC_0002.jpg": 12 * mib, "DSC_0003.HEIC": 12 * mib, "DSC_0004.jpg": 1})
    contents = {n: read(os.path.join(jpegs, n)) for n in os.listdir(jpegs)}
    out = os.path.join(ctx.tmp, "moved")

    with app(ctx) as a:
        # The other direction: RAW selection, JPEG files to take.
        a.click('input[name="source-type"][value="raw"]')
        a.choose("#source-drop-zone", raws)
        a.choose("#target-drop-zone", jpegs)
        a.wait("document.getElementById('match-summary').textContent !== ''", "the matching")
        check_equal(a.view()["summary"], "✓ 3 / 3 matched (100.0%)", "summary")
        a.click('input[name="operation-mode"][value="move"]')
        a.click('input[name="verify-mode"][value="strict"]')
        a.choose("#output-drop-zone", out)
        a.wait("!document.getElementById('copy-btn').disabled", "the start button")
        check_equal(a.view()["button"], "Move 3 Selected Files", "move label")

        a.record_dialog()
        a.click("#copy-btn")
        r = a.wait_result()
        log = a.dialog_log()
        check(log[0]["verifyShown"], "verification section shown for a strict job")
        copied = [i for i, e in enumerate(log)
                  if re.fullmatch(r"[1-3] / 3 files processed \(concurrent: 4\)", e["count"] or "")]
        verifying = [i for i, e in enumerate(log) if e["title"] == "Verifying..."]
        check(copied and verifying and copied[0] < verifying[0],
              f"progress before verification: {[(e['title'], e['count'], e['verify']) for e in log]}")
        # The last update and the report can arrive in one task, so the final "3 / 3" need not
        # be seen on screen; the counts that were seen must rise and speak of the three files.
        counts = [int(m.group(1)) for e in log
                  if (m := re.fullmatch(r"([0-3]) / 3 files verified \(concurrent: 4\)", e["verify"] or ""))]
        check(counts and counts == sorted(counts),
              f"verification counts: {[e['verify'] for e in log]}")
        check_equal((r["title"], r["stats"], r["failures"]),
                    ("Move complete", [["result-stat success", "3", "Success"],
                                       ["result-stat skip", "0", "Skipped"],
                                       ["result-stat", "0", "Failed"]], []), "report")
        check_equal(sorted(os.listdir(jpegs)), ["DSC_0004.jpg"], "moved sources are gone")
        for name in ["DSC_0001.jpg", "DSC_0002.jpg", "DSC_0003.HEIC"]:
            check_equal(read(os.path.join(out, name)), contents[name], f"moved {name}")
        # The moved files are gone: their rows say so and can no longer be ticked.
        check_equal((a.view()["button"], a.view()["enabled"]), ("Please select files to copy", False),
                    "label after the job")
        check_equal(sorted((r[0], r[2], r[3], r[4]) for r in a.rows()), [
            ("DSC_0001.jpg", "✓ Moved", False, True), ("DSC_0002.jpg", "✓ Moved", False, True),
            ("DSC_0003.HEIC", "✓ Moved", False, True)], "rows after the move")
        a.close_result()


def case_cancel(ctx):
    # Sparse sources: large to copy, free to make.
    src = os.path.join(ctx.tmp, "big")
    os.makedirs(src)
    names = [f"BIG_{i:03d}" for i in range(16)]
    for n in names:
        with open(os.path.join(src, n + ".CR3"), "wb") as f:
            f.truncate(128 << 20)
    picks = make_files(os.path.join(ctx.tmp, "picks"), {n + ".jpg": 1 for n in names})
    out = os.path.join(ctx.tmp, "out")

    with app(ctx, {"fernsift-parallel-count": "1"}) as a:
        a.choose("#source-drop-zone", picks)
        a.choose("#target-drop-zone", src)
        a.wait("document.getElementById('match-summary').textContent !== ''", "the matching")
        a.choose("#output-drop-zone", out)
        a.wait("!document.getElementById('copy-btn').disabled", "the start button")
        a.record_dialog()
        a.click("#copy-btn")
        # After the first file the job is certainly running (a cancel before it starts would
        # be lowered again by the job's start).
        a.wait("/^[1-9]/.test(document.getElementById('pd-count')?.textContent ?? '')",
               "the first file", 60)
        count = a.text("#pd-count")
        check(count.endswith(" / 16 files processed"), f"count without the parallel part: {count}")
        a.click("#pd-cancel-btn")
        r = a.wait_result(120)
        # The report may follow the click at once: the dialog's history shows the button.
        states = [e["cancel"] for e in a.dialog_log()]
        check(["Cancelling...", True] in states, f"cancel button after the click: {states}")
        check_equal(r["title"], "Cancelled", "result title")
        stats = {row[2]: int(row[1]) for row in r["stats"]}
        done, failed, skipped = stats["Success"], stats["Failed"], stats["Skipped"]
        unprocessed = 16 - done - failed - skipped
        check(unprocessed > 0, f"files left unprocessed: {r['stats']}")
        check_equal(r["stats"][-1], ["result-stat cancel", str(unprocessed), "Unprocessed"],
                    "unprocessed box")
        check_equal(r["cancelSummary"],
                    f"Copied: {done}, not processed: {unprocessed} (cancelled)",
                    "cancel summary")
        check(all(reason == "Cancelled" for _, reason in r["failures"]),
              f"failures of a cancel: {r['failures']}")
        check_equal(len([n for n in os.listdir(out) if not n.startswith(".")]), done,
                    "files in the output folder")
        a.close_result()
        check_equal(a.view()["enabled"], True, "ready again after the cancelled job")


def case_selection(ctx):
    picks = make_files(os.path.join(ctx.tmp, "picks"),
                       {f"IMG_{i:04d}.jpg": 1 for i in range(30)} | {"Sunset Beach.jpg": 1})
    card = make_files(os.path.join(ctx.tmp, "card"),
                      {f"IMG_{i:04d}.CR3": 2048 for i in range(0, 30, 3)}
                      | {f"IMG_{i:04d}.ARW": 10 for i in range(1, 30, 3)}
                      | {"sunset beach.CR3": 1})
    with app(ctx) as a:
        a.choose("#source-drop-zone", picks)
        a.choose("#target-drop-zone", card)
        a.wait("document.getElementById('match-summary').textContent !== ''", "the matching")
        a.open_matches()
        check_equal(a.view()["summary"], "✓ 21 / 31 matched (67.7%)", "summary")

        def shown():  # rows in the list, rendered or not: the holder's height stands for them
            return round(a.js("return parseFloat(document.getElementById('vl-tbody').style.height);") / 36)

        rows = [
            ("matched filter", "[data-filter=matched]", None, 21),
            ("unmatched filter", "[data-filter=unmatched]", None, 10),
            ("search within unmatched", None, "img_0002", 1),
            ("blank-only search", None, "   ", 10),
            ("leading blank finds the blank in a name", None, " beach", 0),
            ("all, with the blank search", "[data-filter=all]", " beach", 1),
            ("upper-case search", None, "IMG_001", 10),
            ("cleared", None, "", 31),
        ]
        for name, button, search, count in rows:
            if button:
                a.click(f"#match-section .filter-btn{button}")
            if search is not None:
                field = a.s.find("#match-search")
                a.s.call("POST", f"/element/{field}/clear", {})
                if search:
                    a.s.call("POST", f"/element/{field}/value", {"text": search})
                else:  # clearing fires no input event; the field's own input does
                    a.js("document.getElementById('match-search').dispatchEvent(new Event('input'));")
            check_equal(shown(), count, f"{name}: shown rows")
            check_equal(len(a.rows()), min(count, 20), f"{name}: rendered rows (9 in view + 10 below + 1)")
        check_equal(a.view()["selection"], "21 selected", "filters and search keep the ticks")

        a.click("#deselect-all-btn")
        v = a.view()
        check_equal((v["selection"], v["button"], v["enabled"]),
                    ("0 selected", "Please select files to copy", False), "after deselect")
        a.click("#select-all-btn")
        check_equal((a.view()["selection"], a.view()["button"]), ("21 selected", "Copy 21 Selected Files"),
                    "after select all (matched rows only)")

        # One tick off, through the row's own box, on a row far down the list.
        a.js("document.getElementById('vl-container').scrollTop = 36 * 25;")
        a.wait("[...document.querySelectorAll('#vl-tbody .row-check')].some((b) => b.dataset.position === '30')",
               "the last rows rendered after scrolling")
        a.click('#vl-tbody .row-check[data-position="30"]')
        v = a.view()
        check_equal((v["selection"], v["button"]), ("20 selected", "Copy 20 Selected Files"), "one tick off")
        check_equal(a.js("return document.activeElement?.dataset?.position;"), "30",
                    "focus stays on the ticked box")
        a.click("#select-matched-btn")
        check_equal(a.view()["selection"], "21 selected", "matched only")
        a.click('#vl-tbody .row-check[data-position="30"]')
        a.click('input[name="operation-mode"][value="move"]')
        check_equal(a.view()["button"], "Move 20 Selected Files", "move label follows the tick")

        # Every rendered text follows the language.
        a.set_language("ja")
        v = a.view()
        check_equal((v["source"], v["target"], v["output"], v["summary"], v["selection"], v["button"]),
                    (f"{picks}  (31 ファイル)", f"{card}  (21 ファイル)", "フォルダを選択またはドロップ",
                     "✓ 21 / 31 件マッチ (67.7%)", "20 件選択中", "選択した 20 件を移動実行"),
                    "Japanese texts")
        check_equal(a.js("return [...document.querySelectorAll('#match-section .filter-btn:not([hidden])')]"
                         ".map((b) => b.textContent);"), ["すべて", "マッチのみ", "未検出のみ"],
                    "filter buttons")
        a.set_language("fr")
        v = a.view()
        check_equal((v["summary"], v["selection"], v["button"], v["target"]),
                    ("✓ 21 / 31 correspondances (67,7%)", "20 sélectionnés", "Déplacer 20 fichiers",
                     f"{card}  (21 fichiers)"), "French texts")
        check_equal(sorted({r[2] for r in a.rows()}), ["✓", "✗ Introuvable"], "status texts in French")


def case_open_with(ctx):
    lists = make_files(os.path.join(ctx.tmp, "lists"), {"picks.txt": b"IMG_0001\nIMG_0404\n"})
    card = make_files(os.path.join(ctx.tmp, "card"), {"IMG_0001.CR3": 100, "IMG_0002.nef": 200})
    picks = os.path.join(lists, "picks.txt")

    # The paths as a file manager passes them: the list first, then the folder.
    with app(ctx, args=[picks, card]) as a:
        a.wait("getComputedStyle(document.getElementById('match-section')).display !== 'none'",
               "the matching of the opened paths")
        v = a.view()
        check_equal((v["source"], v["target"], v["summary"], v["banner"]),
                    (f"{picks}  (2 items)", f"{card}  (2 files)", "✓ 1 / 2 matched (50.0%)", None),
                    "list source, folder to search, matching")
        check_equal(a.js("return document.querySelector('input[name=\"source-type\"]:checked').value;"),
                    "list", "source type")

    # A folder alone: the folder to search; a missing one is reported in its step.
    with app(ctx, args=[os.path.join(ctx.tmp, "gone")]) as a:
        banner = a.wait("(() => { const b = document.getElementById('error-banner');"
                        " return b.style.display !== 'none' && b.textContent; })()", "the error")
        check(banner.startswith("Failed to load the folder to search: ")
              and banner.endswith(os.path.join(ctx.tmp, "gone")), f"error banner: {banner!r}")
        check_equal(a.view()["source"], "Select or drop a folder", "nothing in step 1")


def mapped_windows(env):
    """The X windows on the screen that are mapped (a popup menu is one of them)."""
    r = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True,
                       check=True)
    ids = re.findall(r"^\s+(0x[0-9a-f]+)", r.stdout, re.M)
    mapped = set()
    for wid in ids:
        info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True)
        if "IsViewable" in info.stdout:
            mapped.add(wid)
    return mapped


def right_click(a, css):
    wid = rig.window_id(a.env, "Fernsift")
    wx, wy, _, _ = rig.window_geometry(a.env, wid)
    x, y = a.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                "return [r.left + r.width / 2, r.top + r.height / 2];", css)
    rig.xdotool(a.env, "mousemove", wx + int(x), wy + int(y))
    time.sleep(0.2)
    rig.xdotool(a.env, "click", 3)
    time.sleep(1.0)


def case_window(ctx):
    # Started without the test build's reload allowance, as the program runs for a user.
    with app(ctx, allow_reload=False) as a:
        a.wait("document.getElementById('copy-btn').textContent !== ''", "the page")
        # A reload (the web view's menu offered one, also over a running job) is refused.
        a.js("window.stayed = true; location.reload();")
        time.sleep(1.5)
        check(a.js("return window.stayed === true;"), "the page was not loaded again")
        history = a.js("history.pushState(null, '', '#x'); return history.length;")
        a.js("history.back();")
        time.sleep(0.5)
        check(a.js("return window.stayed === true;"), f"history steps keep the page ({history})")

        # No menu of the web view's own over the page...
        before = mapped_windows(a.env)
        right_click(a, "#step1-title")
        check_equal(mapped_windows(a.env) - before, set(), "windows opened by a right click on the page")
        # ...but a text field keeps copy and paste.
        a.click("#settings-btn")
        a.wait("document.getElementById('settings-dialog').open", "the settings dialog")
        right_click(a, "#ext-add-input")
        check(len(mapped_windows(a.env) - before) >= 1, "a menu over a text field")
        rig.xdotool(a.env, "key", "Escape")
        time.sleep(0.5)

        # The window's size and place are kept for the next start.
        wid = rig.window_id(a.env, "Fernsift")
        rig.xdotool(a.env, "windowsize", wid, 700, 640)
        rig.xdotool(a.env, "windowmove", wid, 40, 30)
        a.wait("window.innerWidth === 700 && window.innerHeight === 640", "the new size")
        time.sleep(1.5)  # written a moment after the last change

    with app(ctx, allow_reload=False) as a:
        a.wait("document.getElementById('copy-btn').textContent !== ''", "the page")
        check_equal(a.js("return [window.innerWidth, window.innerHeight];"), [700, 640],
                    "size at the next start")
        wid = rig.window_id(a.env, "Fernsift")
        check_equal(rig.window_geometry(a.env, wid)[:2], (40, 30), "place at the next start")


def case_drop_pictures(ctx):
    picks = make_files(os.path.join(ctx.tmp, "picks"), {
        "IMG_0001.jpg": 10, "IMG_0002.JPG": 10, "IMG_0404.jpg": 10, "notes.txt": 3})
    card = make_files(os.path.join(ctx.tmp, "card"), {"IMG_0001.CR3": 100, "IMG_0002.CR3": 200,
                                                      "IMG_0003.CR3": 300})
    with app(ctx) as a:
        a.choose("#target-drop-zone", card)
        a.wait("document.getElementById('target-path-display').classList.contains('has-path')",
               "the folder to search")
        # Several picture files (and a text file, which is not one) dropped on step 1.
        drop_on(ctx, a, "#source-drop-zone", [os.path.join(picks, n) for n in
                                               ("IMG_0001.jpg", "IMG_0002.JPG", "IMG_0404.jpg", "notes.txt")])
        a.wait("getComputedStyle(document.getElementById('match-section')).display !== 'none'",
               "the matching of the dropped files")
        v = a.view()
        check_equal((v["source"], v["summary"], v["banner"]),
                    ("IMG_0001.jpg, IMG_0002.JPG, IMG_0404.jpg  (3 dropped files)",
                     "✓ 2 / 3 matched (66.7%)", None), "dropped pictures as the selection")


def case_reattach(ctx):
    # Sparse sources, copied one at a time: a job that runs long enough.
    src = os.path.join(ctx.tmp, "big")
    os.makedirs(src)
    names = [f"BIG_{i:03d}" for i in range(16)]
    for n in names:
        with open(os.path.join(src, n + ".CR3"), "wb") as f:
            f.truncate(128 << 20)
    picks = make_files(os.path.join(ctx.tmp, "picks"), {n + ".jpg": 1 for n in names})
    out = os.path.join(ctx.tmp, "out")
    with app(ctx, {"fernsift-parallel-count": "1"}) as a:
        a.choose("#source-drop-zone", picks)
        a.choose("#target-drop-zone", src)
        a.choose("#output-drop-zone", out)
        a.wait("!document.getElementById('copy-btn').disabled", "the start button")
        a.click("#copy-btn")
        a.wait("/^[1-9]\\d* \\/ 16 files processed$/.test(document.getElementById('pd-count')?.textContent ?? '')",
               "a file done", 120)
        # The page is made again while the job runs (the test build lets a test reload it; the
        # window does the same after the page's content process ended).
        a.js("window.before = true; location.reload();")

        def page_again():
            try:
                return a.js("return !window.before && document.readyState === 'complete' && "
                            "document.getElementById('progress-dialog')?.open === true;")
            except Failure:  # the driver may fail to read a result while the page loads
                return False
        rig.wait_until(page_again, 60, "the page made again", 0.2)
        check_equal(a.text("#progress-dialog .progress-title"), "Copying...", "the job dialog again")
        a.wait("/^\\d+ \\/ 16 files processed$/.test(document.getElementById('pd-count').textContent)",
               "the job's progress")
        check_equal(a.view()["button"], "Copying...", "start button during the job")
        a.click("#pd-cancel-btn")
        r = a.wait_result(120)
        check_equal(r["title"], "Cancelled", "the followed job's report")
        a.close_result()


@contextlib.contextmanager
def accessibility_bus(ctx, tmp):
    """A private session bus with the accessibility bus launched on it; yields the session bus
    address. Nothing of the machine's own desktop is used."""
    env = rig.base_env(tmp)
    read_end, write_end = os.pipe()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
                           pass_fds=(write_end,), env=env, stdin=subprocess.DEVNULL,
                           stdout=ctx.log, stderr=ctx.log, start_new_session=True)
    os.close(write_end)
    launcher = None
    try:
        address = b""
        while not address.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], 30)
            chunk = os.read(read_end, 256) if ready else b""
            check(chunk, "the session bus started")
            address += chunk
        address = address.decode().strip()
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                    env=env, stdin=subprocess.DEVNULL, stdout=ctx.log,
                                    stderr=ctx.log, start_new_session=True)
        rig.wait_until(lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"], env=env, capture_output=True).returncode == 0,
            30, "the accessibility bus")
        yield address
    finally:
        os.close(read_end)
        rig.stop_group(launcher)
        rig.stop_group(bus)


def accessible_tree(ctx, address):
    """The program's objects as a screen reader reads them (see atspi_dump.py)."""
    env = rig.base_env(ctx.tmp)
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    # Debian's own Python, which python3-gi serves (the tests may run under another one).
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    r = subprocess.run([python, os.path.join(HERE, "atspi_dump.py"), "Fernsift"], env=env,
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, f"atspi_dump: {r.stderr[-2000:]}")
    return json.loads(r.stdout)


CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "entry",
                 "slider", "spin button", "combo box", "list box", "menu item", "link"}


def find(nodes, role=None, name=None, pred=None):
    return [n for n in nodes if (role is None or n["role"] == role)
            and (name is None or n["name"] == name) and (pred is None or pred(n))]


def case_accessibility(ctx):
    picks = make_files(os.path.join(ctx.tmp, "picks"), {"IMG_0001.jpg": 10, "IMG_0002.jpg": 10,
                                                        "IMG_0404.jpg": 10})
    card = make_files(os.path.join(ctx.tmp, "card"), {"IMG_0001.CR3": 100, "IMG_0002.CR3": 200})
    out = os.path.join(ctx.tmp, "out")
    with accessibility_bus(ctx, os.path.join(ctx.tmp, "bus")) as address:
        extra = {"DBUS_SESSION_BUS_ADDRESS": address, "NO_AT_BRIDGE": None, "GTK_A11Y": None}
        with app(ctx, env_extra=extra) as a:
            a.choose("#source-drop-zone", picks)
            a.choose("#target-drop-zone", card)
            a.wait("getComputedStyle(document.getElementById('match-section')).display !== 'none'",
                   "the matching")
            a.open_matches()
            a.choose("#output-drop-zone", out)
            a.wait("document.getElementById('announcer').textContent !== ''", "the announcement")

            nodes = rig.wait_until(
                lambda: (t := accessible_tree(ctx, address)) and find(t, name="Match results") and t,
                60, "the page in the accessibility tree", 1.0)
            # Every control, on screen or scrolled away, has a name.
            unnamed = [(n["role"], n.get("text", "")) for n in nodes
                       if n["role"] in CONTROL_ROLES and not n["name"].strip()]
            check_equal(unnamed, [], "controls without a name")
            expected = [
                ("combo box", "Language: English"), ("toggle button", "Auto"),
                ("push button", "Settings"), ("radio button", "JPEG / HEIF Folder"),
                ("radio button", "RAW Folder"), ("radio button", "Select List (.txt)"),
                ("check box", "Include subfolders"), ("push button", "✓ 2 / 3 matched (66.7%)"),
                ("toggle button", "Unmatched only"), ("entry", "Search by filename"),
                ("check box", "Select / deselect all"), ("check box", "Select img_0001"),
                ("push button", "Select All"), ("radio button", "Copy"), ("radio button", "Move"),
                ("radio button", "Skip"), ("radio button", "Rename (_1, _2…)"),
                ("check box", "Also copy/move sidecar files (XMP and editing settings)"),
                ("push button", "Copy 2 Selected Files"),
            ]
            missing = [e for e in expected if not find(nodes, *e)]
            check_equal(missing, [], "controls by role and name")
            zones = sorted(n["name"] for n in nodes if n["role"] == "push button"
                           and n["name"].startswith("Click or drop"))
            check_equal(zones, sorted([f"Click or drop to choose select source: {picks}  (3 files)".replace("  ", " "),
                                       f"Click or drop to choose the folder to search: {card}  (2 files)".replace("  ", " "),
                                       f"Click or drop to choose output folder: {out}"]),
                        "drop zones named with what they show")
            start = find(nodes, "push button", "Copy 2 Selected Files")[0]
            check_equal((start["description"], "enabled" in start["states"]), ("", True),
                        "the start button, ready")

            grid = find(nodes, name="Match results")[0]
            check(grid["role"] in ("table", "tree table"), f"the list is a table: {grid['role']}")
            headers = [n["name"] for n in find(nodes, "column header")]
            check_equal(headers, ["Select / deselect all", "Filename", "Size", "Status"],
                        "the grid's column headers")
            if "columnHeaders" in grid:
                check_equal(grid["columnHeaders"], headers, "the table's column headers")
            rows = find(nodes, "table row")
            cells = {i: [c.get("text", c["name"]) for c in nodes if c["parent"] == nodes.index(r)]
                     for i, r in enumerate(rows)}
            missed = [r for i, r in enumerate(rows) if "✗ Not found" in cells[i]]
            check(missed and "focusable" in missed[0]["states"],
                  f"an unmatched row can be focused: {missed} {cells}")

            live = [n for n in nodes if n["attributes"].get("live") == "polite"
                    or n["attributes"].get("container-live") == "polite"]
            said = [n.get("text", n["name"]) for n in live]
            check("✓ 2 / 3 matched (66.7%)" in said, f"the summary is announced: {said}")

            a.click("#copy-btn")
            a.wait_result()
            a.wait("document.getElementById('pd-announcer').textContent.startsWith('Copy complete')",
                   "the result announcement")
            nodes = accessible_tree(ctx, address)
            dialogs = find(nodes, "dialog", "Copy complete")
            check(dialogs, f"the job dialog named by its state: {[n['name'] for n in find(nodes, 'dialog')]}")
            check("2 succeeded" in dialogs[0]["description"], f"its description: {dialogs[0]['description']!r}")
            live = [n.get("text", n["name"]) for n in nodes if n["attributes"].get("live") == "polite"
                    or n["attributes"].get("container-live") == "polite"]
            check("Copy complete: 2 succeeded, 0 skipped, 0 failed" in live, f"the result is announced: {live}")


def case_proof(ctx):
    """Strict copy: the result names its output folder, the report is saved as CSV with one row
    per task and the SHA-256 of each copy, the manifest checks out, the last report opens again
    and the folder verifies. Then a strict job cancelled in its copies counts its unverified."""
    import csv
    import hashlib
    picks = make_files(os.path.join(ctx.tmp, "picks"), {
        "IMG_0001.jpg": 1, "IMG_0002.jpg": 1, "IMG_0003.jpg": 1, "IMG_0404.jpg": 1})
    card = make_files(os.path.join(ctx.tmp, "card"), {
        "IMG_0001.CR3": os.urandom(70_000), "IMG_0002.CR3": os.urandom(1),
        "IMG_0003.CR3": os.urandom(5000)})
    out = os.path.join(ctx.tmp, "out")
    shown_log = os.path.join(ctx.tmp, "shown-folders")

    with app(ctx, env_extra={"FERNSIFT_TEST_SHOW_FOLDER": shown_log}) as a:
        a.choose("#source-drop-zone", picks)
        a.choose("#target-drop-zone", card)
        a.wait("document.getElementById('match-summary').textContent !== ''", "the matching")
        a.click('input[name="verify-mode"][value="strict"]')
        a.choose("#output-drop-zone", out)
        a.wait("!document.getElementById('copy-btn').disabled", "the start button")
        a.click("#copy-btn")
        r = a.wait_result()
        check_equal(r["title"], "Copy complete", "result title")
        check_equal(a.text("#pd-output-path"), out, "output folder shown")
        names = a.js("const d = document.getElementById('progress-dialog');"
                     "return [d.getAttribute('aria-labelledby'), d.getAttribute('aria-describedby')];")
        check_equal(names, ["pd-result-title", "pd-result-summary"], "dialog named by its result")
        check_equal(a.text("#pd-result-summary"),
                    "3 succeeded, 0 skipped, 0 failed, 0 not verified, 0 not processed", "counts")

        a.click("#pd-open-folder-btn")
        rig.wait_until(lambda: os.path.exists(shown_log), 30, "the folder to be shown")
        check_equal(read(shown_log).decode(), out + "\n", "folder opened in the file manager")

        saved = os.path.join(ctx.tmp, "report.csv")
        request = a.choose("#pd-save-report-btn", saved)
        check_equal((request["save"], request["suggestedName"].endswith(".csv")), (True, True),
                    f"save dialog: {request}")
        a.wait("document.getElementById('pd-result-status').textContent === 'Report saved'",
               "the saved report")
        with open(saved, newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        check_equal(sorted(r["source"] for r in rows),
                    [os.path.join(card, n) for n in ("IMG_0001.CR3", "IMG_0002.CR3", "IMG_0003.CR3")],
                    "one row per task")
        for row in rows:
            name = os.path.basename(row["source"])
            check_equal((row["destination"], row["outcome"], row["verification"], row["sha256"]),
                        (os.path.join(out, name), "succeeded", "sha256+readback",
                         hashlib.sha256(read(os.path.join(card, name))).hexdigest()), f"row {name}")
        check_equal(subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"], cwd=out).returncode,
                    0, "the manifest checks out")

        a.click("#pd-copy-missing-btn")
        a.wait("/IMG|name|copy/i.test(document.getElementById('pd-result-status').textContent)",
               "the copied names")
        a.close_result()

        # The last report again, from the settings.
        a.click("#settings-btn")
        a.click("#last-report-btn")
        r = a.wait_result()
        check_equal(r["title"], "Copy complete", "the last report opened again")
        a.close_result()

        # The output folder against its manifest.
        a.click("#settings-btn")
        a.choose("#verify-folder-btn", out)
        a.wait("document.getElementById('pd-result-title')?.textContent === 'All 3 files are intact'",
               "the folder verified", 60)
        a.close_result()

    # A strict job cancelled after its first copy: nothing verified, every copy counted apart.
    big = os.path.join(ctx.tmp, "big")
    os.makedirs(big)
    names = [f"BIG_{i:03d}" for i in range(8)]
    for n in names:
        with open(os.path.join(big, n + ".CR3"), "wb") as f:
            f.truncate(96 << 20)
    picks2 = make_files(os.path.join(ctx.tmp, "picks2"), {n + ".jpg": 1 for n in names})
    out2 = os.path.join(ctx.tmp, "out2")
    with app(ctx, {"fernsift-parallel-count": "1"}) as a:
        a.choose("#source-drop-zone", picks2)
        a.choose("#target-drop-zone", big)
        a.wait("document.getElementById('match-summary').textContent !== ''", "the matching")
        a.click('input[name="verify-mode"][value="strict"]')
        a.click('input[name="operation-mode"][value="move"]')
        a.choose("#output-drop-zone", out2)
        a.wait("!document.getElementById('copy-btn').disabled", "the start button")
        a.click("#copy-btn")
        a.wait("/^[1-9]/.test(document.getElementById('pd-count')?.textContent ?? '')",
               "the first file", 120)
        a.click("#pd-cancel-btn")
        r = a.wait_result(180)
        check_equal(r["title"], "Cancelled", "result title")
        stats = {row[2]: int(row[1]) for row in r["stats"]}
        # Checks run beside the copies: a copy whose check passed before the stop is a success
        # (its source moved); one the stop left unchecked is counted apart and keeps its source.
        not_verified = stats.get("Not verified", 0)
        check(not_verified + stats["Success"] >= 1, f"the first copy is counted: {r['stats']}")
        unverified = a.js("return [...document.querySelectorAll('.not-verified-list .failure-item strong')]"
                          ".map((e) => e.textContent);")
        check_equal(len(unverified), not_verified, "the unverified are listed")
        check_equal(len(os.listdir(big)), len(names) - stats["Success"],
                    "a cancelled strict move keeps every source not verified")
        print(f"cancelled strict move: {stats}")
        a.close_result()


def sha256_of(path):
    import hashlib
    return hashlib.sha256(read(path)).hexdigest()


def sha256_listing(root):
    """{path relative to root: SHA-256} of every file under root."""
    listing = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            listing[os.path.relpath(path, root)] = sha256_of(path)
    return listing


def case_resume_undo(ctx):
    """A move killed (SIGKILL, through the test build's seam) right after its second source went
    to the Trash; the program started again offers the job, finishes it (a report of the whole
    job), then undoes it from the report: the card is back exactly as it was, and the output
    folder holds none of the copies."""
    names = [f"IMG_{i:04d}" for i in range(1, 6)]
    picks = make_files(os.path.join(ctx.tmp, "picks"), {n + ".jpg": 1 for n in names})
    card = make_files(os.path.join(ctx.tmp, "card"), {
        **{n + ".CR3": os.urandom(40_000 + i) for i, n in enumerate(names)},
        "IMG_0099.CR3": os.urandom(10), "DCIM/notes.txt": b"not a picture\n"})
    before = sha256_listing(card)
    out = os.path.join(ctx.tmp, "out")

    with app(ctx, {"fernsift-parallel-count": "1"},
             env_extra={"FERNSIFT_TEST_CRASH_AT": "source-gone:2"}) as a:
        a.choose("#source-drop-zone", picks)
        a.choose("#target-drop-zone", card)
        a.wait("document.getElementById('match-summary').textContent !== ''", "the matching")
        a.click('input[name="operation-mode"][value="move"]')
        a.choose("#output-drop-zone", out)
        a.wait("!document.getElementById('copy-btn').disabled", "the start button")
        check_equal(a.view()["button"], "Move 5 Selected Files", "move label")
        with contextlib.suppress(Failure, OSError):  # the job may end the program before the answer
            a.click("#copy-btn")

        def gone():
            try:
                a.js("return 1;")
                return False
            except Exception:  # noqa: BLE001 - the window's process is gone with its page
                return True
        rig.wait_until(gone, 120, "the program to be killed mid-job", 0.2)
    left = sorted(set(before) - set(sha256_listing(card)))
    check_equal(len(left), 2, f"two sources left the card before the kill: {left}")

    with app(ctx) as a:
        a.wait("document.getElementById('pd-resume-finish-btn') !== null", "the interrupted job", 60)
        offer = a.js(r"""
            const d = document.getElementById('progress-dialog');
            return {title: document.getElementById('pd-resume-title').textContent,
                    done: document.getElementById('pd-resume-progress').textContent,
                    folder: document.getElementById('pd-resume-folder').textContent,
                    named: d.getAttribute('aria-labelledby'),
                    focus: document.activeElement.id};""")
        check_equal((offer["title"], offer["folder"], offer["named"], offer["focus"]),
                    ("A move was interrupted", out, "pd-resume-title", "pd-resume-finish-btn"),
                    "the offer")
        check(re.fullmatch(r"[2-5] of 5 files were done when it stopped\.", offer["done"]),
              f"how far it got: {offer['done']!r}")

        a.click("#pd-resume-finish-btn")
        r = a.wait_result(120)
        check_equal((r["title"], r["stats"][:3]),
                    ("Move complete", [["result-stat success", "5", "Success"],
                                      ["result-stat skip", "0", "Skipped"],
                                      ["result-stat", "0", "Failed"]]),
                    "the report covers the whole job")
        check_equal(sorted(os.listdir(out)), sorted(n + ".CR3" for n in names),
                    "every copy, and no temporary, in the output folder")
        for n in names:
            check_equal(sha256_of(os.path.join(out, n + ".CR3")), before[n + ".CR3"], f"copy of {n}")
        check_equal(sorted(sha256_listing(card)), ["DCIM/notes.txt", "IMG_0099.CR3"],
                    "the moved sources left the card")

        a.click("#pd-undo-btn")
        check_equal(a.text("#pd-undo-title"), "Undo this move?", "the question")
        a.click("#pd-undo-confirm-btn")
        a.wait("document.getElementById('pd-result-title')?.textContent === 'Job undone'",
               "the undo", 120)
        check_equal(a.text("#pd-result-summary"),
                    "Copies removed: 5, files put back: 5, left as they are: 0", "what the undo did")
        a.close_result()

    check_equal(sha256_listing(card), before, "the card is back exactly as it was")
    left_in_out = sorted(sha256_listing(out)) if os.path.isdir(out) else []
    check_equal(left_in_out, [], "no copy (nor a temporary) is left in the output folder")


def case_shot_move(ctx):
    """A move with rename into an output that already holds the same names: every picture's
    sidecars go with it under its new stem, and the report counts them."""
    picks = make_files(os.path.join(ctx.tmp, "picks"), {
        "IMG_0001.jpg": 10, "DSC01210.jpg": 10, "P1000123.jpg": 10})
    card = make_files(os.path.join(ctx.tmp, "card"), {
        "IMG_0001.CR3": os.urandom(4000), "IMG_0001.xmp": b"<stem/>",
        "IMG_0001.CR3.xmp": b"<whole/>", "IMG_0001_01.CR3.xmp": b"<version/>",
        "DSC01210.ARW": os.urandom(3000), "DSC01210.ARW.xmp": b"<arw/>",
        "DSC01210.ARW.dop": b"[dxo]",
        "P1000123.RW2": os.urandom(2000), "P1000123.RW2.pp3": b"[rt]"})
    contents = {n: read(os.path.join(card, n)) for n in os.listdir(card)}
    out = make_files(os.path.join(ctx.tmp, "out"), {
        "IMG_0001.CR3": b"older picture", "DSC01210.ARW": b"older picture",
        "P1000123.RW2.pp3": b"an orphan of an older picture"})

    with app(ctx) as a:
        a.choose("#source-drop-zone", picks)
        a.choose("#target-drop-zone", card)
        a.wait("document.getElementById('match-summary').textContent !== ''", "the matching")
        check_equal(a.view()["summary"], "✓ 3 / 3 matched (100.0%)", "summary")
        a.click('input[name="operation-mode"][value="move"]')
        a.click('input[name="conflict-mode"][value="rename"]')
        a.click("#copy-sidecar-xmp")
        a.choose("#output-drop-zone", out)
        a.wait("!document.getElementById('copy-btn').disabled", "the start button")
        a.click("#copy-btn")
        r = a.wait_result()
        check_equal(r["stats"], [["result-stat success", "3", "Success"],
                                 ["result-stat skip", "0", "Skipped"],
                                 ["result-stat", "0", "Failed"],
                                 ["result-stat sidecars", "6", "Sidecars"]], "statistics")
        check_equal(r["failures"], [], "no failures")
        check_equal(sorted(os.listdir(card)), [], "every picture and sidecar moved")
        moved = {
            "IMG_0001_1.CR3": "IMG_0001.CR3", "IMG_0001_1.xmp": "IMG_0001.xmp",
            "IMG_0001_1.CR3.xmp": "IMG_0001.CR3.xmp",
            "IMG_0001_1_01.CR3.xmp": "IMG_0001_01.CR3.xmp",
            "DSC01210_1.ARW": "DSC01210.ARW", "DSC01210_1.ARW.xmp": "DSC01210.ARW.xmp",
            "DSC01210_1.ARW.dop": "DSC01210.ARW.dop",
            "P1000123_1.RW2": "P1000123.RW2", "P1000123_1.RW2.pp3": "P1000123.RW2.pp3"}
        check_equal(sorted(os.listdir(out)),
                    sorted(list(moved) + ["IMG_0001.CR3", "DSC01210.ARW", "P1000123.RW2.pp3"]),
                    "output folder")
        for name, source in moved.items():
            check_equal(read(os.path.join(out, name)), contents[source], f"{name} holds {source}")
        check_equal(read(os.path.join(out, "P1000123.RW2.pp3")), b"an orphan of an older picture",
                    "the orphan is left alone")


def camera_jpeg(path, colour):
    """A small JPEG carrying a 160x120 EXIF thumbnail (ImageMagick and exiftool)."""
    thumb = path + ".thumb.jpg"
    subprocess.run(["convert", "-size", "48x32", f"xc:{colour}", path], check=True)
    subprocess.run(["convert", "-size", "160x120", f"xc:{colour}", thumb], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", f"-ThumbnailImage<={thumb}", path],
                   check=True)
    os.unlink(thumb)
    return read(path)


def case_collision(ctx):
    work = os.path.join(ctx.tmp, "work")
    os.makedirs(work)
    card_a = camera_jpeg(os.path.join(work, "a.jpg"), "#c33")
    card_b = camera_jpeg(os.path.join(work, "b.jpg"), "#33c")
    picks = make_files(os.path.join(ctx.tmp, "picks"), {"IMG_0005.jpg": 10, "IMG_0007.jpg": 10})
    # RAW names over JPEG content: the reader goes by content, and the previews are real.
    cards = make_files(os.path.join(ctx.tmp, "cards"), {
        "A/IMG_0005.CR3": card_a, "B/IMG_0005.CR3": card_b, "A/IMG_0007.CR3": 40})
    out = os.path.join(ctx.tmp, "out")

    with app(ctx) as a:
        a.click("#target-include-subfolders")
        a.choose("#source-drop-zone", picks)
        a.choose("#target-drop-zone", cards)
        a.wait("getComputedStyle(document.getElementById('match-section')).display !== 'none'",
               "the match section")
        v = a.view()
        check_equal(v["summary"], "✓ 1 / 2 matched (50.0%) · 1 ambiguous", "summary")
        a.choose("#output-drop-zone", out)
        v = a.view()
        check_equal((v["button"], v["enabled"], a.text("#copy-reason")),
                    ("Copy 1 Selected File", False, "1 row needs a choice"),
                    "the start button waits for the choice")

        a.open_matches()
        a.click('.filter-btn[data-filter="ambiguous"]')
        a.wait("document.querySelectorAll('#vl-tbody .vl-row').length === 1", "the filtered row")
        a.click("#vl-tbody .choose-btn")
        a.wait("document.getElementById('candidate-dialog').open", "the chooser")
        a.wait("[...document.querySelectorAll('#candidate-list img')]"
               ".every((i) => i.src.startsWith('data:image/jpeg;base64,') && i.complete"
               " && i.naturalWidth === 160)", "both previews")
        names = a.js("return [...document.querySelectorAll('#candidate-list .candidate-name')]"
                     ".map((e) => e.textContent);")
        check_equal(names, ["A/IMG_0005.CR3", "B/IMG_0005.CR3"], "candidates with their folders")
        a.click("#candidate-list li:nth-child(2) .candidate-check")
        a.click("#candidate-done")
        a.wait("!document.getElementById('copy-btn').disabled", "the start button")
        check_equal(a.view()["button"], "Copy 2 Selected Files", "start button after the choice")

        a.record_dialog()
        a.click("#copy-btn")
        r = a.wait_result()
        check_equal(r["stats"][0], ["result-stat success", "2", "Success"], "both copied")
        check_equal(sorted(os.listdir(out)), ["IMG_0005.CR3", "IMG_0007.CR3"], "output folder")
        check_equal(read(os.path.join(out, "IMG_0005.CR3")), card_b, "exactly the file chosen")
        a.close_result()


CASES = {
    "shot_move": case_shot_move,
    "collision": case_collision,
    "copy_flow": case_copy_flow,
    "list_source": case_list_source,
    "move_strict": case_move_strict,
    "cancel": case_cancel,
    "selection": case_selection,
    "open_with": case_open_with,
    "window": case_window,
    "drop_pictures": case_drop_pictures,
    "reattach": case_reattach,
    "accessibility": case_accessibility,
    "proof": case_proof,
    "resume_undo": case_resume_undo,
}


class Context:
    def __init__(self, args, tmp, log):
        self.args = args
        self.tmp = tmp
        self.log = log
        self.answer_file = os.path.join(tmp, "dialog-answer")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    for name in ("program", "cli", "helper", "artifacts"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    return rig.run_case(CASES, Context, args, "fernsift-e2e")


if __name__ == "__main__":
    sys.exit(main())
