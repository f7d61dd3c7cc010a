#!/usr/bin/env python3
"""Report benchmark, in the real window under Xvfb: a job of --files small files copied in normal
mode, then its report (one entry per task) shown and saved.

1. The page while the report arrives: the longest interval between animation frames from the
   job's last progress event until the result dialog has been shown for a second, next to the
   longest frame of the same window at rest (the reference, measured in the same run). Also the
   time from the last progress event to the result dialog's first frame.
2. Saving the report: "Save report…" as CSV from the dialog, from the click to "Report saved",
   with the frames meanwhile; and `save_report` (CSV and JSON) through fernsift-cli on the kept
   report, for comparison.

  bench/report.py [--build build/ci] [--program WINDOW] [--files 100000]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "shell"))
import rig  # noqa: E402
from page import IDLE  # noqa: E402  (the window at rest: the reference frames)

# Frame intervals until the page sets window.benchStop; also the time of the last progress event
# and of the result dialog's first frame.
WATCH = r"""
window.benchFrames = [];
window.benchStop = false;
window.benchLastProgress = null;
window.benchResultFrame = null;
let last = null;
const tick = (t) => {
  if (last !== null) window.benchFrames.push([t, t - last]);
  last = t;
  const title = document.querySelector('#progress-dialog[open] .progress-title');
  if (window.benchResultFrame === null && document.querySelector('#progress-dialog .result-summary')) {
    window.benchResultFrame = t;
  }
  if (!window.benchStop) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
new MutationObserver(() => {
  if (!document.querySelector('#progress-dialog .result-summary')) window.benchLastProgress = performance.now();
})
  .observe(document.getElementById('progress-dialog') ?? document.body,
           {childList: true, characterData: true, subtree: true});
"""

def make_card(root, count):
    os.makedirs(root)
    for i in range(count):
        with open(os.path.join(root, f"IMG_{i:06d}.CR3"), "wb") as f:
            f.write(b"r" * (i % 64 + 1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "ci"))
    ap.add_argument("--program", help="the window to measure (default: BUILD/shell/fernsift)")
    ap.add_argument("--files", type=int, default=100_000)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    cli = os.path.join(args.build, "tools", "fernsift-cli")

    tmp = tempfile.mkdtemp(prefix="fernsift-bench-report-")
    try:
        card = os.path.join(tmp, "card")
        t = time.perf_counter()
        make_card(card, args.files)
        picks = os.path.join(tmp, "picks.txt")
        with open(picks, "w") as f:
            f.writelines(f"IMG_{i:06d}\n" for i in range(args.files))
        out = os.path.join(tmp, "out")
        print(f"data: {args.files} files ({time.perf_counter() - t:.1f} s to make)")

        answer = os.path.join(tmp, "dialog-answer")
        with open(os.path.join(tmp, "processes.log"), "wb") as log, rig.xvfb(log) as display:
            env = rig.base_env(tmp, display)
            env["FERNSIFT_TEST_OPEN_DIALOG"] = answer
            env["FERNSIFT_TEST_ALLOW_RELOAD"] = "1"  # the language is set by a reload
            driver = rig.WebDriver(env, log)
            s = None
            try:
                s = driver.session(args.program or os.path.join(args.build, "shell", "fernsift"))
                s.wait_for("document.readyState === 'complete'", "the page")
                s.execute("localStorage.setItem('fernsift-lang', 'en'); window.old = 1; location.reload();")
                s.wait_for("!window.old && document.getElementById('copy-btn')?.textContent !== ''",
                           "the page after reload")

                def choose(css, path):
                    request = answer + ".request"
                    if os.path.exists(request):
                        os.unlink(request)
                    with open(answer, "w") as f:
                        f.write(path)
                    s.click(s.find(css))
                    rig.wait_until(lambda: os.path.exists(request), 60, "the dialog")

                s.click(s.find('input[name="source-type"][value="list"]'))
                choose("#source-drop-zone", picks)
                s.wait_for("document.getElementById('source-path-display').classList.contains('has-path')",
                           "the list", 300)
                choose("#target-drop-zone", card)
                s.wait_for("document.getElementById('match-summary').textContent !== ''", "the matching", 600)
                choose("#output-drop-zone", out)
                s.wait_for("!document.getElementById('copy-btn').disabled", "the start button", 60)
                idle = sorted(s.execute_async(IDLE, 300)["frames"])

                s.execute(WATCH)
                t0 = time.perf_counter()
                s.click(s.find("#copy-btn"))
                s.wait_for("window.benchResultFrame !== null", "the result dialog", 1800)
                job_seconds = time.perf_counter() - t0
                time.sleep(1.0)
                shown = s.execute("window.benchStop = true; return {frames: window.benchFrames,"
                                  " last: window.benchLastProgress, result: window.benchResultFrame,"
                                  " title: document.querySelector('#progress-dialog .progress-title').textContent};")
                # The progress text changes until the job ends; the report replaces it.
                end = shown["last"] if shown["last"] is not None else shown["result"]
                # Every frame that ended after the last progress text: the report's arrival, the
                # dialog and the rows taking what the job did, until a second after the dialog.
                arrival = [d for t, d in shown["frames"] if t > end]
                arrival_longest = max(arrival) if arrival else 0.0

                saved = os.path.join(tmp, "report.csv")
                s.execute(WATCH)
                t1 = time.perf_counter()
                choose("#pd-save-report-btn", saved)
                s.wait_for("document.getElementById('pd-result-status').textContent === 'Report saved'",
                           "the saved report", 600)
                save_seconds = time.perf_counter() - t1
                save_frames = s.execute("window.benchStop = true; return window.benchFrames;")
                save_longest = max((d for _, d in save_frames), default=0.0)
                rows = sum(1 for _ in open(saved, encoding="utf-8")) - 1
            finally:
                if s is not None:
                    s.delete()
                driver.close()

        cli_times = {}
        for fmt in ("csv", "json"):
            path = os.path.join(tmp, f"cli-report.{fmt}")
            t = time.perf_counter()
            subprocess.run([cli, "invoke", "save_report"], input=json.dumps({"path": path, "format": fmt}).encode(),
                           env=rig.base_env(tmp),  # the window's home: its kept reports
                           capture_output=True, check=False)
            cli_times[fmt] = (time.perf_counter() - t, os.path.getsize(path) if os.path.exists(path) else 0)

        print(f"\njob of {args.files} files (normal copy) until the result dialog: {job_seconds:.1f} s"
              f"  [{shown['title']}]")
        print(f"  last progress -> result dialog's first frame   {shown['result'] - end:8.0f} ms")
        print(f"  longest frame while the report arrives         {arrival_longest:8.1f} ms")
        print(f"  longest frame of the window at rest            {idle[-1]:8.1f} ms")
        print(f"  ratio                                          {arrival_longest / idle[-1]:8.2f}x")
        print(f"\nsave as CSV from the dialog: {save_seconds * 1000:.0f} ms for {rows} rows,"
              f" longest frame meanwhile {save_longest:.1f} ms ({save_longest / idle[-1]:.2f}x rest)")
        for fmt, (secs, size) in cli_times.items():
            print(f"  fernsift-cli save_report {fmt:<4} {secs * 1000:8.0f} ms  {size / 1e6:6.1f} MB")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
