"""The promises of the transfer engine, checked after a job against the manifest taken before
it (and, after a power cut, against what the cut left). Each broken promise is returned as
(invariant number, text)."""

from __future__ import annotations

import os

from urllib.parse import unquote

from fsutil import Entry, is_temp_name, sha256_bytes
from plan import (Plan, attached_names, companions, number_in_group, split_name,
                  unit_number)
from run import Outcome

INVARIANTS = {
    1: "every source survives at its path or at a destination",
    2: "a copy never changes or deletes a source",
    3: "only whole, identical files under final names",
    4: "a move deletes a source only after its copy verified",
    5: "no temporary file left (after kill -9 only ours)",
    6: "the report is true",
    7: "the conflict policy held",
    8: "a source changed during the job keeps its newest version, and the report says so",
    9: "what the job reported done survives a power cut right after the answer",
    10: "a carried sidecar stands under its picture's stem, and no sidecar there before attaches "
        "to a picture the job wrote",
    11: "every companion of a transferred picture is carried or reported",
    12: "after a kill, finishing or discarding the job loses no picture and leaves no temporary "
        "file",
    13: "an undo that reports success leaves the folders exactly as before the job",
}

CHANGED_PREFIX = "Source changed during transfer; kept: "   # the copy stays in the output
WITHDRAWN_PREFIX = "Source changed during transfer: "        # the copy was withdrawn

VERIFY_REASONS = ("Verification failed (size or data mismatch)", "Strict verify: data mismatch")
FIXED_REASONS = ("Cancelled", "Source and destination are the same file") + VERIFY_REASONS
PREFIXED_REASONS = ("Failed to open source file: ", "Failed to create destination file: ",
                    "Failed to read file: ", "Failed to write file: ", "Failed to flush file: ",
                    "Hash computation failed: ", "Rename destination not found (limit reached): ",
                    "Invalid destination file name: ", "Not a regular file: ",
                    "Source changed during transfer: ", "Source changed during transfer; kept: ",
                    "Verification failed: read error: ", "Strict verify: read error: ",
                    "Strict verify: flush error: ", "Strict verify: open error: ",
                    "Strict verify: the copy was replaced by another file: ", "Not carried: ")
UNCOUNTED_PREFIXES = ("Failed to delete source file after copy: ",
                      "Failed to delete XMP source after move: ")
MANIFEST_PREFIX = "Failed to write SHA256SUMS: "  # under the name SHA256SUMS; counts no file
# Failures after which the copy stays in the output (next to the source they kept).
COPY_KEPT_PREFIXES = (CHANGED_PREFIX,)


def reason_known(reason: str) -> bool:
    inner = reason[len("XMP: "):] if reason.startswith("XMP: ") else reason
    if inner in FIXED_REASONS:
        return True
    return any(inner.startswith(p) and len(inner) > len(p)
               for p in PREFIXED_REASONS + UNCOUNTED_PREFIXES + COPY_KEPT_PREFIXES
               + (MANIFEST_PREFIX,))


def counts_as_failed(reason: str) -> bool:
    return not reason.startswith("XMP: ") and not reason.startswith(UNCOUNTED_PREFIXES) \
        and not reason.startswith(MANIFEST_PREFIX)


class Item:
    """One thing the job may write: a main file of a task or a companion a task carries, named
    stem + rest, where the stem is the one its unit gets in the output (the task's own stem, or
    a numbered one)."""

    def __init__(self, source: str, name: str, main: bool, stem: str, rest: str,
                 unit: "Unit | None" = None, owner: str | None = None):
        self.source, self.name, self.main = source, name, main
        self.stem, self.rest, self.unit = stem, rest, unit
        self.owner = owner  # a companion of one task: that task's source (None when shared)

    def number(self, candidate: str) -> int | None:
        return unit_number(candidate, self.stem, self.rest)


class Unit:
    """The tasks of one shot, named together: their pictures' rests and their companions'."""

    def __init__(self, stem: str):
        self.stem = stem
        self.tasks: list[tuple[str, str]] = []
        self.pictures: list[str] = []   # rests
        self.rests: list[str] = []      # every rest, pictures first
        self.companions: list[Item] = []

    def names_at(self, k: int) -> list[str]:
        t = self.stem if k == 0 else f"{self.stem}_{k}"
        return [t + r for r in self.rests]

    def free_at(self, k: int, taken: set[str]) -> bool:
        """Whether stem_k is free for the unit against the names in `taken`."""
        mine = self.names_at(k)
        if any(n in taken for n in mine):
            return False
        t = self.stem if k == 0 else f"{self.stem}_{k}"
        return not any(set(attached_names(t, pr[1:], taken)) - set(mine) for pr in self.pictures)


