#!/usr/bin/env python3
"""Catalogue benchmark: scan and match through fernsift-cli, each next to a reference measured in
the same run on the same generated data. Prints times and ratios (lower is better).

  bench/catalogue.py [--cli build/release/tools/fernsift-cli] [--files 100000] [--names 50000]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time

EXTENSIONS = ["cr3", "CR3", "arw", "nef", "NEF", "dng", "raf", "rw2", "orf", "jpg", "JPG", "heic", "xmp"]


def make_tree(root, count):
    """count files in a tree of day/card folders, mixed camera extensions."""
    rng = random.Random(7)
    made = 0
    day = 0
    while made < count:
        for card in range(4):
            folder = os.path.join(root, f"2026-{day // 28 + 1:02d}-{day % 28 + 1:02d}", f"card{card}", "DCIM")
            os.makedirs(folder, exist_ok=True)
            for i in range(min(625, count - made)):
                ext = rng.choice(EXTENSIONS)
                name = f"IMG_{made:06d}.{ext}"
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(b"x" * rng.randint(0, 64))
                made += 1
            if made >= count:
                break
        day += 1


def timed(cmd, stdin_bytes=None, runs=5, env=None):
    best = []
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.run(cmd, input=stdin_bytes, stdout=subprocess.DEVNULL, env=env, check=True)
        best.append(time.perf_counter() - start)
        del proc
    return statistics.median(best)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=os.path.join(here, "..", "build", "release", "tools", "fernsift-cli"))
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--names", type=int, default=50_000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)

    work = tempfile.mkdtemp(prefix="fernsift-bench-")
    try:
        tree = os.path.join(work, "tree")
        t0 = time.perf_counter()
        make_tree(tree, args.files)
        print(f"generated {args.files} files in {time.perf_counter() - t0:.1f} s")

        scan_args = json.dumps({"path": tree, "targetType": "raw", "extraRawExtensions": [], "recursive": True}).encode()
        # Warm the caches once for both sides.
        out = subprocess.run([cli, "invoke", "scan_target_folder"], input=scan_args, capture_output=True, check=True).stdout
        subprocess.run(["find", tree, "-type", "f"], stdout=subprocess.DEVNULL, check=True)
        catalogue = json.loads(out)["result"]

        env = dict(os.environ, LC_ALL="C")
        t_find = timed(["find", tree, "-type", "f", "-printf", "%s %T@ %p\n"], runs=args.runs, env=env)
        t_scan = timed([cli, "invoke", "scan_target_folder"], scan_args, runs=args.runs)
        print(f"scan_target_folder: {len(catalogue)} entries of {args.files} files")
        print(f"  fernsift-cli scan  {t_scan * 1000:8.1f} ms")
        print(f"  find -printf       {t_find * 1000:8.1f} ms")
        print(f"  ratio scan/find    {t_scan / t_find:8.2f}x  (goal <= 1.0x)")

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
        print(f"  fernsift-cli match {t_match * 1000:8.1f} ms")
        print(f"  node parse+stringify {t_node * 1000:6.1f} ms")
        print(f"  ratio match/node   {t_match / t_node:8.2f}x  (goal <= 0.5x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
