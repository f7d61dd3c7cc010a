#!/usr/bin/env python3
"""The performance table: every path the engine and the window are held to, each as a ratio
against its reference measured in the same run, with its goal.

Runs the benchmarks that measure them (copy.py for the big, small and one-file sets,
catalogue.py for the scan, page.py for the window), keeps each one's full output in --logs, and
prints one row per path:

  path | Fernsift | reference | ratio | goal | met

Ratios follow each benchmark's own sense: for copies, the reference's time over Fernsift's
(higher is better); for the scan, the window's load, frames, memory and start-up, Fernsift's
figure over the reference's (lower is better). A row whose benchmark failed or printed nothing
recognisable says so and names its log.

  bench/table.py [--build build/release] [--rounds 5] [--logs DIR] [--quick]
                 [--only copy,scan,window]

--build must be a build with FERNSIFT_AUTOMATION=ON for the window rows (build/ci is one).
--quick runs small sets and few rounds: a check that every row is produced, not a measurement.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Row:
    def __init__(self, path, goal, higher_is_better):
        self.path, self.goal, self.higher = path, goal, higher_is_better
        self.ours = self.ref = self.ratio = None
        self.missing = None

    def met(self):
        if self.ratio is None:
            return "—"
        ok = self.ratio >= self.goal if self.higher else self.ratio <= self.goal
        return "yes" if ok else "no"


def run_logged(name, cmd, logs):
    """Runs one benchmark, its output to a log of its own; returns (text, log path, status)."""
    log = os.path.join(logs, name + ".log")
    print(f"running {name}: {' '.join(cmd)}  (log: {log})", flush=True)
    t0 = time.monotonic()
    with open(log, "w") as f:
        status = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT).returncode
    with open(log) as f:
        text = f.read()
    print(f"  {name} done in {time.monotonic() - t0:.0f} s (status {status})", flush=True)
    return text, log, status


def number(pattern, text, group=1):
    m = re.search(pattern, text, re.M)
    return float(m.group(group).replace(",", "")) if m else None


def copy_sections(text):
    """{set name: the text of that set's results} from copy.py's output."""
    sections = {}
    for m in re.finditer(r"^(\w+) set: .*?(?=^\w+ set: |\Z)", text, re.M | re.S):
        sections[m.group(1)] = m.group(0)
    return sections


def case_time(section, case):
    return number(r"^  " + re.escape(case) + r"\s+([\d.]+) s", section)


def copy_rows(text, log):
    sections = copy_sections(text)
    rows = []
    spec = [
        ("big", "Normal copy, 4 at once, big files", "fernsift normal", "4 parallel cp + sync", 1.0),
        ("big", "Strict copy, 4 at once, big files", "fernsift strict", "cp -r, sync, openssl dgst", 1.5),
        ("small", "Small files, normal", "fernsift normal", "rsync -a", 1.0),
        ("small", "Small files, strict", "fernsift strict", "cp -r, sync, openssl dgst", 0.8),
        ("one", "Strict copy, one big file", "fernsift strict", "cp -r, sync, openssl dgst", 1.0),
    ]
    for set_name, path, ours, ref, goal in spec:
        row = Row(path, goal, True)
        section = sections.get(set_name)
        if section:
            row.ours, row.ref = case_time(section, ours), case_time(section, ref)
            m = re.search(r"^(\w+) set: (\d+) files, ([\d.]+) GB", section, re.M)
            if m:
                row.path += f" ({int(m.group(2)):,} files, {float(m.group(3)):.2f} GB)"
        if row.ours and row.ref:
            row.ratio = row.ref / row.ours
            row.ours, row.ref = f"{row.ours:.2f} s", f"{ref} {row.ref:.2f} s"
        else:
            row.missing = log
        rows.append(row)
    return rows


def scan_rows(text, log):
    rows = []
    pattern = (r"^\s+(\d+) fernsift-cli\s+(\d+) ms\s+(\d+) ms\s+(\d+) ms\s+(\d+) ms\s+([\d.]+)x"
               r"\s+([\d.]+)x\s+([\d.]+) MiB")
    for m in re.finditer(pattern, text, re.M):
        row = Row(f"Scan, {int(m.group(1)):,} files", 0.8, False)
        row.ours = f"{m.group(2)} ms, peak {float(m.group(8)):.0f} MiB"
        row.ref = f"find -printf {m.group(4)} ms"
        row.ratio = float(m.group(6))
        rows.append(row)
    if not rows:
        row = Row("Scan", 0.8, False)
        row.missing = log
        rows.append(row)
    return rows


def compared(row, ours, ref, unit, ref_label):
    """The row as our figure over the reference's, when both were printed."""
    if ours and ref:
        row.ours, row.ref, row.ratio = f"{ours:.0f} {unit}", f"{ref_label} {ref:.0f} {unit}", ours / ref
    return row


def window_rows(text, log):
    load = Row("Window: target chosen -> summary", 1.2, False)
    m = re.search(r"^target chosen -> match summary shown \((\d+) files, (\d+) names", text, re.M)
    if m:
        load.path += f" ({int(m.group(1)):,} files x {int(m.group(2)):,} names)"
    rows = [
        compared(load, number(r"^  window \(page \+ bridge \+ core\)\s+(\d+) ms", text),
                 number(r"^  fernsift-cli scan \+ match\s+(\d+) ms", text), "ms", "fernsift-cli"),
        compared(Row("Scrolling the whole list: longest frame", 1.5, False),
                 number(r"^  frames while scrolling .*longest\s+([\d.]+) ms", text),
                 number(r"^  frames while idle .*longest\s+([\d.]+) ms", text), "ms", "idle window"),
    ]

    memory = Row("Memory after two loads (PSS, all processes)", 300, False)
    ours = number(r"^memory after two loads: .*?(\d+) MiB", text)
    if ours:
        memory.ours, memory.ref, memory.ratio = f"{ours:.0f} MiB", "goal in MiB", ours
    rows.append(memory)

    # One line per window: "  NAME  <start-up> ms  PSS  <at rest> MiB".
    startup = r"^  {}\s+(\d+) ms\s+PSS\s+(\d+) MiB"
    rows.append(compared(Row("Start-up to first paint", 1.15, False),
                         number(startup.format("fernsift"), text, 1),
                         number(startup.format("minimal"), text, 1), "ms", "minimal window"))
    rows.append(compared(Row("Memory at rest (PSS)", 1.15, False),
                         number(startup.format("fernsift"), text, 2),
                         number(startup.format("minimal"), text, 2), "MiB", "minimal window"))

    for row in rows:
        if row.ratio is None:
            row.missing = log
    return rows


def print_table(rows):
    header = ["Path", "Fernsift", "Reference", "Ratio", "Goal", "Met"]
    body = []
    for r in rows:
        if r.ratio is None:
            body.append([r.path, "—", "—", "—", "", f"no figure (see {r.missing})"])
            continue
        if r.path.startswith("Memory after two loads"):
            ratio, goal = f"{r.ratio:.0f} MiB", f"<= {r.goal:.0f} MiB"
        else:
            ratio = f"{r.ratio:.2f}x"
            goal = (">= " if r.higher else "<= ") + f"{r.goal:g}x"
        body.append([r.path, r.ours, r.ref, ratio, goal, r.met()])
    widths = [max(len(str(x)) for x in col) for col in zip(header, *body)]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for cells in body:
        print(line(cells))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--logs", help="where each benchmark's output is kept (default: a new folder)")
    ap.add_argument("--quick", action="store_true", help="small sets, few rounds: every row, no figures")
    ap.add_argument("--only", default="copy,scan,window")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    cli = os.path.join(build, "tools", "fernsift-cli")
    if not os.access(cli, os.X_OK):
        sys.exit(f"no {cli}: build the project first (cmake --build {a.build})")
    logs = a.logs or tempfile.mkdtemp(prefix="fernsift-bench-table-")
    os.makedirs(logs, exist_ok=True)
    only = set(a.only.split(","))
    py = sys.executable
    rounds = 2 if a.quick else a.rounds

    rows = []
    if "copy" in only:
        cmd = [py, os.path.join(HERE, "copy.py"), "--cli", cli, "--sets", "big,small,one",
               "--rounds", str(rounds)]
        if a.quick:
            cmd += ["--raw", "4", "--jpeg", "4", "--small-files", "500",
                    "--one-size", str(300 << 20)]
        text, log, _ = run_logged("copy", cmd, logs)
        rows += copy_rows(text, log)
    if "scan" in only:
        cmd = [py, os.path.join(HERE, "catalogue.py"), "--cli", cli, "--no-match",
               "--runs", str(rounds)]
        if a.quick:
            cmd += ["--scan-sizes", "1000,10000"]
        text, log, _ = run_logged("scan", cmd, logs)
        rows += scan_rows(text, log)
    if "window" in only:
        cmd = [py, os.path.join(HERE, "page.py"), "--build", build, "--runs", str(min(rounds, 5)),
               "--startup-runs", "2" if a.quick else str(max(rounds, 5))]
        if a.quick:
            cmd += ["--files", "4000", "--names", "2000"]
        text, log, _ = run_logged("window", cmd, logs)
        rows += window_rows(text, log)

    print(f"\nload average at the end: {os.getloadavg()[0]:.1f}; logs in {logs}\n")
    print_table(rows)
    return 0 if all(r.ratio is not None for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