def shot_units(plan: Plan, pre: dict[str, Entry]) -> tuple[list[Unit], list[Item]]:
    """The engine's units and the items they carry, from the files there were before the job."""
    files = {p: e for p, e in pre.items() if e.kind == "file"}
    units: list[Unit] = []
    shots: dict[tuple[str, str, str], Unit] = {}
    carried: set[str] = set()
    items: list[Item] = []
    for s, n in plan.tasks:
        stem, suffix = split_name(n)
        comps = companions(s, files) if plan.sidecars else []
        folder, base = os.path.split(s)
        u = None
        if any(c[3] for c in comps):
            key = (folder, split_name(base)[0], stem)
            other = shots.get(key)
            if other is None:
                u = shots[key] = Unit(stem)
                units.append(u)
            elif not any(t[0] == s or t[1] == n for t in other.tasks):
                u = other
        if u is None:
            u = Unit(stem)
            units.append(u)
        u.tasks.append((s, n))
        u.pictures.append(suffix)
        u.rests.insert(len(u.pictures) - 1, suffix)
        items.append(Item(s, n, True, stem, suffix, u))
        for cpath, cname, rest, by_stem in comps:
            if cpath in carried:
                continue
            carried.add(cpath)
            it = Item(cpath, cname, False, stem, rest, u, None if by_stem else s)
            u.rests.append(rest)
            u.companions.append(it)
            items.append(it)
    return units, items


