"""Running one planned job: build its folders, take the manifest, arm the fault, run
`fernsift-cli invoke execute_copy` under it, disarm, take the manifest again (and, after a power
cut, the manifest of what the cut left), and tell whether the fault fired."""

from __future__ import annotations

import json
import math
import os
import re
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass, field

from change import READ_CALLS, STAT_CALLS, TraceWatch, change_source, follow_relocation
from fsutil import SBIN_PATH, Entry, Volumes, is_temp_name, manifest
from plan import CHANGE_KINDS, Plan, ROOT_ONLY_FLAVOURS, companions

# Processes started by the harness (each the leader of its own session), for the cleanup.
LIVE: dict[int, subprocess.Popen] = {}


def stop_live_processes() -> None:
    for pid, proc in list(LIVE.items()):
        if proc.poll() is None:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        LIVE.pop(pid, None)


@dataclass
class Tools:
    root: bool
    strace: str | None
    fiu_run: str | None
    setpriv: str | None
    chattr: str | None
    mkfs: str | None
    losetup: str | None
    mount: str | None
    e2fsck: str | None
    shm: bool

    @staticmethod
    def detect() -> "Tools":
        w = shutil.which
        sbin = SBIN_PATH
        return Tools(
            root=os.geteuid() == 0,
            strace=w("strace"),
            fiu_run=w("fiu-run") if os.path.exists("/usr/lib/fiu/fiu_posix_preload.so") else None,
            setpriv=w("setpriv"),
            chattr=w("chattr", path=sbin),
            mkfs=w("mkfs.ext4", path=sbin),
            losetup=w("losetup", path=sbin),
            mount=w("mount", path=sbin),
            e2fsck=w("e2fsck", path=sbin),
            shm=os.access("/dev/shm", os.W_OK),
        )

    def missing_for(self, kind: str) -> str | None:
        """Why a kind cannot run here, or None."""
        need_strace = kind in ("read_eio", "lying_write", "source_change", "sigint", "kill9")\
            or kind in CHANGE_KINDS
        if need_strace and not self.strace:
            return "needs strace"
        if kind == "write_eio" and not self.fiu_run:
            return "needs fiu-run (fiu-utils)"
        if kind == "enospc" and not (self.root and self.mount):
            return "needs root to mount a tmpfs"
        if kind == "denied" and self.root and not self.setpriv:
            return "needs setpriv (util-linux) to drop cap_dac_override as root"
        if kind == "cross_device" and not self.shm:
            return "needs a writable /dev/shm"
        if kind == "power_cut" and not (self.root and self.mkfs and self.losetup and self.mount
                                        and self.e2fsck):
            return "needs root, mkfs.ext4, e2fsck, losetup and mount for a loop-mounted image"
        return None

    def ext4_possible(self) -> bool:
        return bool(self.root and self.mkfs and self.losetup and self.mount and self.chattr)


@dataclass
class Recovery:
    """What followed a job killed by SIGKILL: `fernsift-cli resume` (finish or --discard) of
    the interrupted job, then sometimes `fernsift-cli undo`, each with the folders' manifests
    after it."""
    action: str = ""                       # "finish" or "discard"; "" when nothing was found
    status: int | None = None
    out: str = ""
    after: dict[str, Entry] | None = None
    undo_status: int | None = None
    undo_out: str = ""
    after_undo: dict[str, Entry] | None = None
    trash: dict[str, Entry] = field(default_factory=dict)  # the Trashes' files after resume


