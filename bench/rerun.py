#!/usr/bin/env python3
"""Re-run benchmark: a finished job run again under "skip if identical" (conflict mode
identical) against `rsync -a --checksum`, which also compares whole contents before it copies
nothing. Both find every file already there; both hash source and output in full.

The set is the copy benchmark's "big" set (RAW-like 25 MiB and JPEG-like 6 MiB files, about
2.1 GB by default). The job is run once to fill the output; then each round runs both cases,
interleaved, with the page cache as the first run left it (the sources and outputs are cached
alike for both), and the medians are compared. Each Fernsift run is checked to have written
nothing: every file reported identical, the output folder's entries unchanged.

    bench/rerun.py [--cli build/release/tools/fernsift-cli] [--rounds 5] [--dir /var/tmp]
                   [--raw 64] [--jpeg 70] [--mode normal|strict] [--move]
"""
import argparse
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("copy_bench", os.path.join(HERE, "copy.py"))
copy_bench = importlib.util.module_from_spec(spec)
spec.loader.exec_module(copy_bench)


def listing(folder):
    return {n: (s.st_ino, s.st_size, s.st_mtime_ns) for n in os.listdir(folder)
            for s in [os.lstat(os.path.join(folder, n))]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default="build/release/tools/fernsift-cli")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default=os.environ.get("TMPDIR", "/var/tmp"))
    ap.add_argument("--raw", type=int, default=64)
    ap.add_argument("--jpeg", type=int, default=70)
    ap.add_argument("--mode", default="normal", choices=("normal", "strict"))
    a = ap.parse_args()
    cli = os.path.realpath(a.cli)
    if not shutil.which("rsync"):
        sys.exit("missing rsync (see scripts/packages/bench.txt)")
    work = tempfile.mkdtemp(prefix="fernsift-rerun-bench.", dir=a.dir)
    try:
        src, out = os.path.join(work, "src"), os.path.join(work, "out")
        print("Generating the set in {} ...".format(work), flush=True)
        copy_bench.generate_big(src, a.raw, a.jpeg)
        args = copy_bench.job_file(work, src, out, a.mode, 4)
        with open(args) as f:
            job = json.load(f)
        job["conflictMode"] = "identical"
        with open(args, "w") as f:
            json.dump(job, f)
        state = os.path.join(work, "state")
        fern = "XDG_STATE_HOME={} {} invoke execute_copy".format(state, cli)
        report = os.path.join(work, "report.json")
        subprocess.run("{} < {} > {}".format(fern, args, report), shell=True, check=True)
        before = listing(out)
        nbytes = sum(os.path.getsize(os.path.join(src, n)) for n in os.listdir(src))
        cases = {
            "fernsift re-run, identical": "{} > {}".format(fern, report),
            "rsync -a --checksum": "rsync -a --checksum {}/ {}/".format(src, out),
        }
        times = {k: [] for k in cases}
        cpus = {k: [] for k in cases}
        copy_bench.run.children = sum(os.times()[2:4])
        order = list(cases)
        for r in range(a.rounds):
            for k in order[r % 2:] + order[:r % 2]:
                wall, cpu, _ = copy_bench.run(cases[k], args if k.startswith("fernsift") else None)
                times[k].append(wall)
                cpus[k].append(cpu)
                if k.startswith("fernsift"):
                    with open(report) as f:
                        result = json.loads(f.read().splitlines()[-1])["result"]
                    if result["skipped"] != len(job["files"]) or len(result["identicalFiles"]) \
                            != len(job["files"]) or listing(out) != before:
                        sys.exit("the re-run wrote or missed something: {}".format(
                            {k2: result[k2] for k2 in ("succeeded", "skipped", "failed")}))
            print("  round {} of {} done".format(r + 1, a.rounds), flush=True)
        med = {k: statistics.median(v) for k, v in times.items()}
        print("\n{} files, {:.2f} GB, {} job; medians of {} interleaved rounds, load {:.1f}".format(
            len(job["files"]), nbytes / 1e9, a.mode, a.rounds, os.getloadavg()[0]))
        for k in cases:
            print("  {:<28} {:7.2f} s  {:5.2f} GB/s  CPU {:6.2f} s  (min {:.2f}, max {:.2f})".format(
                k, med[k], nbytes / med[k] / 1e9, statistics.median(cpus[k]), min(times[k]),
                max(times[k])))
        print("  rsync time / Fernsift time:  {:.2f}x  (higher is faster)".format(
            med["rsync -a --checksum"] / med["fernsift re-run, identical"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