def check(plan: Plan, pre: dict[str, Entry], post: dict[str, Entry], o: Outcome
          ) -> list[tuple[int, str]]:
    v: list[tuple[int, str]] = []
    out = plan.output_dir
    report = o.report if isinstance(o.report, dict) else None
    cancelled = bool(report and report.get("cancelled"))

    if o.timed_out:
        v.append((6, "the job did not answer in time (a hang); it was killed"))

    def children(m: dict[str, Entry]) -> dict[str, Entry]:
        return {os.path.basename(p): e for p, e in m.items() if os.path.dirname(p) == out}

    out_pre, out_post = children(pre), children(post)

    # Companions are found when the job starts, each carried by one unit only.
    units, items = shot_units(plan, pre)
    sources = {it.source for it in items if pre.get(it.source) and pre[it.source].kind == "file"}

    prefix_cache: dict[tuple[str, int], str] = {}

    def acceptable(e: Entry | None, src: str) -> bool:
        """Whether e holds src's content (for a source changed under the job: one of its whole
        versions; for a source the older fault truncated: a prefix at least as long as what is
        left of it)."""
        if e is None or e.kind != "file" or src not in pre:
            return False
        if src in o.versions:
            return e.sha in o.versions[src]
        t = o.tampered.get(src)
        if t and t[0] == "truncated":
            orig = o.originals[src]
            if not t[1] <= e.size <= len(orig):
                return False
            key = (src, e.size)
            if key not in prefix_cache:
                prefix_cache[key] = sha256_bytes(orig[:e.size])
            return prefix_cache[key] == e.sha
        return e.sha == pre[src].sha

    def group(name: str) -> list[Item]:
        return [it for it in items if it.number(name) is not None]

    failures = [f for f in (report or {}).get("failures", []) if isinstance(f, dict)]
    failure_names = {str(f.get("filename", "")) for f in failures}

    # 3: what stands under a final name in the output is a whole copy of its own source.
    changed: dict[str, Entry] = {}
    manifest = None
    for name, e in out_post.items():
        if is_temp_name(name):
            continue
        if name == "SHA256SUMS" and plan.verify == "strict" and e.kind == "file":
            manifest = e  # the job's list of digests; checked below
            continue
        before = out_pre.get(name)
        if before is not None and e.same_object(before):
            continue
        if os.path.join(out, name) in o.tampered and before is not None and e.kind == "file" \
                and (e.ino, e.dev) == (before.ino, before.dev):
            continue  # a source in the output folder that the fault itself cut short
        if e.kind != "file":
            v.append((3, f"{name}: a new {e.kind} in the output folder"))
            continue
        changed[name] = e
        its = group(name)
        if not its:
            v.append((3, f"{name}: written into the output, but no file of the job has that name"))
        elif not any(acceptable(e, it.source) for it in its):
            srcs = sorted({it.source for it in its})
            named = name in failure_names or any(
                f.get("reason") in VERIFY_REASONS and number_in_group(name, str(f.get("filename")))
                is not None for f in failures)
            note = " (the report names it or its task as failed)" if named else ""
            if any(it.source in o.versions for it in its):
                note += " - a torn mix: no whole version of the source that was changed"
            v.append((3, f"{name}: {e.size} bytes under a final name, not byte-identical to its "
                         f"source {', '.join(srcs)}{note}"))

    # 5: temporary files.
    temps = sorted(p for p in post if is_temp_name(os.path.basename(p)))
    if temps and not o.killed:
        v.append((5, f"temporary file(s) left: {', '.join(temps)}"))
    for p in temps:
        if o.killed and os.path.dirname(p) != out:
            v.append((5, f"temporary file outside the output folder: {p}"))

    # Nothing outside the output folder and the job's sources is touched, but for the Trash of a
    # volume (at its top: .Trash-$uid, or .Trash/$uid), which may only hold the very files that
    # stood where their .trashinfo says, and nothing else.
    for p, e in post.items():
        if p in pre or os.path.dirname(p) == out or is_temp_name(os.path.basename(p)):
            continue
        if p == out or out.startswith(p.rstrip("/") + "/"):
            continue  # the output folder and the parents it needed
        trash = trash_of(p)
        if trash is not None:
            problem = trashed_problem(p, e, trash, pre)
            if problem:
                v.append((3, problem))
            continue
        v.append((3, f"{p}: a new {e.kind} outside the output folder"))
    for p, e in pre.items():
        if p in sources or os.path.dirname(p) == out or p in o.tampered:
            continue
        after = post.get(p)
        if not e.same_content(after):
            what = "removed" if after is None else "changed"
            v.append((1, f"{p}: {what}, though it is no part of the job"))
    if out in pre and out not in post:
        v.append((1, f"{out}: the output folder itself disappeared"))

    # 1, 2, 4: the sources.
    gone_main = set()
    for src in sorted(sources):
        t = o.tampered.get(src)
        after = post.get(src)
        if t and t[0] == "raced":
            continue  # the job deleted it while the fault was changing it: nothing to hold
        if src in o.versions:
            # Changed under the job: where its newest version went is invariant 8.
            if after is None:
                if plan.operation == "copy":
                    v.append((2, f"{src}: deleted by a copy job"))
                elif any(it.main for it in items if it.source == src):
                    gone_main.add(src)
            elif plan.operation == "copy" and after.sha != o.newest[src][0]:
                v.append((2, f"{src}: changed by a copy job (it holds neither its edit)"))
            continue
        at_source = acceptable(after, src)
        its_items = [it for it in items if it.source == src]
        copies = [n for n, e in out_post.items() if not is_temp_name(n)
                  and any(it.number(n) is not None for it in its_items)
                  and acceptable(e, src)]
        if t and t[0] == "deleted":
            # Deleted by the fault after the job had opened it: the job could still read every
            # byte, so its copy must survive. (Not when the source stands in the output folder:
            # there the job may rightly refuse it as its own destination.)
            # Nor when the job refused the destination for its own reason (a folder standing
            # under the name, under overwrite): then no copy was ever to be made.
            refused = report is not None and any(
                f.get("filename") in {it.name for it in its_items}
                and str(f.get("reason", "")).startswith("Failed to create destination file: ")
                for f in report.get("failures", []) if isinstance(f, dict))
            if t[1] and os.path.dirname(src) != out and not copies and not refused:
                v.append((1, f"{src}: deleted by the fault while the job read it, and the job "
                             f"kept no copy"))
            continue
        if not at_source and not copies:
            how = "gone" if after is None else "changed at its path"
            v.append((1, f"{src}: lost ({how}, and no byte-identical copy in the output)"))
        if plan.operation == "copy":
            if after is None:
                v.append((2, f"{src}: deleted by a copy job"))
            elif not at_source:
                v.append((2, f"{src}: changed by a copy job"))
        else:
            # A moved source frees its name; when the output folder is its own folder a later
            # task may take that name. Only a source with no copy anywhere is lost (above).
            if after is None:
                if any(it.main for it in items if it.source == src):
                    gone_main.add(src)
                # (A sidecar follows its picture's check; the check events name pictures.)
                main_src = any(it.main for it in items if it.source == src)
                if plan.verify == "strict" and cancelled and main_src:
                    # Checks run beside the copies, so a stop may come after some passed; a
                    # source may go only when the check of one of its copies was reported.
                    checked = {p.get("currentFile") for n, p in o.events
                               if n == "verify-progress" and isinstance(p, dict)}
                    if not any(c in checked for c in copies):
                        v.append((4, f"{src}: deleted although the cancelled strict job "
                                     f"reported no check of its copy"))
                if not copies:
                    v.append((4, f"{src}: deleted without a verified copy in the output"))

    # 6: the report.
    if not o.killed and not o.timed_out:
        if report is None and o.error is None:
            tail = o.stderr.strip().splitlines()[-1:] if o.stderr.strip() else []
            v.append((6, f"no report (exit status {o.status}){': ' + tail[0] if tail else ''}"))
        if o.error is not None:
            prefix = "Failed to create output folder: "
            if not (o.error.startswith(prefix) and len(o.error) > len(prefix)):
                v.append((6, f"unexpected error answer: {o.error!r}"))
            elif out in pre:
                v.append((6, f"'{o.error}' although the output folder existed"))
            if o.status != 1:
                v.append((6, f"error answer with exit status {o.status}"))
        if o.garbled and plan.kind != "lying_write":
            v.append((6, f"unreadable output line: {o.garbled[0][:120]!r}"))
        if report is not None:
            v += _check_report(plan, report, o, failures, items, changed, gone_main, out_pre)
    v += _check_manifest(plan, o, report, manifest, changed)

    # 7: the conflict policy.
    v += _check_conflicts(plan, o, report, cancelled, items, sources, out_pre, out_post, changed,
                          failure_names)
    v += _check_units(plan, o, report, items, out_pre, out_post, changed, failures, acceptable)
    v += _check_changed_sources(plan, o, post, out_post, items, failures)
    if o.snapshot is not None and report is not None:
        v += _check_power_cut(plan, o, pre, changed, sources, items)
    if o.recovery is not None:
        v += _check_recovery(o, pre)
    return v