@dataclass
class Outcome:
    command: list[str] = field(default_factory=list)
    status: int | None = None
    lines: list[str] = field(default_factory=list)
    events: list[tuple[str, object]] = field(default_factory=list)
    garbled: list[str] = field(default_factory=list)
    report: dict | None = None
    error: str | None = None
    stderr: str = ""
    killed: bool = False          # SIGKILL landed before the result line
    sigint_sent: bool = False     # SIGINT delivered while the job had not answered yet
    fired: bool = False
    evidence: str = ""
    tampered: dict[str, tuple] = field(default_factory=dict)
    originals: dict[str, bytes] = field(default_factory=dict)
    timed_out: bool = False
    harness_error: str = ""
    temp_at_end: int = 0
    seconds: float = 0.0
    trace: str = ""
    # A source changed under the job: the digests of every whole version it had, and where its
    # newest version was put (digest, path, size, a description).
    versions: dict[str, set[str]] = field(default_factory=dict)
    newest: dict[str, tuple[str, str, int, str]] = field(default_factory=dict)
    relocated: tuple[str, str] | None = None  # a folder swapped for a link: (path, moved to)
    # The power cut: the copy of the image taken right after the answer, as repaired and
    # mounted (paths as on the live image); None when none was taken.
    snapshot: dict[str, Entry] | None = None
    recovery: Recovery | None = None
    snapshot_note: str = ""


def build_tree(plan: Plan, vols: Volumes) -> None:
    for r in plan.roots:
        os.makedirs(r, exist_ok=True)
    os.makedirs(plan.meta, exist_ok=True)
    if plan.tmpfs:
        point, size = plan.tmpfs
        if not vols.mount_tmpfs(point, size):
            raise RuntimeError(f"cannot mount a tmpfs at {point}")

    for d in plan.dirs:
        os.makedirs(d, exist_ok=True)
    for path, data in plan.files.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for path, target in plan.links.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    if plan.image:
        # What stood before the job must survive the cut: only the job's own writes are tested.
        r = subprocess.run(["sync", "-f", plan.image[1]], stderr=subprocess.PIPE, text=True)
        if r.returncode:
            raise RuntimeError(f"sync -f {plan.image[1]}: {r.stderr.strip()}")


def _read_sources(plan: Plan) -> list[str]:
    paths = [s for s, _ in plan.tasks]
    if plan.sidecars:
        for s, _ in plan.tasks:
            paths += [c[0] for c in companions(s, plan.files)]
    return sorted(set(paths))


def estimate_seconds(plan: Plan, delay_s: float) -> float:
    """Rough length of a job whose source reads each wait delay_s."""
    per_file = (2 if plan.verify == "strict" else 4) * delay_s
    if plan.sidecars:
        per_file += delay_s
    return 0.05 + math.ceil(max(len(plan.tasks), 1) / plan.effective_parallel()) * per_file




def build_command(plan: Plan, tools: Tools, cli: str, trace_log: str) -> list[str]:
    cmd = [cli, "invoke", "execute_copy"]
    f = plan.fault
    k = plan.kind
    if k == "write_eio":
        fiu = [tools.fiu_run, "-x", "-f", ""]
        for point in f["points"]:
            name = {"write": "posix/io/rw/write", "fdatasync": "posix/io/sync/fdatasync",
                    "fsync": "posix/io/sync/fsync"}[point]
            fiu += ["-c", f"enable name={name},failinfo=5"]
        cmd = fiu + cmd
    if k == "denied" and f.get("caps") and tools.root:
        cmd = [tools.setpriv, "--bounding-set=-dac_override,-dac_read_search", "--"] + cmd
    strace = [tools.strace or "strace", "-f", "-qq", "--seccomp-bpf", "-o", trace_log]
    if k == "read_eio":
        cmd = strace + ["-P", f["victim"], "-e", f"trace=openat,{READ_CALLS}",
                        "-e", f"inject={READ_CALLS}:error=EIO:when={f['when']}"] + cmd
    elif k == "write_eio" and f["exdev"] and tools.strace:
        cmd = strace + ["-e", "trace=copy_file_range",
                        "-e", "inject=copy_file_range:error=EXDEV"] + cmd
    elif k == "lying_write":
        # Each thread's first write() claims one byte and writes none. copy_file_range is
        # refused so that data goes through write() in every mode.
        cmd = strace + ["-e", "trace=write,copy_file_range",
                        "-e", "inject=copy_file_range:error=EXDEV",
                        "-e", f"inject=write:retval=1:when={f['when']}"] + cmd
    elif k == "source_change" or k in CHANGE_KINDS:
        # The victim's reads (and for the newer kinds its metadata queries, by path, by
        # descriptor or relative to its folder) wait, so that the change lands before the job's
        # next look at the file. -y names the file each descriptor is open on, so that an open
        # relative to the folder is seen too.
        delay = f["delay_ms"] * 1000
        calls = READ_CALLS if k == "source_change" else f"{READ_CALLS},{STAT_CALLS}"
        cmd = strace + ["-y", "-P", f["victim"], "-P", os.path.dirname(f["victim"]),
                        "-e", f"trace=openat,{calls}",
                        "-e", f"inject={calls}:delay_enter={delay}"] + cmd
    elif k in ("sigint", "kill9"):
        delay = f["delay_ms"] * 1000
        paths = []
        for p in _read_sources(plan):
            paths += ["-P", p]
        cmd = strace + paths + ["-e", f"trace={READ_CALLS}",
                                "-e", f"inject={READ_CALLS}:delay_enter={delay}"] + cmd
    return cmd


