#!/usr/bin/env python3
"""Catalogue benchmark: scan and match through fernsift-cli, each next to a reference measured in
the same run on the same generated data. Prints times, peak memory and ratios (lower is better).

  bench/catalogue.py [--cli build/release/tools/fernsift-cli] [--scan-sizes 10000,100000,1000000]
                     [--scan-root /dev/shm] [--against OTHER_CLI] [--no-match]
                     [--files 100000] [--names 50000] [--runs 5]

Scan rows: scan_target_folder (recursive, its whole JSON answer written to /dev/null) against
`find -printf "%s %T@ %p\n"` (the same fields: size, modification time with its fraction, path)
over the same tree, at each size; the trees are nested, so the largest holds the others. They are
built under --scan-root (default: /dev/shm when it is a tmpfs with room, so that a million files
take seconds, not minutes). Each round runs every side once, in a rotating order; medians of the
rounds are shown, and the peak resident memory is the largest of the rounds. --against names a
second build (say, one of the main branch) measured in the same rounds, for before and after.
"""
import argparse
import contextlib
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import tempfile
import time

EXTENSIONS = ["cr3", "CR3", "arw", "nef", "NEF", "dng", "raf", "rw2", "orf", "jpg", "JPG", "heic", "xmp"]


def make_tree(root, count, first=0, seed=7):
    """count files in a tree of day/card folders, mixed camera extensions, numbered from first."""
    rng = random.Random(seed)
    made = 0
    day = 0
    while made < count:
        for card in range(4):
            folder = os.path.join(root, f"2026-{day // 28 + 1:02d}-{day % 28 + 1:02d}", f"card{card}", "DCIM")
            os.makedirs(folder, exist_ok=True)
            for i in range(min(625, count - made)):
                ext = rng.choice(EXTENSIONS)
                name = f"IMG_{first + made:07d}.{ext}"
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(b"x" * rng.randint(0, 64))
                made += 1
            if made >= count:
                break
        day += 1


def make_nested_trees(root, sizes):
    """Folders holding exactly each of the sizes (ascending), each inside the next larger one.
    Answers {size: folder}."""
    folders = {}
    sizes = sorted(sizes)
    parent = root
    for size in reversed(sizes):
        folders[size] = parent
        parent = os.path.join(parent, f"within-{size}")
    made = 0
    for size in sizes:
        make_tree(os.path.join(folders[size], "days"), size - made, first=made, seed=size)
        made = size
    return folders


class Timing:
    """Median wall time and median CPU time (user + system) of the child, in seconds."""

    def __init__(self, wall, cpu):
        self.wall, self.cpu = wall, cpu


def timed(cmd, stdin_bytes=None, runs=5, env=None):
    walls, cpus = [], []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(cmd, input=stdin_bytes, stdout=subprocess.DEVNULL, env=env, check=True)
        walls.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return Timing(statistics.median(walls), statistics.median(cpus))


def measured(cmd, stdin_bytes=None, env=None):
    """Wall seconds, CPU seconds and peak resident memory (MiB) of one run of cmd. The peak comes
    from GNU time: a child forked from this interpreter would count the interpreter's pages."""
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name, *cmd],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)
        with contextlib.suppress(BrokenPipeError):
            proc.stdin.write(stdin_bytes or b"")
        proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        if status != 0:
            raise SystemExit(f"{cmd[0]} failed with status {status}")
        return wall, usage.ru_utime + usage.ru_stime, int(peak.read().split()[-1]) / 1024


def scan_rows(cli, folders, runs, against=None):
    env = dict(os.environ, LC_ALL="C")
    sides = [("fernsift-cli", cli)] + ([("against", against)] if against else [])
    print(f"\nscan (recursive) vs find -printf, medians of {runs} rounds in rotating order")
    if against:
        print(f"  against: {against}")
    print(f"  {'files':>9} {'side':<13} {'wall':>9} {'cpu':>9} {'find wall':>10} {'find cpu':>9} "
          f"{'ratio':>7} {'cpu ratio':>9} {'peak RSS':>10} {'find RSS':>9}")
    for size, folder in sorted(folders.items()):
        scan_args = json.dumps({"path": folder, "targetType": "raw", "extraRawExtensions": [],
                                "recursive": True}).encode()
        cmds = {name: ([path, "invoke", "scan_target_folder"], scan_args) for name, path in sides}
        cmds["find"] = (["find", folder, "-type", "f", "-printf", "%s %T@ %p\n"], None)
        names = list(cmds)
        for name in names:  # warm the caches for every side
            measured(cmds[name][0], cmds[name][1], env=env)
        results = {name: [] for name in names}
        for round_ in range(runs):
            for k in range(len(names)):
                name = names[(round_ + k) % len(names)]
                results[name].append(measured(cmds[name][0], cmds[name][1], env=env))
        med = {name: [statistics.median(x) for x in zip(*rows)] for name, rows in results.items()}
        peak = {name: max(x[2] for x in rows) for name, rows in results.items()}
        ref = med["find"]
        for name, _ in sides:
            o = med[name]
            print(f"  {size:>9} {name:<13} {o[0] * 1000:6.0f} ms {o[1] * 1000:6.0f} ms "
                  f"{ref[0] * 1000:7.0f} ms {ref[1] * 1000:6.0f} ms {o[0] / ref[0]:6.2f}x "
                  f"{o[1] / ref[1]:8.2f}x {peak[name]:6.1f} MiB {peak['find']:5.1f} MiB")
    print("  goal: <= 0.8x find's wall time at every size (the cpu ratio is the steadier figure on a "
          "busy machine)")