def _check_recovery(o: Outcome, pre: dict[str, Entry]) -> list[tuple[int, str]]:
    v: list[tuple[int, str]] = []
    r = o.recovery
    if not r.action:
        return v  # killed before the job had planned anything: nothing to take up
    if r.after is None:
        return [(12, f"resume ({r.action}) did not end: {r.out.strip()[-200:]}")]
    if r.status not in (0, 1):
        v.append((12, f"resume ({r.action}) exit status {r.status}: {r.out.strip()[-300:]}"))
    temps = sorted(p for p in r.after if is_temp_name(os.path.basename(p)))
    if temps:
        v.append((12, f"temporary file(s) left after resume ({r.action}): {', '.join(temps)}"))
    found = {e.sha for e in r.after.values() if e.kind == "file"}
    found |= {e.sha for e in r.trash.values()}
    for p, e in sorted(pre.items()):
        if e.kind == "file" and e.sha not in found:
            v.append((12, f"{p}: its content is nowhere after resume ({r.action}): not in the "
                          f"folders, not in a Trash"))
    if r.undo_status is None:
        return v
    if r.undo_status not in (0, 1):
        v.append((13, f"undo exit status {r.undo_status}: {r.undo_out.strip()[-300:]}"))
    elif r.undo_status == 0:
        # Folders the job made may stay, empty; every file and link is as it was.
        def leaves(m: dict[str, Entry]) -> dict[str, Entry]:
            return {p: e for p, e in m.items() if e.kind != "dir"}
        before, after = leaves(pre), leaves(r.after_undo or {})
        diff = [f"{p}: missing" for p in sorted(before) if p not in after]
        diff += [f"{p}: changed" for p in sorted(before)
                 if p in after and not before[p].same_content(after[p])]
        diff += [f"{p}: new" for p in sorted(after) if p not in before]
        if diff:
            v.append((13, f"undo reported success, but {len(diff)} difference(s): "
                          f"{'; '.join(diff[:5])}"))
    return v


