#!/usr/bin/env python3
"""Page benchmark, in the real window under Xvfb (a build with FERNSIFT_AUTOMATION=ON):

1. Loading a target folder of --files RAW files against a list of --names selection names: time
   from the target being chosen (the open dialog's answer reaching the page) to the match
   summary shown (the frame after it is written), next to the same scan and match through
   fernsift-cli alone, measured in the same run on the same folder. Goal: the page and the
   bridge add at most 1x the core's own time (ratio <= 2).
2. Scrolling the whole list at a steady speed: the longest frame (interval between animation
   frames) and the longest render of the rows in view with its layout. Goal: under 16 ms.

  bench/page.py [--build build/ci] [--program WINDOW] [--files 100000] [--names 50000] [--runs 3]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "shell"))
import rig  # noqa: E402

RAW = ["CR3", "cr3", "ARW", "NEF", "nef", "dng", "RAF", "rw2", "ORF"]
OTHER = ["jpg", "JPG", "xmp"]


def make_target(root, count):
    """count RAW files in one folder, with a JPEG or sidecar beside every tenth."""
    rng = random.Random(11)
    for i in range(count):
        name = f"IMG_{i:06d}"
        with open(os.path.join(root, f"{name}.{rng.choice(RAW)}"), "wb") as f:
            f.write(b"r" * rng.randint(0, 32))
        if i % 10 == 0:
            open(os.path.join(root, f"{name}.{rng.choice(OTHER)}"), "wb").close()


def last_line(out):
    return json.loads(out.rstrip(b"\n").rsplit(b"\n", 1)[-1])


def make_list(path, files, names):
    """names selection names: 80 % taken from the folder, the rest not in it, shuffled."""
    rng = random.Random(5)
    found = rng.sample(range(files), int(names * 0.8))
    picks = [f"IMG_{i:06d}" for i in found] + [f"DSC_{i:06d}" for i in range(names - len(found))]
    rng.shuffle(picks)
    with open(path, "w", encoding="utf-8") as f:
        f.write("# benchmark selection\n" + "\n".join(picks) + "\n")


def cli_time(cli, folder, names, runs):
    """Median seconds of scan_target_folder + match_files through fernsift-cli (two processes,
    JSON in and out, as the bridge does it)."""
    scan_args = json.dumps({"path": folder, "targetType": "raw", "extraRawExtensions": [],
                            "recursive": False}).encode()
    times, scan_times = [], []
    for _ in range(runs + 1):  # the first run warms the caches and is not counted
        t0 = time.perf_counter()
        scan = subprocess.run([cli, "invoke", "scan_target_folder"], input=scan_args,
                              capture_output=True, check=True).stdout
        t1 = time.perf_counter()
        entries = last_line(scan)["result"]
        match_args = json.dumps({"sourceBasenames": names, "sourceFilenames": [None] * len(names),
                                 "target": entries}).encode()
        t2 = time.perf_counter()
        out = subprocess.run([cli, "invoke", "match_files"], input=match_args,
                             capture_output=True, check=True).stdout
        t3 = time.perf_counter()
        matched = sum(1 for r in last_line(out)["result"] if r["matched"])
        times.append((t1 - t0) + (t3 - t2))
        scan_times.append(t1 - t0)
    return statistics.median(times[1:]), statistics.median(scan_times[1:]), len(entries), matched


INSTRUMENT = r"""
// Timestamps of the bridge's answers and of the summary being written, then shown.
const ipc = window.__fernsiftIpc, reply = ipc.reply.bind(ipc);
window.benchReplies = [];
ipc.reply = (id, ok, value) => { window.benchReplies.push(performance.now()); return reply(id, ok, value); };
window.benchShown = null;
new MutationObserver(() => {
  if (getComputedStyle(document.getElementById('match-section')).display === 'none') return;
  const written = performance.now();
  requestAnimationFrame(() => requestAnimationFrame((t) => {
    window.benchShown = window.benchShown ?? {written, frame: performance.now()};
  }));
}).observe(document.getElementById('match-summary'), {childList: true, characterData: true, subtree: true});
"""

IDLE = r"""
// Frame intervals of the same window doing nothing: the reference for the scrolling figures.
const [count] = arguments, done = arguments[arguments.length - 1];
const frames = [];
let last = null;
const tick = (t) => {
  if (last !== null) frames.push(t - last);
  last = t;
  if (frames.length >= count) done({frames: frames.slice(2)});
  else requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""

SCROLL = r"""
const [step] = arguments, done = arguments[arguments.length - 1];
const c = document.getElementById('vl-container');
c.scrollTop = 0;
const frames = [];
let last = null;
const tick = (t) => {
  if (last !== null) frames.push(t - last);
  last = t;
  if (c.scrollTop + c.clientHeight >= c.scrollHeight - 1) {
    const bottom = document.querySelector('#vl-tbody .vl-row:last-child .vl-cell-name').textContent;
    done({frames: frames.slice(2), bottom});
    return;
  }
  c.scrollTop += step;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""

RENDER = r"""
// The render a resize runs at once, plus the layout it causes, at positions over the list.
const [positions] = arguments;
const c = document.getElementById('vl-container'), body = document.getElementById('vl-tbody');
const times = [];
for (const p of positions) {
  c.scrollTop = p * c.scrollHeight;
  void body.offsetHeight;
  const t0 = performance.now();
  window.dispatchEvent(new Event('resize'));
  void body.lastElementChild.getBoundingClientRect().top;
  times.push(performance.now() - t0);
}
return {times, rows: body.children.length};
"""


def page_runs(args, folder, list_file, tmp, log):
    answer = os.path.join(tmp, "dialog-answer")
    with rig.xvfb(log) as display:
        env = rig.base_env(tmp, display)
        env["FERNSIFT_TEST_OPEN_DIALOG"] = answer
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

            s.click(s.find('input[name="source-type"][value="list"]'))
            choose("#source-drop-zone", list_file)
            s.wait_for("document.getElementById('source-path-display').classList.contains('has-path')",
                       "the list", 120)
            s.execute(INSTRUMENT)
            results = []
            for run in range(args.runs + 1):
                s.execute("window.benchReplies = []; window.benchShown = null;")
                choose("#target-drop-zone", folder)
                shown = s.wait_for("window.benchShown", "the match summary", 300)
                replies = s.execute("return window.benchReplies;")
                # Answers in order: open dialog, scan, match.
                t0 = replies[0]
                results.append({"total": shown["frame"] - t0, "written": shown["written"] - t0,
                                "scan": replies[1] - t0, "match": replies[2] - replies[1]})
                if run == 0:
                    summary = s.execute("return document.getElementById('match-summary').textContent;")
            results = results[1:]  # the first run warms the caches

            s.click(s.find("#match-accordion-btn"))
            s.wait_for("document.querySelectorAll('#vl-tbody .vl-row').length > 10", "the rows")
            idle = s.execute_async(IDLE, 300)
            scroll = s.execute_async(SCROLL, args.step)
            render = s.execute(RENDER, [i / 200 for i in range(201)])
            return results, summary, idle, scroll, render
        finally:
            if s is not None:
                s.delete()
            driver.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "ci"))
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--names", type=int, default=50_000)
    ap.add_argument("--program", help="the window to measure (default: BUILD/shell/fernsift)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--step", type=int, default=36 * 100, help="pixels scrolled per frame")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    cli = os.path.join(args.build, "tools", "fernsift-cli")

    tmp = tempfile.mkdtemp(prefix="fernsift-bench-page-")
    try:
        folder = os.path.join(tmp, "card")
        os.makedirs(folder)
        t = time.perf_counter()
        make_target(folder, args.files)
        list_file = os.path.join(tmp, "picks.txt")
        make_list(list_file, args.files, args.names)
        print(f"data: {args.files} RAW files, {args.names} names ({time.perf_counter() - t:.1f} s to make)")
        names = last_line(subprocess.run([cli, "invoke", "parse_list_file"],
                                         input=json.dumps({"path": list_file}).encode(),
                                         capture_output=True, check=True).stdout)["result"]

        core, core_scan, entries, matched = cli_time(cli, folder, names, args.runs)
        with open(os.path.join(tmp, "processes.log"), "wb") as log:
            runs, summary, idle, scroll, render = page_runs(args, folder, list_file, tmp, log)

        total = statistics.median(r["total"] for r in runs) / 1000
        print(f"\ntarget chosen -> match summary shown ({entries} files, {len(names)} names, "
              f"{matched} matched; median of {args.runs})")
        print(f"  page: {summary}")
        print(f"  window (page + bridge + core)  {total * 1000:8.0f} ms"
              f"   [scan answered {statistics.median(r['scan'] for r in runs):.0f} ms,"
              f" match answered +{statistics.median(r['match'] for r in runs):.0f} ms,"
              f" summary written {statistics.median(r['written'] for r in runs):.0f} ms]")
        print(f"  fernsift-cli scan + match      {core * 1000:8.0f} ms   [scan {core_scan * 1000:.0f} ms]")
        print(f"  ratio                          {total / core:8.2f}x  (goal <= 2x: page and bridge"
              f" add at most the core's own time)")

        def frame_line(label, frames):
            frames = sorted(frames)
            over = sum(1 for f in frames if f > 17.0)
            print(f"  {label:<22} median {statistics.median(frames):5.1f} ms,"
                  f" p99 {frames[int(len(frames) * 0.99) - 1]:5.1f} ms, longest {frames[-1]:5.1f} ms,"
                  f" {over} of {len(frames)} over 17 ms")
            return frames[-1]

        print(f"\nscrolling the whole list, {args.step} px per frame (last row: {scroll['bottom']})")
        longest = frame_line("frames while scrolling", scroll["frames"])
        reference = frame_line("frames while idle", idle["frames"])
        print(f"  longest frame, scrolling / idle: {longest / reference:.2f}x")
        times = sorted(render["times"])
        print(f"  render of the rows in view + layout ({render['rows']} rows, 201 positions):"
              f" median {statistics.median(times):.2f} ms, longest {times[-1]:.2f} ms (goal < 16 ms)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
