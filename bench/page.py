#!/usr/bin/env python3
"""Page benchmark, in the real window under Xvfb (a build with FERNSIFT_AUTOMATION=ON):

1. Loading a target folder of --files RAW files against a list of --names selection names: time
   from the target being chosen (the open dialog's answer reaching the page) to the match
   summary shown (the frame after it is written), next to the same scan and match through
   fernsift-cli alone, measured in the same run on the same folder. Goal: <= 1.2x.
2. Memory: the proportional set size (PSS) of all the window's processes (the program and its
   web processes) after two such loads. Goal: <= 300 MiB.
3. Scrolling the whole list at a steady speed: the longest frame (interval between animation
   frames) and the longest render of the rows in view with its layout. Goal: under 16 ms.
4. Start-up: from the program's start to the page's first painted frame, and the PSS of all its
   processes at rest 3 s later, next to a minimal GTK + WebKitGTK window showing one heading
   (bench/minimal_window.cpp, built here with pkg-config) measured the same way, runs
   alternating. Goal: <= 1.15x for both.

  bench/page.py [--build build/ci] [--program WINDOW] [--files 100000] [--names 50000] [--runs 3]
                [--startup-runs 5] [--only startup]
"""
import argparse
import contextlib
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
// Timestamps of the bridge's answers (each message's promise settling) and of the summary being
// written, then shown.
const handler = window.webkit.messageHandlers.ipc, post = handler.postMessage.bind(handler);
window.benchReplies = [];
handler.postMessage = (m) => post(m).finally(() => window.benchReplies.push(performance.now()));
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

            s.click(s.find('input[name="source-type"][value="list"]'))
            choose("#source-drop-zone", list_file)
            s.wait_for("document.getElementById('source-path-display').classList.contains('has-path')",
                       "the list", 120)
            s.execute(INSTRUMENT)
            results = []
            pss = None
            for run in range(max(args.runs + 1, 2)):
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
                if run == 1:
                    time.sleep(3)  # let the processes settle after the second load
                    pss = process_tree_pss(driver.proc.pid, include_root=False)
            results = results[1:]  # the first run warms the caches

            s.click(s.find("#match-accordion-btn"))
            s.wait_for("document.querySelectorAll('#vl-tbody .vl-row').length > 10", "the rows")
            idle = s.execute_async(IDLE, 300)
            scroll = s.execute_async(SCROLL, args.step)
            render = s.execute(RENDER, [i / 200 for i in range(201)])
            return results, summary, idle, scroll, render, pss
        finally:
            if s is not None:
                s.delete()
            driver.close()


def process_tree_pss(root, include_root=True):
    """{pid: (name, PSS in MiB)} of a process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, stack = {}, [root]
    while stack:
        pid = stack.pop()
        stack.extend(children.get(pid, []))
        if pid == root and not include_root:
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/smaps_rollup") as f:
                kib = next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            continue
        found[pid] = (name, kib / 1024)
    return found


def pss_text(tree):
    total = sum(v for _, v in tree.values())
    parts = ", ".join(f"{name} {v:.0f}" for name, v in sorted(tree.values(), key=lambda x: -x[1]))
    return total, f"{total:6.0f} MiB ({parts})"


def build_minimal_window(out):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"],
                           capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["c++", "-O2", "-std=c++20", os.path.join(HERE, "minimal_window.cpp"), "-o", out,
                    *flags], check=True)
    return out


def first_paint(cmd, env, probe, log):
    """Seconds from start to the first painted frame, and the PSS tree 3 s later."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(probe)
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    try:
        rig.wait_until(lambda: os.path.exists(probe) and os.path.getsize(probe) > 0, 60,
                       "the first paint")
        with open(probe) as f:
            painted = int(f.read()) / 1e9 - start
        time.sleep(3)
        return painted, process_tree_pss(proc.pid)
    finally:
        rig.stop_group(proc)


def startup_runs(args, tmp, log):
    minimal = build_minimal_window(os.path.join(tmp, "minimal_window"))
    program = args.program or os.path.join(args.build, "shell", "fernsift")
    probe = os.path.join(tmp, "first-paint")
    rows = {"fernsift": [], "minimal": []}
    with rig.xvfb(log) as display:
        env = rig.base_env(tmp, display)
        for run in range(args.startup_runs + 1):
            for name, cmd, extra in (("fernsift", [program], {"FERNSIFT_TEST_FIRST_PAINT": probe}),
                                     ("minimal", [minimal, probe], {})):
                painted, tree = first_paint(cmd, {**env, **extra}, probe, log)
                if run > 0:  # the first run of each warms the caches
                    rows[name].append((painted, tree))
    return rows


def print_startup(args, startup):
    print(f"\nstart-up to the first painted frame, and PSS at rest 3 s later (median of"
          f" {args.startup_runs}, runs alternating)")
    medians = {}
    for name, rows in startup.items():
        painted = statistics.median(r[0] for r in rows)
        at_rest = statistics.median(pss_text(r[1])[0] for r in rows)
        medians[name] = (painted, at_rest)
        example = pss_text(rows[-1][1])[1]
        print(f"  {name:<9} {painted * 1000:6.0f} ms   PSS {at_rest:5.0f} MiB   [last: {example}]")
    (ours_t, ours_m), (ref_t, ref_m) = medians["fernsift"], medians["minimal"]
    print(f"  ratio     {ours_t / ref_t:6.2f}x start-up, {ours_m / ref_m:.2f}x PSS at rest"
          f"  (goal <= 1.15x both)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "ci"))
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--names", type=int, default=50_000)
    ap.add_argument("--program", help="the window to measure (default: BUILD/shell/fernsift)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--step", type=int, default=36 * 100, help="pixels scrolled per frame")
    ap.add_argument("--startup-runs", type=int, default=5)
    ap.add_argument("--only", choices=["startup"], help="run one section alone")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    cli = os.path.join(args.build, "tools", "fernsift-cli")

    tmp = tempfile.mkdtemp(prefix="fernsift-bench-page-")
    try:
        if args.only == "startup":
            with open(os.path.join(tmp, "processes.log"), "wb") as log:
                print_startup(args, startup_runs(args, tmp, log))
            return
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
            runs, summary, idle, scroll, render, pss = page_runs(args, folder, list_file, tmp, log)
            startup = startup_runs(args, tmp, log)

        total = statistics.median(r["total"] for r in runs) / 1000
        print(f"\ntarget chosen -> match summary shown ({entries} files, {len(names)} names, "
              f"{matched} matched; median of {args.runs})")
        print(f"  page: {summary}")
        print(f"  window (page + bridge + core)  {total * 1000:8.0f} ms"
              f"   [scan answered {statistics.median(r['scan'] for r in runs):.0f} ms,"
              f" match answered +{statistics.median(r['match'] for r in runs):.0f} ms,"
              f" summary written {statistics.median(r['written'] for r in runs):.0f} ms]")
        print(f"  fernsift-cli scan + match      {core * 1000:8.0f} ms   [scan {core_scan * 1000:.0f} ms]")
        print(f"  ratio                          {total / core:8.2f}x  (goal <= 1.2x)")

        total_pss, text = pss_text(pss)
        print(f"\nmemory after two loads: PSS of all the window's processes {text}"
              f"  (goal <= 300 MiB)")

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

        print_startup(args, startup)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