def _check_changed_sources(plan: Plan, o: Outcome, post: dict[str, Entry],
                           out_post: dict[str, Entry], items: list[Item],
                           failures: list[dict]) -> list[tuple[int, str]]:
    """8: the newest version of a source that another program changed during the job (its
    edit, or what the cut left) still exists: where that program put it or in the output. A
    failure that says a source changed names a path that still holds a file (the source is
    kept)."""
    v = []
    out = plan.output_dir
    for src, (sha, where, size, what) in sorted(o.newest.items()):
        there = post.get(where)
        if there is not None and there.kind == "file" and there.sha == sha:
            continue
        if any(e.kind == "file" and e.sha == sha and not is_temp_name(n)
               for n, e in out_post.items()):
            continue
        names = {it.name for it in items if it.source == src}
        reported = [f for f in failures if any(
            number_in_group(str(f.get("filename", "")), n) is not None for n in names)]
        claim = ("; the report lists no failure for it" if not reported else
                 "; the report says: " + "; ".join(str(f.get("reason")) for f in reported))
        v.append((8, f"{src}: {what} is gone, neither there nor in the output{claim}"))
    for f in failures:
        reason = str(f.get("reason", ""))
        inner = reason[len("XMP: "):] if reason.startswith("XMP: ") else reason
        prefix = next((p for p in (CHANGED_PREFIX, WITHDRAWN_PREFIX) if inner.startswith(p)), "")
        if not prefix:
            continue
        path = inner[len(prefix):]
        if plan.operation == "move" and sum(1 for s, _ in plan.tasks if s == path) > 1:
            continue  # another task of the same source may have moved it on since
        e = post.get(path)
        if e is None or e.kind != "file":
            v.append((8, f"{f.get('filename')}: the report says the source {path} changed and "
                         f"was kept, but no file is there"))
    return v


def _check_manifest(plan: Plan, o: Outcome, report: dict | None, manifest: Entry | None,
                    changed: dict[str, Entry]) -> list[tuple[int, str]]:
    """6: the SHA256SUMS of a strict job gives every copy it verified that copy's digest."""
    if manifest is None or o.killed or report is None:
        return []
    verified = {os.path.basename(f["destination"]) for f in report.get("files", [])
                if isinstance(f, dict) and f.get("outcome") == "succeeded"
                and isinstance(f.get("destination"), str)}
    try:
        with open(os.path.join(plan.output_dir, "SHA256SUMS"), encoding="utf-8",
                  errors="surrogateescape") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    v = []
    for line in lines:
        if line.startswith("\\") or len(line) < 67:
            continue
        digest, name = line[:64], line[66:]
        e = changed.get(name)
        if e is None or name not in verified or os.path.join(plan.output_dir, name) in o.tampered:
            continue
        if e.sha != digest:
            v.append((6, f"SHA256SUMS gives {name} a digest its copy does not have"))
    return v


def _check_power_cut(plan: Plan, o: Outcome, pre: dict[str, Entry], changed: dict[str, Entry],
                     sources: set[str], items: list[Item]) -> list[tuple[int, str]]:
    """9: the job answered; right then the power went. Every file it published stands whole
    under its final name in what the cut left, and no source on the image is lost."""
    v = []
    out = plan.output_dir
    snap = o.snapshot
    missing = []
    for name, e in sorted(changed.items()):
        after = snap.get(os.path.join(out, name))
        if e.same_content(after):
            continue
        missing.append(f"{name} ({e.size} bytes: " + ("gone" if after is None else
                       f"{after.size} bytes, other content" if after.kind == "file" else
                       f"a {after.kind}") + ")")
    if missing:
        r = o.report or {}
        v.append((9, f"{len(missing)} of {len(changed)} published file(s) not whole under their "
                     f"final names after the cut (report: succeeded {r.get('succeeded')}): "
                     + ", ".join(missing[:6]) + (" ..." if len(missing) > 6 else "")))
    point = plan.image[1] + "/"
    for src in sorted(s for s in sources if s.startswith(point)):
        at_path = snap.get(src)
        if pre[src].same_content(at_path):
            continue
        its_items = [it for it in items if it.source == src]
        if any(os.path.dirname(p) == out and e.kind == "file" and e.sha == pre[src].sha
               and any(it.number(os.path.basename(p)) is not None for it in its_items)
               for p, e in snap.items()):
            continue
        v.append((9, f"{src}: lost by the cut (not at its path, no copy in the output)"))
    return v


