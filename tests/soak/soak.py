#!/usr/bin/env python3
"""Fault-injection and crash soak of fernsift-cli's execute_copy.

Runs many small random jobs, each under one fault (I/O errors, lying writes, a full disk, a
source deleted, cut short, saved again or rewritten under the job, denied access, a cancel,
kill -9, a move across devices, a power cut right after the answer), and checks after each that
no picture was lost and the report told the truth. See README.md.

  soak.py --cli PATH --jobs N --seed S [--seed S2 ...]   a run of N jobs per seed
  soak.py --cli PATH --seed S --job K                     job K of seed S again, verbosely
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from check import INVARIANTS, check  # noqa: E402
from fsutil import Volumes  # noqa: E402
from plan import KINDS, Plan, kind_of, plan_job  # noqa: E402
from run import Tools, execute, stop_live_processes  # noqa: E402


class Interrupted(Exception):
    pass


def on_signal(signum, _frame):
    raise Interrupted(signal.Signals(signum).name)


def parse_args(argv: list[str]) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", required=True, help="path of fernsift-cli")
    ap.add_argument("--jobs", type=int, default=len(KINDS) * 6,
                    help="jobs per seed (default %(default)s)")
    ap.add_argument("--seed", type=int, action="append",
                    help="seed of the run; may be repeated (default 1)")
    ap.add_argument("--job", type=int, help="run only this job of the seed, verbosely")
    ap.add_argument("--kinds", help="comma-separated fault kinds to draw from (default: all)")
    ap.add_argument("--workdir", help="where the jobs' folders go (default: the temp folder)")
    ap.add_argument("--keep", action="store_true",
                    help="keep a copy of the folders of jobs with violations (and of --job)")
    ap.add_argument("--timeout", type=float, default=120.0,
                    help="seconds a job may take before it counts as hung")
    ap.add_argument("--quiet", action="store_true", help="no progress lines")
    ap.add_argument("--list", action="store_true", help="one line per job: fault, options, "
                    "whether the fault fired, the report's counts")
    a = ap.parse_args(argv)
    a.seed = a.seed or [1]
    if a.job is not None and len(a.seed) != 1:
        ap.error("--job needs exactly one --seed")
    return a


def print_job(plan: Plan, o, violations, pre, post) -> None:
    print(plan.describe())
    print("  command: " + " ".join(o.command) + f" < {plan.meta}/args.json")
    print(f"  args.json: {json.dumps(plan.args())}")
    print(f"  exit status {o.status}, {o.seconds:.2f}s; fault fired: {o.fired} {o.evidence}")
    for line in o.lines:
        print("  | " + line)
    if o.stderr.strip():
        print("  stderr: " + o.stderr.strip()[:2000])
    r = o.recovery
    if r is not None:
        print(f"  after the kill: resume {r.action or '(no interrupted job)'}: exit {r.status}")
        for line in r.out.strip().splitlines()[-20:]:
            print("  | " + line)
        if r.undo_status is not None:
            print(f"  undo: exit {r.undo_status}")
            for line in r.undo_out.strip().splitlines()[-20:]:
                print("  | " + line)
    if o.trace:
        lines = o.trace.splitlines()
        print(f"  strace ({len(lines)} lines, last 40):")
        for line in lines[-40:]:
            print("  ~ " + line[:200])
    print("  after the job:")
    for p in sorted(post):
        e = post[p]
        tag = "" if pre.get(p) == e else ("  (new)" if p not in pre else "  (changed)")
        if e.kind == "file":
            print(f"    {p}  {e.size} B  {e.sha[:12]}{tag}")
        elif e.kind == "link":
            print(f"    {p} -> {e.target}{tag}")
        else:
            print(f"    {p}/  ({e.kind}){tag}")
    for p in sorted(set(pre) - set(post)):
        print(f"    {p}  (gone)")
    if violations:
        for n, text in violations:
            print(f"  VIOLATION {n} ({INVARIANTS[n]}): {text}")
    else:
        print("  all invariants held")


def job_line(plan: Plan, o, violations) -> str:
    r = o.report or {}
    counts = (f"{r.get('succeeded')}/{r.get('failed')}/{r.get('skipped')} of {r.get('total')}"
              f"{' cancelled' if r.get('cancelled') else ''}" if o.report is not None
              else "killed" if o.killed else f"error {o.error!r}" if o.error is not None
              else f"no report (status {o.status})")
    kind = plan.kind + (f"/{plan.flavour}" if plan.flavour else "")
    return (f"job {plan.index:5} {kind:38} {plan.verify}/{plan.operation}/{plan.conflict}"
            f"{'/xmp' if plan.sidecars else ''} files={len(plan.tasks)} "
            f"{'fired' if o.fired else 'not fired'}; {counts}; {o.seconds:.2f}s"
            f"{f'; {len(violations)} violation(s)' if violations else ''}"
            f"{f'  [{o.evidence[:100]}]' if o.evidence else ''}")


def keep_copy(plan: Plan, workdir: str | None) -> str:
    """Copies a job's folders and its args, output and trace out of the run's volumes, which
    are all removed at the end."""
    dest = tempfile.mkdtemp(prefix=f"fernsift-soak-kept-s{plan.seed}-j{plan.index}-",
                            dir=workdir)
    for i, r in enumerate(plan.roots + [plan.meta]):
        if os.path.exists(r):
            shutil.copytree(r, os.path.join(dest, f"{i}-{os.path.basename(os.path.dirname(r))}"),
                            symlinks=True)
    with open(os.path.join(dest, "plan.txt"), "w") as fh:
        fh.write(plan.describe() + "\n")
    return dest


def main(argv: list[str]) -> int:
    a = parse_args(argv)
    cli = os.path.abspath(a.cli)
    if not os.access(cli, os.X_OK):
        print(f"soak: {cli} is not an executable", file=sys.stderr)
        return 2
    tools = Tools.detect()
    wanted = tuple(KINDS if not a.kinds else [k.strip() for k in a.kinds.split(",") if k.strip()])
    unknown = [k for k in wanted if k not in KINDS]
    if unknown:
        print(f"soak: unknown fault kind(s): {', '.join(unknown)}", file=sys.stderr)
        return 2
    kinds = tuple(k for k in wanted if tools.missing_for(k) is None)
    for k in wanted:
        why = tools.missing_for(k)
        if why:
            print(f"skipped: fault kind {k} ({why})")
    if not kinds:
        print("skipped: no fault kind can run on this machine")
        return 0
    if a.job is None and a.jobs < len(kinds):
        print(f"soak: --jobs must be at least {len(kinds)} so that every fault kind runs",
              file=sys.stderr)
        return 2

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    vols = None
    fired = collections.Counter()
    planned = collections.Counter()
    recovered = collections.Counter()  # what followed the kills: finish, discard, undo
    violations_total = 0
    reproduce: list[str] = []
    harness_errors: list[str] = []
    jobs_run = 0
    by_invariant = collections.Counter()
    by_signature = collections.Counter()
    examples: dict[tuple[int, str], list[tuple[int, int]]] = collections.defaultdict(list)
    started = time.monotonic()
    interrupted = ""
    try:
        vols = Volumes(a.workdir, want_shm=tools.shm)
        # Files the jobs put into the Trash: the run's own data folder on the disk (removed with
        # it); on the other volumes the jobs' trash entries are removed at the end (cleanup).
        os.environ["XDG_DATA_HOME"] = os.path.join(vols.disk, "data")
        ext4 = vols.setup_ext4() if tools.ext4_possible() else None
        if tools.root and tools.ext4_possible() and not ext4:
            print("soak: could not set up the loop-mounted ext4 image", file=sys.stderr)
        if "power_cut" in kinds:
            error = vols.setup_cut()
            if error:
                print(f"skipped: fault kind power_cut (its image: {error})")
                kinds = tuple(k for k in kinds if k != "power_cut")
                if not kinds:
                    print("skipped: no fault kind can run on this machine")
                    return 0
        volumes = {"disk": vols.disk, "shm": vols.shm, "ext4": ext4, "cut": vols.cut,
                   "cut_image": vols.cut_image}
        meta_base = os.path.join(vols.disk, "meta")
        runs = [(s, j) for s in a.seed for j in ([a.job] if a.job is not None else range(a.jobs))]
        for seed, index in runs:
            kind = kind_of(seed, index, kinds)
            plan = plan_job(seed, index, kind, volumes, tools.root, meta_base)
            planned[kind] += 1
            pre, post, o = execute(plan, tools, vols, cli, timeout=a.timeout)
            jobs_run += 1
            if o.harness_error:
                harness_errors.append(f"seed {seed} job {index}: {o.harness_error}")
            violations = [] if o.harness_error else check(plan, pre, post, o)
            if o.fired:
                fired[kind] += 1
            if o.recovery is not None and o.recovery.action:
                recovered[o.recovery.action] += 1
                if o.recovery.undo_status is not None:
                    recovered["undone" if o.recovery.undo_status == 0 else "undo kept some"] += 1
            if a.job is not None:
                print_job(plan, o, violations, pre, post)
            elif a.list:
                print(job_line(plan, o, violations), flush=True)
            for n, text in violations:
                by_invariant[n] += 1
                signature = (n, kind)
                by_signature[signature] += 1
                if len(examples[signature]) < 3 and (seed, index) not in examples[signature]:
                    examples[signature].append((seed, index))
                print(f"VIOLATION seed={seed} job={index} kind={kind}"
                      f"{'/' + plan.flavour if plan.flavour else ''} invariant {n} "
                      f"({INVARIANTS[n]}): {text}", flush=True)
            if violations:
                violations_total += len(violations)
                reproduce.append(f"{sys.argv[0]} --cli {a.cli} --seed {seed} --job {index}"
                                 + (f" --kinds {a.kinds}" if a.kinds else ""))
            if a.keep and (violations or a.job is not None):
                print(f"kept: {keep_copy(plan, a.workdir)}")
            for r in plan.roots:
                vols.remove_tree(r)
            vols.remove_tree(plan.meta)
            if not a.quiet and a.job is None and jobs_run % 25 == 0:
                print(f"... {jobs_run}/{len(runs)} jobs, {violations_total} violations, "
                      f"{time.monotonic() - started:.0f}s", flush=True)
    except Interrupted as e:
        interrupted = str(e)
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        stop_live_processes()
        problems = vols.cleanup() if vols else []
        for p in problems:
            print(f"cleanup: {p}", file=sys.stderr)

    elapsed = time.monotonic() - started
    print(f"soak: seeds {','.join(map(str, a.seed))}: {jobs_run} jobs run in {elapsed:.0f}s")
    print("faults fired per kind (fired/jobs):")
    never = []
    for k in kinds:
        print(f"  {k:24} {fired[k]:5}/{planned[k]}")
        if planned[k] and not fired[k]:
            never.append(k)
    if recovered:
        print("after the kills: " + ", ".join(f"{n} {recovered[n]}" for n in
                                             ("finish", "discard", "undone", "undo kept some")))
    print(f"invariant violations: {violations_total}")
    for n in sorted(by_invariant):
        print(f"  invariant {n} ({INVARIANTS[n]}): {by_invariant[n]}")
        for (m, kind), count in sorted(by_signature.items()):
            if m == n:
                jobs = ", ".join(f"seed {s} job {j}" for s, j in examples[(m, kind)])
                print(f"    under {kind}: {count} (e.g. {jobs})")
    if reproduce:
        print(f"jobs with violations: {len(reproduce)}; rerun one verbosely with:")
        print(f"  {reproduce[0]}")
    for line in harness_errors:
        print(f"harness error: {line}")
    if interrupted:
        print(f"soak: interrupted by {interrupted}; everything it set up was removed")
        return 130
    if a.job is not None:
        return 1 if violations_total or harness_errors else 0
    for k in never:
        print(f"FAULT NEVER FIRED: {k} ({planned[k]} jobs) - the harness did not test it")
    return 1 if violations_total or never or harness_errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