def find_cli(root_pid: int, cli_real: str) -> int | None:
    stack = [root_pid]
    seen = set()
    while stack:
        pid = stack.pop()
        if pid in seen:
            continue
        seen.add(pid)
        try:
            if os.readlink(f"/proc/{pid}/exe") == cli_real:
                return pid
        except OSError:
            pass
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/children") as fh:
                    stack += [int(c) for c in fh.read().split()]
        except OSError:
            pass
    return None


def sigint_caught(pid: int) -> bool:
    """Whether the CLI takes SIGINT as a cancel yet: a handler for it (SigCgt), or the signal
    blocked for a thread that waits for it (SigBlk)."""
    try:
        with open(f"/proc/{pid}/status") as fh:
            for line in fh:
                if line.startswith(("SigCgt:", "SigBlk:")):
                    if int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)):
                        return True
    except OSError:
        pass
    return False


def has_answer(stdout_path: str) -> bool:
    try:
        with open(stdout_path, "rb") as fh:
            data = fh.read()
    except OSError:
        return False
    return b'{"result":' in data or b'{"error":' in data


MOMENTS = {"open": "opened it", "first_read": "read from it", "copied": "read all of it"}


class Monitor:
    """Drives the timed part of a fault while the job runs."""

    def __init__(self, plan: Plan, proc: subprocess.Popen, cli_real: str, stdout_path: str,
                 trace_log: str, outcome: Outcome):
        self.plan, self.proc, self.cli_real = plan, proc, cli_real
        self.stdout_path, self.trace_log, self.outcome = stdout_path, trace_log, outcome
        self.pidfd: int | None = None
        self.pid: int | None = None
        self.started = time.monotonic()
        self.found_at: float | None = None
        self.ready_at: float | None = None
        timed = ("sigint", "kill9", "source_change", "power_cut") + CHANGE_KINDS
        self.done = plan.kind not in timed
        self.snapshot_taken = False
        self.watch = TraceWatch(trace_log, plan.fault["victim"]) if "victim" in plan.fault \
            else None
        f = plan.fault
        if plan.kind in ("sigint", "kill9", "source_change"):
            self.fire_after = f["at"] * estimate_seconds(plan, f["delay_ms"] / 1000)

    def close(self) -> None:
        if self.pidfd is not None:
            os.close(self.pidfd)
            self.pidfd = None

    def _locate(self) -> bool:
        if self.pidfd is not None:
            return True
        pid = find_cli(self.proc.pid, self.cli_real)
        if pid is None:
            return False
        try:
            self.pidfd = os.pidfd_open(pid)
        except OSError:
            return False
        self.pid = pid
        self.found_at = time.monotonic()
        return True

    def _signal(self, sig: int) -> bool:
        try:
            signal.pidfd_send_signal(self.pidfd, sig)
            return True
        except OSError:
            return False

    def _victim_opened(self) -> bool:
        self.watch.poll(len(self.plan.files[self.plan.fault["victim"]]))
        return self.watch.opened

    def step(self) -> None:
        if self.done:
            return
        k = self.plan.kind
        if k == "power_cut":
            if has_answer(self.stdout_path):
                self.take_snapshot()
            return
        if not self._locate():
            return
        now = time.monotonic()
        if k == "sigint":
            if self.ready_at is None:
                if not sigint_caught(self.pid):
                    return
                self.ready_at = now
            if now - self.ready_at >= self.fire_after:
                answered = has_answer(self.stdout_path)
                if self._signal(signal.SIGINT) and not answered:
                    self.outcome.sigint_sent = True
                    self.outcome.evidence = f"SIGINT after {now - self.started:.3f}s"
                self.done = True
        elif k == "kill9":
            if now - self.found_at >= self.fire_after:
                answered = has_answer(self.stdout_path)
                if self._signal(signal.SIGKILL) and not answered:
                    self.outcome.evidence = f"SIGKILL after {now - self.started:.3f}s"
                    self.outcome.fired = True
                self.done = True
        elif k == "source_change":
            f = self.plan.fault
            if f["moment"] == "open":
                if not self._victim_opened():
                    return
            elif now - self.found_at < self.fire_after:
                return
            if has_answer(self.stdout_path) or self.proc.poll() is not None:
                self.done = True  # the job is over: changing its source now tests nothing
                return
            self._tamper()
            if f["victim"] in self.outcome.tampered:
                self.outcome.fired = True
                self.outcome.evidence = (f"{f['action']} of {f['victim']} after "
                                         f"{now - self.started:.3f}s, {f['moment']}")
            self.done = True
        elif k in CHANGE_KINDS:
            f = self.plan.fault
            self.watch.poll(len(self.plan.files[f["victim"]]))
            ready = {"open": self.watch.opened,
                     "first_read": self.watch.reads > 0,
                     "copied": self.watch.read_through()}[f["moment"]]
            if not ready:
                return
            if has_answer(self.stdout_path) or self.proc.poll() is not None:
                self.done = True
                return
            what = change_source(self.plan, self.outcome)
            if what:
                self.outcome.fired = True
                self.outcome.evidence = (f"{what} after {now - self.started:.3f}s, once the "
                                         f"job had {MOMENTS[f['moment']]}")
            self.done = True

    def finish(self) -> None:
        """After the job: a power cut not taken yet (the job answered and ended between two
        steps) is taken now."""
        if self.plan.kind == "power_cut" and not self.done and has_answer(self.stdout_path):
            self.take_snapshot()

    def take_snapshot(self) -> None:
        image = self.plan.image[0]
        copy = os.path.join(self.plan.meta, "after-cut.img")
        error = Volumes.snapshot(image, copy)
        self.outcome.snapshot_note = (f"image copied {time.monotonic() - self.started:.3f}s "
                                      f"after the start, once the answer was out")
        if error:
            self.outcome.harness_error = f"power cut: {error}"
        self.snapshot_taken = not error
        self.done = True

    def _tamper(self) -> None:
        f = self.plan.fault
        victim = f["victim"]
        self.outcome.originals[victim] = self.plan.files[victim]
        try:
            if f["action"] == "unlink":
                opened = self._victim_opened()  # the job holds every byte through its descriptor
                os.unlink(victim)
                self.outcome.tampered[victim] = ("deleted", opened)
            elif os.path.getsize(victim) > f["length"]:
                # Never lengthen: the job may already have put a shorter file at this path.
                os.truncate(victim, f["length"])
                self.outcome.tampered[victim] = ("truncated", f["length"])
            else:
                self.outcome.originals.pop(victim, None)
        except FileNotFoundError:
            # Already moved away by the job: nothing was changed.
            self.outcome.originals.pop(victim, None)