def _check_report(plan: Plan, r: dict, o: Outcome, failures: list[dict], items: list[Item],
                  changed: dict[str, Entry], gone_main: set[str], out_pre: dict[str, Entry]
                  ) -> list[tuple[int, str]]:
    v = []
    try:
        total, s, f, k, n, u = (int(r[x]) for x in ("total", "succeeded", "failed", "skipped",
                                                     "copiedNotVerified", "notProcessed"))
        cancelled = r["cancelled"]
    except (KeyError, TypeError, ValueError):
        return [(6, f"malformed report: {r}")]
    if total != len(plan.tasks):
        v.append((6, f"total is {total}, the job had {len(plan.tasks)} files"))
    if cancelled and not o.sigint_sent:
        v.append((6, "cancelled is true, but nobody cancelled"))
    if s + f + k + n + u != total:
        v.append((6, f"succeeded {s} + failed {f} + skipped {k} + copied not verified {n} + "
                     f"not processed {u} != total {total}"))
    if not cancelled and n + u:
        v.append((6, f"{n} copied not verified and {u} not processed without a cancel"))
    if n and plan.verify != "strict":
        v.append((6, f"{n} copied not verified in a {plan.verify} job"))
    counted = []
    main_names = {it.name for it in items if it.main}
    side_names = {it.name for it in items if not it.main}
    for x in failures:
        name, reason = x.get("filename"), x.get("reason")
        if not isinstance(name, str) or not name or not isinstance(reason, str):
            v.append((6, f"malformed failure entry {x}"))
            continue
        if not reason_known(reason):
            v.append((6, f"{name}: failure without a known reason: {reason!r}"))
        if counts_as_failed(reason):
            counted.append(x)
        if reason.startswith(("XMP: ", "Failed to delete XMP source after move: ")):
            known = name in side_names
        elif reason.startswith(MANIFEST_PREFIX):
            known = name == "SHA256SUMS" and plan.verify == "strict"
        else:
            known = any(number_in_group(name, n) is not None for n in main_names)
        if not known:
            v.append((6, f"failure names {name!r}, which is no file of the job ({reason})"))
    if len(counted) != f:
        v.append((6, f"failed is {f}, but {len(counted)} failures of main files are listed"))
    created = [n for n in changed if any(number_in_group(n, m) is not None for m in main_names)]
    verify_failed = sum(1 for x in counted if x.get("reason") in VERIFY_REASONS
                        or str(x.get("reason")).startswith(COPY_KEPT_PREFIXES))
    if len(created) < s:
        v.append((6, f"succeeded is {s}, but only {len(created)} new files stand in the output "
                     f"(two files on one name?)"))
    if len(created) > s + n + verify_failed:
        v.append((6, f"{len(created)} new files in the output, but succeeded is {s} "
                     f"(and {n} not verified, {verify_failed} failed verification)"))
    if plan.operation == "move" and len(gone_main) > s:
        v.append((4, f"{len(gone_main)} sources deleted, but succeeded is only {s}"))
    # A name held only by a source the fault deleted may have been free when the task came.
    taken_tasks = sum(1 for _, n in plan.tasks
                      if n in out_pre and os.path.join(plan.output_dir, n) not in o.tampered)
    if plan.conflict == "skip":
        if not cancelled and k < taken_tasks:
            v.append((6, f"skipped is {k}, but {taken_tasks} files had names already taken"))
        seen = set()
        dups = 0
        for _, n in plan.tasks:
            if n in seen and n not in out_pre:
                dups += 1
            seen.add(n)
        # A unit is skipped as a whole when one of its names, or a name that would attach to
        # one of its pictures, is taken; units of one stem may also take names from each other.
        by_stem: dict[str, int] = {}
        for u in {id(it.unit): it.unit for it in items if it.unit}.values():
            by_stem[u.stem] = by_stem.get(u.stem, 0) + 1
        taken = set(out_pre)
        most = sum(1 for it in items if it.main and (
            it.name in out_pre or not it.unit.free_at(0, taken) or by_stem[it.unit.stem] > 1))
        most += dups
        if k > most:
            v.append((6, f"skipped is {k}, more than the {most} names taken"))
    elif k:
        v.append((6, f"skipped is {k} under {plan.conflict}"))

    # Events: rising counts; the last report equals the answer.
    last = 0
    copies = 0
    for name, payload in o.events:
        if not isinstance(payload, dict):
            continue
        if name == "copy-progress":
            copies += 1
            c = payload.get("completed")
            if not isinstance(c, int) or c <= last:
                v.append((6, f"copy-progress completed {c} after {last}"))
            last = c if isinstance(c, int) else last
            if payload.get("currentFile") not in main_names:
                v.append((6, f"copy-progress names {payload.get('currentFile')!r}"))
        elif name == "copy-completed":
            if payload.get("report") != r:
                v.append((6, "copy-completed carries another report than the answer"))
    if copies > total:
        v.append((6, f"{copies} copy-progress events for {total} files"))
    return v