def default_scan_root():
    """/dev/shm when it is a tmpfs with room for the trees, else the temporary folder."""
    try:
        with open("/proc/self/mounts") as mounts:
            tmpfs = any(line.split()[1] == "/dev/shm" and line.split()[2] == "tmpfs" for line in mounts)
        st = os.statvfs("/dev/shm")
        if tmpfs and st.f_bavail * st.f_frsize > 2 << 30 and os.access("/dev/shm", os.W_OK):
            return "/dev/shm"
    except OSError:
        pass
    return tempfile.gettempdir()


def report(label, ours, ref, ref_label, goal):
    print(f"  fernsift-cli {label:<10} {ours.wall * 1000:8.1f} ms wall {ours.cpu * 1000:8.1f} ms cpu")
    print(f"  {ref_label:<23} {ref.wall * 1000:8.1f} ms wall {ref.cpu * 1000:8.1f} ms cpu")
    print(f"  ratio                   {ours.wall / ref.wall:8.2f}x wall {ours.cpu / ref.cpu:7.2f}x cpu  (goal <= {goal}x)")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=os.path.join(here, "..", "build", "release", "tools", "fernsift-cli"))
    ap.add_argument("--scan-sizes", default="10000,100000,1000000",
                    help="comma-separated file counts of the scan rows (empty: none)")
    ap.add_argument("--scan-root", default=None,
                    help="where the scan trees are built (default: /dev/shm if a roomy tmpfs)")
    ap.add_argument("--against", default=None,
                    help="a second fernsift-cli measured in the same scan rounds (before/after)")
    ap.add_argument("--no-match", action="store_true", help="the scan rows only")
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--names", type=int, default=50_000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)

    work = tempfile.mkdtemp(prefix="fernsift-bench-")
    scan_work = tempfile.mkdtemp(prefix="fernsift-bench-scan-", dir=args.scan_root or default_scan_root())
    try:
        sizes = [int(n) for n in args.scan_sizes.split(",") if n.strip()]
        if sizes:
            t0 = time.perf_counter()
            folders = make_nested_trees(scan_work, sizes)
            print(f"generated {max(sizes)} files under {scan_work} in {time.perf_counter() - t0:.1f} s")
            against = os.path.abspath(args.against) if args.against else None
            scan_rows(cli, folders, args.runs, against)
            shutil.rmtree(scan_work, ignore_errors=True)
        if args.no_match:
            return

        tree = os.path.join(work, "tree")
        t0 = time.perf_counter()
        make_tree(tree, args.files)
        print(f"\ngenerated {args.files} files in {time.perf_counter() - t0:.1f} s")

        scan_args = json.dumps({"path": tree, "targetType": "raw", "extraRawExtensions": [], "recursive": True}).encode()
        # Warm the caches once for both sides.
        out = subprocess.run([cli, "invoke", "scan_target_folder"], input=scan_args, capture_output=True, check=True).stdout
        subprocess.run(["find", tree, "-type", "f"], stdout=subprocess.DEVNULL, check=True)
        catalogue = json.loads(out)["result"]

        env = dict(os.environ, LC_ALL="C")
        t_find = timed(["find", tree, "-type", "f", "-printf", "%s %T@ %p\n"], runs=args.runs, env=env)
        t_scan = timed([cli, "invoke", "scan_target_folder"], scan_args, runs=args.runs)
        print(f"scan_target_folder: {len(catalogue)} entries of {args.files} files")
        report("scan", t_scan, t_find, "find -printf", "0.8")

        # Selection: names of which about nine in ten are in the catalogue.
        rng = random.Random(11)
        target = catalogue
        while len(target) < 100_000:
            target = target + catalogue
        target = target[:100_000]
        names = []
        for i in range(args.names):
            if i % 10 == 9:
                names.append(f"missing_{i}")
            else:
                names.append(rng.choice(target)["basename"])
        match_args = json.dumps({"sourceBasenames": names,
                                 "sourceFilenames": [n + ".jpg" for n in names],
                                 "target": target}).encode()
        args_file = os.path.join(work, "match.json")
        with open(args_file, "wb") as f:
            f.write(match_args)
        node_script = ("const fs=require('fs');const s=fs.readFileSync(0,'utf8');"
                       "process.stdout.write(JSON.stringify(JSON.parse(s)));")
        t_node = timed(["node", "-e", node_script], match_args, runs=args.runs)
        t_match = timed([cli, "invoke", "match_files"], match_args, runs=args.runs)
        print(f"match_files: {args.names} names against {len(target)} entries ({len(match_args) / 1e6:.1f} MB of arguments)")
        report("match", t_match, t_node, "node parse+stringify", "0.5")
    finally:
        shutil.rmtree(scan_work, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