def arm_static(plan: Plan, vols: Volumes) -> None:
    f = plan.fault
    if plan.kind != "denied":
        return
    victim = f["victim"]
    if plan.flavour == "unreadable_source":
        os.chmod(victim, 0o000)
    elif plan.flavour in ("readonly_output", "readonly_source_dir"):
        os.chmod(victim, 0o555)
    elif plan.flavour in ROOT_ONLY_FLAVOURS:
        if not vols.mark_immutable(victim):
            raise RuntimeError(f"chattr +i failed on {victim}")


def disarm_static(plan: Plan, vols: Volumes) -> None:
    if plan.kind != "denied":
        return
    victim = plan.fault["victim"]
    if plan.flavour == "unreadable_source" and os.path.lexists(victim):
        os.chmod(victim, 0o644)
    elif plan.flavour in ("readonly_output", "readonly_source_dir") and os.path.isdir(victim):
        os.chmod(victim, 0o755)
    elif plan.flavour in ROOT_ONLY_FLAVOURS:
        vols.clear_immutable(victim)


def parse_output(text: str, outcome: Outcome) -> None:
    for line in text.splitlines():
        outcome.lines.append(line)
        try:
            obj = json.loads(line)
        except ValueError:
            outcome.garbled.append(line)
            continue
        if not isinstance(obj, dict):
            outcome.garbled.append(line)
        elif "event" in obj:
            outcome.events.append((obj["event"], obj.get("payload")))
        elif "result" in obj:
            outcome.report = obj["result"]
        elif "error" in obj:
            outcome.error = obj["error"]
        else:
            outcome.garbled.append(line)