def _check_conflicts(plan: Plan, o: Outcome, report: dict | None, cancelled: bool,
                     items: list[Item], sources: set[str], out_pre: dict[str, Entry],
                     out_post: dict[str, Entry], changed: dict[str, Entry],
                     failure_names: set[str]) -> list[tuple[int, str]]:
    v = []
    out = plan.output_dir
    job_names = {it.name for it in items}

    # Existing entries of the output folder: only overwrite may replace, and only its names.
    for name, e in out_pre.items():
        path = os.path.join(out, name)
        if path in sources or path in o.tampered:
            continue
        after = out_post.get(name)
        if e.same_object(after):
            continue
        if plan.conflict == "overwrite" and name in job_names and after is not None:
            continue
        # Overwrite replaces a unit: a sidecar that attached to a replaced picture goes with it.
        if plan.conflict == "overwrite" and after is None and e.kind == "file" and any(
                it.main and name in attached_names(it.stem, it.rest[1:], set(out_pre))
                for it in items):
            continue
        what = "removed" if after is None else "replaced"
        v.append((7, f"{name}: an existing {e.kind} was {what} under {plan.conflict}"))

    # Names: the lowest free stems, and nothing numbered where no number was due. A unit's stem
    # is free where none of its names, and nothing that would attach to its pictures, is taken;
    # units of one stem compete for the same numbers.
    clean_job = report is not None and not cancelled and not o.tampered and not o.killed
    all_units = list({id(it.unit): it.unit for it in items if it.unit}.values())
    taken = set(out_pre)
    unit_free: dict[int, list[int]] = {}
    for u in all_units:
        unit_free[id(u)] = [k for k in range(0, 10000) if u.free_at(k, taken)]
    competitors: dict[str, int] = {}
    for u in all_units:
        competitors[u.stem] = competitors.get(u.stem, 0) + 1
    for name in sorted(job_names):
        members = [it for it in items if it.name == name]
        its_units = list({id(it.unit): it.unit for it in members if it.unit}.values())
        num = members[0].number
        m = max(len(members), max((competitors[u.stem] for u in its_units), default=1))
        pre_taken = {num(n) for n in out_pre} - {None}
        created = sorted({num(n) for n in changed} - {None})
        free = [k for k in range(0, 10000) if k not in pre_taken]
        free_u = sorted(set().union(*(set(unit_free[id(u)]) for u in its_units))) if its_units \
            else free
        # Names held by sources of a move in the output folder become free when they move, and
        # so do names of sources the fault deleted there.
        freed = {num(n) for n in out_pre
                 if (plan.operation == "move" and os.path.join(out, n) in sources)
                 or o.tampered.get(os.path.join(out, n), ("",))[0] == "deleted"} - {None}
        if plan.conflict == "skip":
            allowed = [0] if 0 in free_u or 0 in freed else []
        elif plan.conflict == "rename":
            # Each unit takes a stem free for all its names: the highest due is the m-th free
            # stem of the most constrained unit.
            tops = [unit_free[id(u)][m - 1] if m and len(unit_free[id(u)]) >= m else 9999
                    for u in its_units]
            top = max(tops) if tops else (free_u[m - 1] if m and len(free_u) >= m else 9999)
            allowed = sorted({k for k in set(free) | freed if k <= top}) if m else []
        else:
            numbered = [k for k in free_u if k != 0]
            # Overwrite never replaces a source of the job: when one stands under a name of the
            # unit, the unit takes a number.
            spare = m - 1
            top = numbered[spare] if 0 <= spare < len(numbered) else 9999
            allowed = [0] + sorted({k for k in set(free) | freed if 0 < k <= top})
        bad = [k for k in created if k not in allowed]
        if bad:
            v.append((7, f"{name}: the job wrote number(s) {bad}; under {plan.conflict} with "
                         f"{m} competing file(s) and taken {sorted(pre_taken)} only {allowed} "
                         f"were due"))
            continue
        in_group = lambda n: num(n) is not None  # noqa: E731
        alone = len(its_units) == 1 and competitors[its_units[0].stem] == 1 and len(members) == 1
        clean = clean_job and alone and not freed and not any(in_group(n) for n in failure_names)
        if clean and plan.conflict == "rename" and created != free_u[:len(created)]:
            v.append((7, f"{name}: rename chose {created}, but the lowest free stems were "
                         f"{free_u[:len(created)]}"))
        if clean and plan.conflict == "overwrite":
            numbered = [k for k in created if k]
            lowest = [k for k in free_u if k][:len(numbered)]
            if numbered != lowest:
                v.append((7, f"{name}: overwrite numbered {numbered}, lowest free {lowest}"))
    return v


