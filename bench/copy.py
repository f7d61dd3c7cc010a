#!/usr/bin/env python3
"""Copy benchmark: execute_copy through fernsift-cli against the tools a shell user would reach
for, measured in this run on the same generated sets on the same disk.

Two sets: "big" (RAW-like 25 MiB and JPEG-like 6 MiB files, about 2.1 GB) and "small" (20,000
files of 50 KiB); a third, "one" (one video-like file of 2 GiB), runs only the strict job against
its reference, where a strict check that began only after the copy would double the time. Every case runs once per round, the rounds interleave the cases (so load from
other work falls on all of them alike), and the medians are compared. Before each run the output
folder is removed and the previous run's writes are flushed; the sources stay in the page cache.

A third Fernsift case runs the normal job without its journal (a state folder that cannot be
made), so the journal's share of a job's time is measured too (goal < 2 %).

Prints, per set, each case's median wall time, throughput and CPU time (user + system of the
whole process tree), and the ratios the goals are written in (higher is better: the reference's
time over Fernsift's). Also the peak memory of a job with 8 files at once.

With --compare-cli, the strict job also runs through a second build (e.g. the one before a
change) in the same interleaved rounds, and its ratio is printed beside.

    bench/copy.py [--cli build/release/tools/fernsift-cli] [--sets big,small,one] [--rounds 5]
                  [--dir /var/tmp] [--small-files 20000] [--cases fernsift]
                  [--one-size 2147483648] [--compare-cli OTHER-fernsift-cli]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def generate_big(src, raw, jpeg):
    os.makedirs(src)
    seeds = {25 << 20: os.urandom(25 << 20), 6 << 20: os.urandom(6 << 20)}
    for count, size, pattern in ((raw, 25 << 20, "IMG_{:04d}.CR3"), (jpeg, 6 << 20, "DSC_{:04d}.JPG")):
        for i in range(1, count + 1):
            with open(os.path.join(src, pattern.format(i)), "wb") as f:
                # Each file differs from the seed in its first block, so no two files are alike.
                f.write(os.urandom(4096))
                f.write(memoryview(seeds[size])[4096:])


def generate_small(src, count, size=50 << 10):
    os.makedirs(src)
    seed = os.urandom(size)
    for i in range(1, count + 1):
        with open(os.path.join(src, "IMG_{:05d}.CR3".format(i)), "wb") as f:
            f.write(os.urandom(64))
            f.write(seed[64:])


def generate_one(src, size):
    os.makedirs(src)
    block = os.urandom(64 << 20)
    with open(os.path.join(src, "MVI_0001.MOV"), "wb") as f:
        written = 0
        while written < size:
            # Each block differs from the others in its first bytes.
            part = min(len(block), size - written)
            f.write(os.urandom(min(4096, part)))
            f.write(memoryview(block)[min(4096, part):part])
            written += part


def job_file(work, src, out, mode, parallel):
    files = [{"sourcePath": os.path.join(src, n), "destinationFilename": n}
             for n in sorted(os.listdir(src))]
    args = {"files": files, "outputDir": out, "verifyMode": mode, "operationMode": "copy",
            "conflictMode": "overwrite", "copySidecarXmp": False, "parallelCount": parallel}
    path = os.path.join(work, "args-{}-{}-{}.json".format(os.path.basename(src), mode, parallel))
    with open(path, "w") as f:
        json.dump(args, f)
    return path


def run(command, stdin_path=None):
    """Runs a shell command; returns (wall seconds, CPU seconds, peak RSS KiB of the largest)."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    t0 = time.monotonic()
    p = subprocess.Popen(command, shell=True, stdin=stdin, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    if stdin_path:
        stdin.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed ({}): {}".format(status, command))
    before = getattr(run, "children", None)
    now = os.times()
    # wait4 reports the direct child; the shell's own children are in the cumulative times.
    cpu = (now.children_user + now.children_system) - (before or 0)
    run.children = now.children_user + now.children_system
    return wall, cpu, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default="build/release/tools/fernsift-cli")
    ap.add_argument("--sets", default="big,small")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default=os.environ.get("TMPDIR", "/var/tmp"))
    ap.add_argument("--raw", type=int, default=64)
    ap.add_argument("--jpeg", type=int, default=70)
    ap.add_argument("--small-files", type=int, default=20000)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--one-size", type=int, default=2 << 30)
    ap.add_argument("--compare-cli", default="",
                    help="a second fernsift-cli whose strict job runs in the same rounds")
    ap.add_argument("--cases", default="",
                    help="only the cases whose names start with one of these (comma-separated)")
    a = ap.parse_args()
    cli = os.path.realpath(a.cli)
    for tool in ("rsync", "openssl", "cp", "xargs"):
        if not shutil.which(tool):
            sys.exit("missing {} (see scripts/packages/bench.txt)".format(tool))
    run.children = os.times().children_user + os.times().children_system

    work = tempfile.mkdtemp(prefix="fernsift-copy-bench.", dir=a.dir)
    try:
        for name in a.sets.split(","):
            src = os.path.join(work, name)
            out = os.path.join(work, "out")
            print("Generating the {} set in {} ...".format(name, work), flush=True)
            if name == "big":
                generate_big(src, a.raw, a.jpeg)
            elif name == "one":
                generate_one(src, a.one_size)
            else:
                generate_small(src, a.small_files)
            subprocess.run("cat {}/* > /dev/null".format(src), shell=True, check=True)
            t = os.times()
            run.children = t.children_user + t.children_system  # CPU of the cases only
            nbytes = sum(os.path.getsize(os.path.join(src, n)) for n in os.listdir(src))
            nfiles = len(os.listdir(src))
            normal = job_file(work, src, out, "normal", a.parallel)
            strict = job_file(work, src, out, "strict", a.parallel)
            fern = "{} invoke execute_copy".format(cli)
            cases = {
                "fernsift normal": (fern, normal),
                "fernsift strict": (fern, strict),
                # The journal cannot be started under a state folder that cannot be made.
                "fernsift normal, no journal": (
                    "XDG_STATE_HOME=/dev/null/none " + fern, normal),
                "4 parallel cp + sync": (
                    "mkdir -p {o} && find {s} -type f -print0 | xargs -0 -P 4 -n 16 cp -t {o}"
                    " && sync".format(s=src, o=out), None),
                "rsync -a": ("rsync -a {}/ {}/".format(src, out), None),
                "rsync -a + sync": ("rsync -a {}/ {}/ && sync".format(src, out), None),
                "cp -r, sync, openssl dgst": (
                    "cp -r {s} {o} && sync && find {o} -type f -print0 | xargs -0 openssl dgst"
                    " -sha256 > /dev/null".format(s=src, o=out), None),
            }
            if a.compare_cli:
                cases["fernsift strict, compared"] = (
                    "{} invoke execute_copy".format(os.path.realpath(a.compare_cli)), strict)
            if name == "one":
                cases = {k: v for k, v in cases.items()
                         if k.startswith("fernsift strict") or k == "cp -r, sync, openssl dgst"}
            if a.cases:
                wanted = tuple(a.cases.split(","))
                cases = {k: v for k, v in cases.items() if k.startswith(wanted)}
            times = {k: [] for k in cases}
            cpus = {k: [] for k in cases}
            order = list(cases)
            for r in range(a.rounds):
                for k in order[r % len(order):] + order[:r % len(order)]:
                    shutil.rmtree(out, ignore_errors=True)
                    os.sync()
                    wall, cpu, _ = run(*cases[k])
                    times[k].append(wall)
                    cpus[k].append(cpu)
                print("  round {} of {} done".format(r + 1, a.rounds), flush=True)
            shutil.rmtree(out, ignore_errors=True)
            med = {k: statistics.median(v) for k, v in times.items()}
            print("\n{} set: {} files, {:.2f} GB; medians of {} interleaved rounds, load {:.1f}"
                  .format(name, nfiles, nbytes / 1e9, a.rounds, os.getloadavg()[0]))
            for k in cases:
                print("  {:<28} {:7.2f} s  {:5.2f} GB/s  CPU {:6.2f} s  (min {:.2f}, max {:.2f})"
                      .format(k, med[k], nbytes / med[k] / 1e9, statistics.median(cpus[k]),
                              min(times[k]), max(times[k])))

            def ratio(ref, ours):
                return med[ref] / med[ours]

            if "fernsift normal" in med and "fernsift normal, no journal" in med:
                base = med["fernsift normal, no journal"]
                print("  journal's share of a normal job:       {:+.1f} %  (goal < 2 %)"
                      .format(100 * (med["fernsift normal"] - base) / base))
            if a.cases:  # the comparisons need every case
                shutil.rmtree(src)
                continue

            if name == "big":
                print("  normal / (4 parallel cp + sync):       {:.2f}x  (goal >= 1.0)"
                      .format(ratio("4 parallel cp + sync", "fernsift normal")))
            elif name == "small":
                print("  normal / rsync -a:                     {:.2f}x  (goal >= 1.0)"
                      .format(ratio("rsync -a", "fernsift normal")))
                print("  normal / (rsync -a + sync):            {:.2f}x"
                      .format(ratio("rsync -a + sync", "fernsift normal")))
            goal = {"big": "  (goal >= 1.5)", "small": "  (goal >= 0.8)"}.get(name, "")
            print("  strict / (cp -r, sync, openssl dgst):  {:.2f}x{}"
                  .format(ratio("cp -r, sync, openssl dgst", "fernsift strict"), goal))
            if "fernsift strict, compared" in med:
                print("  compared build's strict / reference:   {:.2f}x"
                      .format(ratio("cp -r, sync, openssl dgst", "fernsift strict, compared")))
            print("  strict CPU / reference CPU:            {:.2f}x".format(
                statistics.median(cpus["fernsift strict"]) /
                statistics.median(cpus["cp -r, sync, openssl dgst"])))
            if name == "big":
                for mode in ("normal", "strict"):
                    args = job_file(work, src, out, mode, 8)
                    shutil.rmtree(out, ignore_errors=True)
                    os.sync()
                    _, _, rss = run(fern, args)
                    print("  peak RSS, {}, 8 at once: {} MiB".format(mode, rss // 1024))
            shutil.rmtree(src)
            print(flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