WRITE_CALL = re.compile(r"^(\d+)\s+write\((\d+),")


def lying_writes(trace: str) -> list[str]:
    """The injected writes to files other than standard output and error. With -f a call may
    be split into "<unfinished ...>" and "<... write resumed>" lines of the same thread."""
    pending: dict[str, int] = {}
    hits = []
    for line in trace.splitlines():
        m = WRITE_CALL.match(line)
        tid = line.split(maxsplit=1)[0] if line.strip() else ""
        if m:
            fd = int(m.group(2))
            if line.rstrip().endswith("<unfinished ...>"):
                pending[tid] = fd
                continue
        elif "<... write resumed>" in line and tid in pending:
            fd = pending.pop(tid)
        else:
            continue
        if fd > 2 and "= 1 (INJECTED)" in line:
            hits.append(line.strip())
    return hits


def judge_fired(plan: Plan, tools: Tools, o: Outcome, pre: dict[str, Entry],
                post: dict[str, Entry]) -> None:
    """Sets o.fired and o.evidence from what the tools logged and what the job reported."""
    k = plan.kind
    reasons = [f.get("reason", "") for f in (o.report or {}).get("failures", [])
               if isinstance(f, dict)]
    texts = reasons + ([o.error] if o.error else [])

    def reason_with(*needles: str) -> str:
        for t in texts:
            if any(n in t for n in needles):
                return t
        return ""

    if k == "read_eio":
        hits = [ln for ln in o.trace.splitlines() if "(INJECTED)" in ln]
        o.fired, o.evidence = bool(hits), (hits[0].strip()[:160] if hits else "")
    elif k == "lying_write":
        hits = lying_writes(o.trace)
        o.fired, o.evidence = bool(hits), (hits[0][:160] if hits else "")
    elif k == "write_eio":
        r = reason_with("Input/output error", "Verification failed", "Strict verify")
        o.fired, o.evidence = bool(r), r
    elif k == "enospc":
        r = reason_with("No space left on device")
        o.fired, o.evidence = bool(r), r
    elif k == "denied":
        r = reason_with("Permission denied", "Operation not permitted")
        o.fired, o.evidence = bool(r), r
    elif k == "sigint":
        o.fired = o.sigint_sent and o.report is not None
        if o.fired:
            o.evidence += f"; report cancelled={o.report.get('cancelled')}"
    elif k == "kill9":
        o.fired = o.fired and o.report is None and o.error is None
        if o.fired:
            o.evidence += f"; {o.temp_at_end} temporary file(s) left"
    elif k in CHANGE_KINDS:
        pass  # set when the change was made, before the job answered
    elif k == "power_cut":
        published = [p for p, e in post.items() if os.path.dirname(p) == plan.output_dir
                     and not is_temp_name(os.path.basename(p)) and e.kind == "file"
                     and not e.same_object(pre.get(p))]
        o.fired = o.snapshot is not None and bool(published)
        o.evidence = (f"{len(published)} file(s) published; {o.snapshot_note}" if o.fired
                      else "")
    elif k == "cross_device":
        src_dev = os.stat(plan.cards[0]).st_dev
        out_dev = os.stat(plan.output_dir).st_dev if os.path.isdir(plan.output_dir) else src_dev
        moved = [s for s, _ in plan.tasks if s in pre and not os.path.lexists(s)]
        o.fired = src_dev != out_dev and bool(moved)
        o.evidence = (f"device {src_dev} -> {out_dev}, {len(moved)} source(s) moved"
                      if o.fired else "")


