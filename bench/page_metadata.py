#!/usr/bin/env python3
"""Page responsiveness while capture times are read, in the real window under Xvfb (a build with
FERNSIFT_AUTOMATION=ON).

A JPEG pick folder of --picks pictures against a folder to search of --files RAW files (searched
with its subfolders), --ambiguous of whose names are held by two files (cards A and B): every
such name makes the core read three files' EXIF (the pick and both candidates) before the match
is answered. The page's animation frames are recorded from the folder being chosen to the match
summary shown, next to the same window's frames at rest. Goal: no frame over 50 ms.

  bench/page_metadata.py [--build build/ci] [--program WINDOW] [--files 100000] [--picks 50000]
                         [--ambiguous 2000] [--runs 3]

Needs ImageMagick and exiftool (the template picture).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "shell"))
import rig  # noqa: E402

FROM = b"2026:06:01 12:00:05"


def template(tmp):
    path = os.path.join(tmp, "template.jpg")
    subprocess.run(["convert", "-size", "48x32", "xc:#4a7", path], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=" + FROM.decode(),
                    path], check=True)
    with open(path, "rb") as f:
        data = f.read()
    if FROM not in data:
        raise SystemExit("the template carries no capture time")
    return data


def with_time(data, minute, second):
    return data.replace(FROM, b"2026:06:01 12:%02d:%02d" % (minute, second), 1)


def make_data(root, tpl, files, picks, ambiguous):
    """Names 0..ambiguous-1 are on both cards (B's agrees with the pick); the rest of the files
    have names of their own; the picks are the first `picks` names."""
    for d in ("picks", "card/A", "card/B"):
        os.makedirs(os.path.join(root, d))

    def write(rel, content):
        with open(os.path.join(root, rel), "wb") as f:
            f.write(content)

    for i in range(ambiguous):
        m, s = i % 60, i // 60 % 60
        write(f"picks/IMG_{i:07d}.JPG", with_time(tpl, m, s))
        write(f"card/A/IMG_{i:07d}.CR3", with_time(tpl, (m + 1) % 60, s))
        write(f"card/B/IMG_{i:07d}.CR3", with_time(tpl, m, s))
    for i in range(ambiguous, files - ambiguous):
        write(f"card/A/IMG_{i:07d}.CR3", b"raw")
        if i < picks:
            write(f"picks/IMG_{i:07d}.JPG", b"jpeg")


WATCH = r"""
// Frame intervals from now to the frame after the match summary is written.
window.benchFrames = [];
window.benchShown = null;
let last = null;
const tick = (t) => {
  if (last !== null) window.benchFrames.push(t - last);
  last = t;
  if (window.benchShown === null) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
if (!window.benchObserver) {
  window.benchObserver = new MutationObserver(() => {
    if (getComputedStyle(document.getElementById('match-section')).display === 'none') return;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      window.benchShown = window.benchShown ?? document.getElementById('match-summary').textContent;
    }));
  });
  window.benchObserver.observe(document.getElementById('match-summary'),
                               {childList: true, characterData: true, subtree: true});
}
"""

IDLE = r"""
const [count] = arguments, done = arguments[arguments.length - 1];
const frames = [];
let last = null;
const tick = (t) => {
  if (last !== null) frames.push(t - last);
  last = t;
  if (frames.length >= count) done(frames.slice(2));
  else requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""


def page_runs(args, root, tmp, log):
    answer = os.path.join(tmp, "dialog-answer")
    with rig.xvfb(log) as display:
        env = rig.base_env(tmp, display)
        env["FERNSIFT_TEST_OPEN_DIALOG"] = answer
        env["FERNSIFT_TEST_ALLOW_RELOAD"] = "1"  # the reload below sets the language
        driver = rig.WebDriver(env, log)
        s = None
        try:
            s = driver.session(args.program or os.path.join(args.build, "shell", "fernsift"))
            s.wait_for("document.readyState === 'complete'", "the page")
            s.execute("localStorage.setItem('fernsift-lang', 'en'); window.old = 1; location.reload();")
            s.wait_for("!window.old && !!document.getElementById('copy-btn') && "
                       "document.getElementById('copy-btn').textContent !== ''",
                       "the page after reload")

            def choose(zone, path):
                request = answer + ".request"
                if os.path.exists(request):
                    os.unlink(request)
                with open(answer, "w") as f:
                    f.write(path)
                s.click(s.find(zone))
                rig.wait_until(lambda: os.path.exists(request), 30, "the dialog")

            s.click(s.find("#target-include-subfolders"))
            choose("#source-drop-zone", os.path.join(root, "picks"))
            s.wait_for("document.getElementById('source-path-display').classList.contains('has-path')",
                       "the picks", 120)
            runs = []
            for run in range(args.runs + 1):
                s.execute(WATCH)
                t0 = time.perf_counter()
                choose("#target-drop-zone", os.path.join(root, "card"))
                summary = s.wait_for("window.benchShown", "the match summary", 300)
                runs.append({"seconds": time.perf_counter() - t0, "summary": summary,
                             "frames": s.execute("return window.benchFrames;")})
            idle = s.execute_async(IDLE, 300)
            return runs[1:], idle  # the first run warms the caches
        finally:
            if s is not None:
                s.delete()
            driver.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "ci"))
    ap.add_argument("--program", help="the window to measure (default: BUILD/shell/fernsift)")
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--picks", type=int, default=50_000)
    ap.add_argument("--ambiguous", type=int, default=2_000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)

    tmp = tempfile.mkdtemp(prefix="fernsift-bench-metadata-")
    try:
        root = os.path.join(tmp, "data")
        t = time.perf_counter()
        make_data(root, template(tmp), args.files, args.picks, args.ambiguous)
        print(f"data: {args.picks} picks, {args.files} RAW files, {args.ambiguous} names on two cards"
              f" ({time.perf_counter() - t:.1f} s to make)")
        with open(os.path.join(tmp, "processes.log"), "wb") as log:
            runs, idle = page_runs(args, root, tmp, log)

        def line(label, frames):
            frames = sorted(frames)
            over = sum(1 for f in frames if f > 50.0)
            print(f"  {label:<34} median {statistics.median(frames):5.1f} ms, longest"
                  f" {frames[-1]:6.1f} ms, {over} of {len(frames)} over 50 ms")
            return frames[-1]

        print(f"\nfolder chosen -> match summary shown (median of {args.runs}:"
              f" {statistics.median(r['seconds'] for r in runs) * 1000:.0f} ms); page: {runs[-1]['summary']}")
        longest = max(line(f"frames while matching, run {k + 1}", r["frames"])
                      for k, r in enumerate(runs))
        reference = line("frames at rest", idle)
        print(f"  longest frame while matching: {longest:.1f} ms ({longest / reference:.2f}x the"
              f" longest at rest; goal: none over 50 ms)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
