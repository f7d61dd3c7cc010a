"""Another program changing a source while a job runs: following the job's reads of it in the
strace log, and the change itself (a save in place, a patch, a new file renamed over it, its
folder swapped for a link, a truncation), with the record of every version it had."""

from __future__ import annotations

import ctypes
import os
import re
from typing import TYPE_CHECKING

from fsutil import Entry, sha256_bytes
from plan import Plan

if TYPE_CHECKING:
    from run import Outcome

READ_CALLS = "read,pread64,readv,preadv,copy_file_range"
STAT_CALLS = "stat,lstat,fstat,newfstatat,statx"

READ_NAMES = frozenset(READ_CALLS.split(","))
TRACE_CALL = re.compile(r"^(\d+)\s+(?:(\w+)\(|<\.\.\. (\w+) resumed>)")
TRACE_RESULT = re.compile(r"\s= (-?\d+)(?:<(.*)>)?(?: \(\w+\))?$")


class TraceWatch:
    """Follows the strace log of a job while it runs: whether the victim was opened, and how
    much of it the job has read. With -f a call may be split into "<unfinished ...>" and
    "<... NAME resumed>" lines of the same thread."""

    def __init__(self, trace_log: str, victim: str):
        self.trace_log = trace_log
        self.path = victim
        self.victim = '"' + victim + '"'
        self.pos = 0
        self.pending_opens: dict[str, bool] = {}  # thread -> the open named the victim
        self.opened = False
        self.reads = 0          # completed read calls on the victim
        self.bytes = 0          # bytes they returned
        self.eof = False        # one of them returned 0
        self.calls = 0          # completed calls of any traced kind
        self.calls_when_read_all: int | None = None

    def poll(self, size: int) -> None:
        try:
            with open(self.trace_log, "rb") as fh:
                fh.seek(self.pos)
                chunk = fh.read()
        except OSError:
            return
        end = chunk.rfind(b"\n") + 1
        self.pos += end
        for line in chunk[:end].decode("utf-8", "replace").splitlines():
            m = TRACE_CALL.match(line)
            if not m:
                continue
            tid, name = m.group(1), m.group(2) or m.group(3)
            unfinished = line.rstrip().endswith("<unfinished ...>")
            named = False
            if name == "openat":
                if m.group(2):
                    named = self.victim in line
                    if unfinished:
                        self.pending_opens[tid] = named
                        continue
                elif tid in self.pending_opens:
                    named = self.pending_opens.pop(tid)
                else:
                    continue
            if unfinished:
                continue
            r = TRACE_RESULT.search(line)
            if r is None:
                continue
            value = int(r.group(1))
            self.calls += 1
            if name == "openat":
                # By its path, or relative to its folder (-y shows the file opened).
                self.opened = self.opened or (value >= 0 and (named or r.group(2) == self.path))
            elif name in READ_NAMES and value >= 0:
                self.reads += 1
                self.bytes += value
                self.eof = self.eof or value == 0
            if self.calls_when_read_all is None and self.reads and self.bytes >= size:
                self.calls_when_read_all = self.calls

    def read_through(self) -> bool:
        """The job has read the whole file: an end of file, or every byte and then another
        call on it (an engine that stops at the size it measured reads no end of file)."""
        return self.eof or (self.calls_when_read_all is not None
                            and self.calls > self.calls_when_read_all)


_libc = ctypes.CDLL(None, use_errno=True)


def exchange(a: str, b: str) -> None:
    """Swaps two names at once (renameat2 with RENAME_EXCHANGE)."""
    at_fdcwd, rename_exchange = -100, 2
    if _libc.renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange):
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), b)


def write_all(fd: int, data: bytes, offset: int | None = None) -> None:
    view = memoryview(data)
    while view:
        n = os.write(fd, view) if offset is None else os.pwrite(fd, view, offset)
        if offset is not None:
            offset += n
        view = view[n:]


def change_source(p: Plan, o: Outcome) -> str:
    """Changes the victim as another program would; returns what was done, or "" when the
    victim was already gone (moved by the job) and nothing was changed."""
    f = p.fault
    victim, action = f["victim"], f["action"]
    old, new = p.files[victim], p.edit
    folder, name = os.path.split(victim)
    try:
        before = os.stat(victim)
        if action == "truncate":
            if before.st_size <= f["length"]:
                return ""
            os.truncate(victim, f["length"])
            ino = before.st_ino
        elif action in ("rewrite", "rewrite_longer", "patch"):
            flags = os.O_WRONLY | os.O_CLOEXEC | (0 if action == "patch" else os.O_TRUNC)
            fd = os.open(victim, flags)
            try:
                if action == "patch":
                    off = f["offset"]
                    write_all(fd, new[off:off + f["length"]], off)
                else:
                    write_all(fd, new)
                ino = os.fstat(fd).st_ino
            finally:
                os.close(fd)
        elif action == "replace":
            temp = os.path.join(folder, "." + name + ".saving")
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            try:
                write_all(fd, new)
                ino = os.fstat(fd).st_ino
            finally:
                os.close(fd)
            try:
                os.rename(temp, victim)
            except OSError:
                os.unlink(temp)
                raise
        else:  # swap_dir
            link = f["moved_to"]
            os.symlink(f["target"], link)
            try:
                exchange(link, f["folder"])
            except OSError:
                os.unlink(link)
                raise
            o.relocated = (f["folder"], link)
    except FileNotFoundError:
        return ""
    # The change must stand where others look for the file; if the job deleted the path
    # while it was being changed, the edit went into a file nobody can reach any more.
    if action == "swap_dir":
        target = os.path.join(f["target"], name)
        o.tampered[victim] = ("folder swapped", f["folder"])
        o.tampered[target] = ("behind the link", victim)
        o.newest[victim] = (sha256_bytes(new), target, len(new),
                            f"the file its path led to once its folder was swapped for a "
                            f"link ({len(new)} bytes, {target})")
        return f"{f['folder']} swapped for a link to {f['target']}"
    try:
        stands = os.stat(victim).st_ino == ino
    except FileNotFoundError:
        stands = False
    if not stands:
        o.tampered[victim] = ("raced", action)
        return ""
    o.tampered[victim] = ("changed", action)
    o.versions[victim] = {sha256_bytes(old), sha256_bytes(new)}
    o.newest[victim] = (sha256_bytes(new), victim, len(new),
                        f"its newest version ({len(new)} bytes, saved at its path while "
                        f"the job ran)")
    return f"{action} of {victim} ({len(old)} -> {len(new)} bytes)"


def follow_relocation(post: dict[str, Entry], path: str, moved_to: str) -> dict[str, Entry]:
    """The manifest with a folder that was swapped for a link read at its old place: the
    folder's entries under its old path, the link left out."""
    out = {}
    for p, e in post.items():
        if p == path:
            continue
        if p == moved_to or p.startswith(moved_to + "/"):
            p = path + p[len(moved_to):]
        out[p] = e
    return out