def read_snapshot(plan: Plan, vols: Volumes, o: Outcome) -> None:
    """Repairs and mounts the copy of the image taken at the cut; its manifest, with the paths
    the live image has, goes into o.snapshot."""
    _, live = plan.image
    copy = os.path.join(plan.meta, "after-cut.img")
    point = os.path.join(plan.meta, "after-cut")
    error, summary = vols.mount_snapshot(copy, point)
    if error:
        o.harness_error = f"power cut: {error}"
        return
    try:
        roots = [point + r[len(live):] for r in plan.roots if r.startswith(live + "/")]
        o.snapshot = {live + p[len(point):]: e for p, e in manifest(roots).items()}
    finally:
        vols.unmount(point)
        os.unlink(copy)
    o.snapshot_note += f"; e2fsck: {summary}"


def trash_files(vols: Volumes) -> dict[str, Entry]:
    """Every file in the Trashes the jobs use: the run's home Trash and each volume's."""
    roots = [os.path.join(os.environ.get("XDG_DATA_HOME", ""), "Trash")]
    for top in [t for t in ("/dev/shm", vols.ext4, vols.cut) if t]:
        roots.append(os.path.join(top, f".Trash-{os.getuid()}"))
        roots.append(os.path.join(top, ".Trash", str(os.getuid())))
    return {p: e for p, e in manifest([r for r in roots if os.path.isdir(r)]).items()
            if e.kind == "file"}


def recover(plan: Plan, vols: Volumes, cli: str, o: Outcome, timeout: float) -> None:
    """After a kill: the interrupted job is finished or discarded, then sometimes undone."""
    jobs = os.path.join(os.environ["XDG_STATE_HOME"], "fernsift", "jobs")
    ids = sorted(n[:-len(".jsonl")] for n in (os.listdir(jobs) if os.path.isdir(jobs) else [])
                 if n.endswith(".jsonl"))
    r = Recovery()
    o.recovery = r
    if len(ids) != 1:
        return  # killed before its journal had a plan, or never started one
    rng = plan.after_kill_rng()
    r.action = "discard" if rng.random() < 0.3 else "finish"
    command = [cli, "resume"] + (["--discard"] if r.action == "discard" else []) + [ids[0]]
    p = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                       errors="replace")
    r.status, r.out = p.returncode, p.stdout + p.stderr
    r.after = manifest(plan.roots)
    r.trash = trash_files(vols)
    if rng.random() < 0.6:
        p = subprocess.run([cli, "undo"], capture_output=True, text=True, timeout=timeout,
                           errors="replace")
        r.undo_status, r.undo_out = p.returncode, p.stdout + p.stderr
        r.after_undo = manifest(plan.roots)