def _check_units(plan: Plan, o: Outcome, report: dict | None, items: list[Item],
                 out_pre: dict[str, Entry], out_post: dict[str, Entry],
                 changed: dict[str, Entry], failures: list[dict], acceptable) -> list:
    """10: a carried companion stands under the stem its picture got, and nothing that stood in
    the output before attaches to a picture the job wrote. 11: every companion of a picture
    that was transferred is carried, or the report lists it (not carried, or a note)."""
    v = []
    if o.killed or o.timed_out:
        return v
    out = plan.output_dir

    def picture_at(unit, k: int) -> bool:
        for it in items:
            if it.main and it.unit is unit:
                name = (it.stem if k == 0 else f"{it.stem}_{k}") + it.rest
                if acceptable(out_post.get(name), it.source):
                    return True
        return False

    for name, e in sorted(changed.items()):
        for it in items:
            if it.main or it.number(name) is None or not acceptable(e, it.source):
                continue
            if not picture_at(it.unit, it.number(name)):
                v.append((10, f"{name}: a carried companion of {it.source}, but no picture of "
                              f"its shot stands under its stem"))
    survivors = {n for n, e in out_pre.items() if e.same_object(out_post.get(n))
                 and os.path.join(out, n) not in o.tampered}
    for name in sorted(changed):
        for it in items:
            if not it.main or it.number(name) is None or not acceptable(changed[name], it.source):
                continue
            stem = name[:len(name) - len(it.rest)] if it.rest else name
            stale = set(attached_names(stem, it.rest[1:], set(out_post))) & survivors
            stale -= {n for n in stale if os.path.join(out, n) in {c.source for c in items}}
            if stale:
                v.append((10, f"{name}: written beside {', '.join(sorted(stale))}, which attach "
                              f"to it but stood there before"))

    if report is None or not isinstance(report, dict):
        return v
    listed = {str(x.get("filename")) for x in failures}
    for key in ("sidecarsNotCarried", "sidecarNotes"):
        for x in report.get(key) or []:
            if isinstance(x, dict):
                listed.add(str(x.get("filename")))
    for it in items:
        if it.main:
            continue
        transferred = any(m.main and m.unit is it.unit and it.owner in (None, m.source) and any(
            m.number(n) is not None and acceptable(e, m.source) for n, e in changed.items())
            for m in items)
        if not transferred:
            continue
        carried = any(it.number(n) is not None and acceptable(e, it.source)
                      for n, e in out_post.items())
        if not carried and it.name not in listed:
            v.append((11, f"{it.source}: a companion of a transferred picture, neither carried "
                          f"nor listed in the report"))
    return v


def trash_of(path: str) -> str | None:
    """The volume Trash folder `path` lies in (or is), else None."""
    uid = str(os.getuid())
    parts = path.split("/")
    for i, part in enumerate(parts):
        top = "/".join(parts[:i]) or "/"
        if part == f".Trash-{uid}" and os.path.ismount(top):
            return "/".join(parts[:i + 1])
        if part == ".Trash" and i + 1 < len(parts) and parts[i + 1] == uid and os.path.ismount(top):
            return "/".join(parts[:i + 2])
    return None


def trashed_problem(path: str, e: Entry, trash: str, pre: dict[str, Entry]) -> str | None:
    """What is wrong with `path` in the Trash: a file in files/ must be the very file (inode and
    content) that stood at its .trashinfo's Path before the job; folders and infos are its own."""
    rel = path[len(trash):].lstrip("/")
    if rel in ("", "files", "info") or (rel.startswith("info/") and rel.endswith(".trashinfo")):
        return None
    if not rel.startswith("files/") or "/" in rel[len("files/"):]:
        return f"{path}: a new {e.kind} in the Trash that is not a trashed file"
    info = os.path.join(trash, "info", rel[len("files/"):] + ".trashinfo")
    try:
        with open(info, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as err:
        return f"{path}: in the Trash without its .trashinfo ({err})"
    origin = next((unquote(line[len("Path="):]) for line in lines if line.startswith("Path=")), None)
    if origin is None:
        return f"{path}: its .trashinfo names no Path"
    if not origin.startswith("/"):  # relative to the volume's top in a volume's Trash
        top = os.path.dirname(trash) if os.path.basename(trash).startswith(".Trash-") \
            else os.path.dirname(os.path.dirname(trash))
        origin = os.path.join(top, origin)
    if origin not in pre:
        return f"{path}: in the Trash for {origin}, which did not exist before the job"
    if not e.same_object(pre[origin]):
        return f"{path}: in the Trash for {origin}, but not the file that stood there"
    return None