def execute(plan: Plan, tools: Tools, vols: Volumes, cli: str, timeout: float = 120.0
            ) -> tuple[dict[str, Entry], dict[str, Entry], Outcome]:
    o = Outcome()
    # Each job's journals in a state folder of its own, so a kill leaves exactly one behind.
    os.environ["XDG_STATE_HOME"] = os.path.join(plan.meta, "state")
    try:
        build_tree(plan, vols)
    except (OSError, RuntimeError) as e:
        o.harness_error = f"could not build the job's folders: {e}"
        return {}, {}, o
    pre = manifest(plan.roots)
    args_path = os.path.join(plan.meta, "args.json")
    with open(args_path, "w") as fh:
        json.dump(plan.args(), fh, indent=1)
    stdout_path = os.path.join(plan.meta, "stdout.txt")
    stderr_path = os.path.join(plan.meta, "stderr.txt")
    trace_log = os.path.join(plan.meta, "strace.txt")
    cli_real = os.path.realpath(cli)
    o.command = build_command(plan, tools, cli, trace_log)

    arm_static(plan, vols)
    started = time.monotonic()
    limit = timeout
    if "delay_ms" in plan.fault:
        limit += 4 * estimate_seconds(plan, plan.fault["delay_ms"] / 1000)
    try:
        with open(args_path, "rb") as stdin, open(stdout_path, "wb") as out, \
                open(stderr_path, "wb") as err:
            proc = subprocess.Popen(o.command, stdin=stdin, stdout=out, stderr=err,
                                    start_new_session=True)
        LIVE[proc.pid] = proc
        monitor = Monitor(plan, proc, cli_real, stdout_path, trace_log, o)
        try:
            while proc.poll() is None:
                monitor.step()
                if time.monotonic() - started > limit:
                    o.timed_out = True
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                    break
                time.sleep(0.002)
        finally:
            monitor.close()
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            LIVE.pop(proc.pid, None)
            monitor.finish()
        o.status = proc.returncode
    finally:
        disarm_static(plan, vols)
    o.seconds = time.monotonic() - started

    post = manifest(plan.roots)
    if o.relocated:
        post = follow_relocation(post, *o.relocated)
    if plan.kind == "power_cut" and monitor.snapshot_taken:
        read_snapshot(plan, vols, o)
    with open(stdout_path, "r", errors="replace") as fh:
        parse_output(fh.read(), o)
    with open(stderr_path, "r", errors="replace") as fh:
        o.stderr = fh.read()
    if os.path.exists(trace_log):
        with open(trace_log, "r", errors="replace") as fh:
            o.trace = fh.read()
    if plan.kind == "kill9" and o.fired and (o.report is not None or o.error is not None):
        o.fired = False
    o.killed = plan.kind == "kill9" and o.report is None and o.error is None and o.fired
    o.temp_at_end = sum(1 for p in post if is_temp_name(os.path.basename(p)))
    if o.report is None and o.error is None and not o.killed and not o.timed_out:
        if o.status is not None and o.status < 0 and plan.kind == "kill9":
            o.killed = True
        elif "strace:" in o.stderr and not o.lines:
            o.harness_error = "strace failed: " + o.stderr.strip().splitlines()[-1]
    judge_fired(plan, tools, o, pre, post)
    if o.killed and not o.harness_error:
        try:
            recover(plan, vols, cli, o, timeout)
        except subprocess.TimeoutExpired as e:
            o.recovery = o.recovery or Recovery()
            o.recovery.out = f"timed out: {e.cmd}"
    return pre, post, o
