"""Random jobs of the soak. A job is drawn from (seed, index) alone: the same pair always gives
the same folders, files, contents, options and fault, so one job can be run again by itself."""

from __future__ import annotations

import math
import os
import random
from dataclasses import dataclass, field

KINDS = (
    "read_eio",       # EIO on a read of one source (strace, path-filtered)
    "write_eio",      # EIO on write, fdatasync or fsync (libfiu's fiu-run)
    "lying_write",    # a write that reports bytes it never wrote (strace retval injection)
    "enospc",         # the output on a tmpfs too small for the job
    "source_change",  # a source deleted or truncated while the job reads it
    "denied",         # unreadable source, read-only or immutable output, undeletable source
    "sigint",         # cancel at a random moment
    "kill9",          # SIGKILL at a random moment, sources slowed so it lands mid-file
    "cross_device",   # a move between /dev/shm and a disk folder
    "source_edit_in_place",     # a source rewritten, replaced or its folder swapped for a link
                                # after the job has read it
    "source_truncated_strict",  # a source truncated or rewritten while a strict job reads it
    "power_cut",                # the output's disk image copied right after the answer
)

EDIT_FLAVOURS = ("rewrite", "patch", "replace", "swap_dir")
STRICT_FLAVOURS = ("rewrite_longer", "rewrite_longer", "rewrite", "truncate")
CHANGE_KINDS = ("source_edit_in_place", "source_truncated_strict")

DENIED_FLAVOURS = ("unreadable_source", "readonly_output", "readonly_source_dir",
                   "immutable_output", "immutable_file", "immutable_source")
ROOT_ONLY_FLAVOURS = ("immutable_output", "immutable_file", "immutable_source")

STEMS = ("IMG_0001", "IMG_0002", "IMG_0417", "img_0001", "DSC01234", "_MG_5678", "P1000123",
         "RAWFILE")
EXTENSIONS = ("CR3", "JPG", "ARW", "NEF", "DNG", "jpg", "HEIC", "cr2")


def split_name(name: str) -> tuple[str, str]:
    """Stem and suffix ("." + extension, or "") as the engine's naming rule has them."""
    i = name.rfind(".")
    if i <= 0:
        return name, ""
    return name[:i], name[i:]


def numbered(name: str, k: int) -> str:
    stem, suffix = split_name(name)
    return f"{stem}_{k}{suffix}"


def number_in_group(candidate: str, name: str) -> int | None:
    """0 when candidate is name itself, k when it is name's k-th numbered name, else None."""
    if candidate == name:
        return 0
    stem, suffix = split_name(name)
    head = stem + "_"
    if not candidate.startswith(head) or not candidate.endswith(suffix):
        return None
    middle = candidate[len(head):len(candidate) - len(suffix)] if suffix else candidate[len(head):]
    if not middle.isdigit() or middle.startswith("0") or not middle.isascii():
        return None
    k = int(middle)
    return k if 1 <= k <= 9999 else None


def sidecar_candidates(source: str) -> list[tuple[str, str]]:
    """(path, name) of the plain stem sidecars of a source (stem.xmp, stem.XMP)."""
    folder, base = os.path.split(source)
    stem, _ = split_name(base)
    return [(os.path.join(folder, stem + ext), stem + ext) for ext in (".xmp", ".XMP")]


# The engine's model of a shot: what a sidecar-shaped name attaches to.
#   STEM.xmp (any case of "xmp")            every picture of that stem
#   NAME.EXT.xmp / .pp3 / .dop (any case)   the picture NAME.EXT (EXT in any case)
#   STEM_NN.EXT.xmp (NN two digits or more) also the picture STEM.EXT, unless STEM_NN.EXT exists

def picture_key(stem: str, ext: str) -> str:
    return stem + "/" + ext.lower() if ext else stem


def attachment(name: str) -> tuple[str | None, str | None, str | None, str]:
    """(stem, picture key, version-of key, the version's own picture name) of a name; all None
    when it is not sidecar-shaped."""
    if len(name) < 5 or name[-4] != "." or name[-3:].lower() not in ("xmp", "pp3", "dop"):
        return None, None, None, ""
    kind = name[-3:].lower()
    base = name[:-4]
    stem = base if kind == "xmp" else None
    bstem, bsuffix = split_name(base)
    picture = version_of = None
    own = ""
    if len(bsuffix) > 1:
        picture = picture_key(bstem, bsuffix[1:])
        if kind == "xmp":
            u = bstem.rfind("_")
            digits = bstem[u + 1:] if u > 0 else ""
            if len(digits) >= 2 and digits.isdigit() and digits.isascii():
                version_of = picture_key(bstem[:u], bsuffix[1:])
                own = base
    return stem, picture, version_of, own


def attached_names(stem: str, ext: str, names: set[str]) -> list[str]:
    """Names of a folder (`names`) that attach to the picture stem + "." + ext."""
    out = []
    key = picture_key(stem, ext) if ext else None
    for n in names:
        a_stem, a_pic, a_ver, own = attachment(n)
        if a_stem is not None and a_stem == stem:
            out.append(n)
        elif key and a_pic == key:
            out.append(n)
        elif key and a_ver == key and own not in names:
            out.append(n)
    return sorted(out)


def companions(source: str, files: dict) -> list[tuple[str, str, str, bool]]:
    """(path, name, rest, by_stem) of the companions beside a source, as the engine finds them
    when the job starts; `files` holds every file there was then (path -> anything)."""
    folder, base = os.path.split(source)
    stem, suffix = split_name(base)
    if not stem:
        return []
    names = {os.path.basename(p) for p in files if os.path.dirname(p) == folder}
    out = []
    for n in attached_names(stem, suffix[1:], names):
        if n == base:
            continue
        a_stem = attachment(n)[0]
        out.append((os.path.join(folder, n), n, n[len(stem):], a_stem == stem))
    return out


def unit_number(candidate: str, stem: str, rest: str) -> int | None:
    """0 when candidate is stem + rest, k when it is stem_k + rest, else None."""
    if rest and not candidate.endswith(rest):
        return None
    t = candidate[:len(candidate) - len(rest)] if rest else candidate
    if t == stem:
        return 0
    head = stem + "_"
    if not t.startswith(head):
        return None
    middle = t[len(head):]
    if not middle.isdigit() or middle.startswith("0") or not middle.isascii():
        return None
    k = int(middle)
    return k if 1 <= k <= 9999 else None


@dataclass
class Plan:
    seed: int
    index: int
    kind: str
    flavour: str = ""
    roots: list[str] = field(default_factory=list)     # the job's folders, one per volume used
    meta: str = ""                                      # args, output and logs; not inspected
    tmpfs: tuple[str, int] | None = None                # mount point and size in bytes
    files: dict[str, bytes] = field(default_factory=dict)
    dirs: list[str] = field(default_factory=list)
    links: dict[str, str] = field(default_factory=dict)
    cards: list[str] = field(default_factory=list)
    tasks: list[tuple[str, str]] = field(default_factory=list)
    output_dir: str = ""
    verify: str = "normal"
    operation: str = "copy"
    conflict: str = "skip"
    sidecars: bool = False
    parallel: int | None = 4
    parallel_given: bool = True
    fault: dict = field(default_factory=dict)
    edit: bytes = b""                                   # a changed source's new content
    image: tuple[str, str] | None = None                # the power cut's image file, mount point

    def after_kill_rng(self) -> random.Random:
        """The draws of what follows a kill (finish or discard, undo or not): a stream of its
        own, so the job itself is drawn as before."""
        return random.Random(f"fernsift-soak/{self.seed}/{self.index}/after-kill")

    def args(self) -> dict:
        a = {
            "files": [{"sourcePath": s, "destinationFilename": n} for s, n in self.tasks],
            "outputDir": self.output_dir,
            "verifyMode": self.verify,
            "operationMode": self.operation,
            "conflictMode": self.conflict,
            "copySidecarXmp": self.sidecars,
        }
        if self.parallel_given:
            a["parallelCount"] = self.parallel
        return a

    def effective_parallel(self) -> int:
        if not self.parallel_given or self.parallel is None:
            return 4
        return min(max(self.parallel, 1), 8)

    def describe(self) -> str:
        lines = [f"job {self.index} of seed {self.seed}: fault {self.kind}"
                 + (f" ({self.flavour})" if self.flavour else ""),
                 f"  options: verify={self.verify} operation={self.operation} "
                 f"conflict={self.conflict} sidecars={self.sidecars} "
                 f"parallel={self.parallel if self.parallel_given else 'absent'}",
                 f"  output: {self.output_dir}" + ("  (a source folder)" if self.output_dir
                                                   in self.cards else ""),
                 f"  fault: {self.fault}"
                 + (f" (new content {len(self.edit)} bytes)" if self.kind in CHANGE_KINDS
                    else "")]
        for path in sorted(self.files):
            lines.append(f"  file {path} ({len(self.files[path])} bytes)")
        for d in self.dirs:
            lines.append(f"  folder {d}")
        for path, target in sorted(self.links.items()):
            lines.append(f"  link {path} -> {target}")
        for s, n in self.tasks:
            lines.append(f"  task {s} -> {n}")
        return "\n".join(lines)


def kind_of(seed: int, index: int, kinds: tuple[str, ...]) -> str:
    """Every block of len(kinds) jobs holds each kind once, in an order drawn from the seed."""
    block = list(kinds)
    random.Random(f"fernsift-soak/{seed}/block/{index // len(kinds)}").shuffle(block)
    return block[index % len(kinds)]


def _size(rng: random.Random) -> int:
    r = rng.random()
    if r < 0.15:
        return 0
    if r < 0.22:
        return rng.choice((1, 65_535, 65_536, 65_537))
    if r < 0.24:
        return rng.choice((8_388_608, 8_388_609, 9 << 20))
    return int(math.exp(rng.uniform(math.log(16), math.log(3 << 20))))


def _pages(n: int) -> int:
    return (n + 4095) // 4096


def plan_job(seed: int, index: int, kind: str, volumes: dict[str, str | None], root: bool,
             meta_base: str) -> Plan:
    """volumes: "disk", "shm", "ext4", "cut" -> the folder a job may use there (None when
    missing); "cut_image": the image file mounted at "cut"."""
    rng = random.Random(f"fernsift-soak/{seed}/{index}")
    p = Plan(seed, index, kind)
    p.meta = os.path.join(meta_base, f"job-{index:05d}")

    if kind == "denied":
        flavours = DENIED_FLAVOURS if (root and volumes.get("ext4")) else tuple(
            f for f in DENIED_FLAVOURS if f not in ROOT_ONLY_FLAVOURS)
        p.flavour = rng.choice(flavours)
    elif kind == "write_eio":
        p.flavour = rng.choice(("write", "sync", "write+sync"))
    elif kind == "source_change":
        p.flavour = rng.choice(("unlink", "truncate", "truncate"))
    elif kind == "cross_device":
        p.flavour = rng.choice(("shm->disk", "disk->shm", "shm->ext4", "ext4->shm"))
        if not volumes.get("ext4"):
            p.flavour = p.flavour.replace("ext4", "disk")
    elif kind == "source_edit_in_place":
        p.flavour = rng.choice(EDIT_FLAVOURS)
    elif kind == "source_truncated_strict":
        p.flavour = rng.choice(STRICT_FLAVOURS)
    elif kind == "power_cut":
        p.flavour = rng.choice(("cards_on_disk", "cards_on_disk", "cards_on_image"))
        p.image = (volumes["cut_image"], volumes["cut"])

    # Where the sources (cards) and the output live.
    cards_vol = out_vol = "disk"
    if kind == "cross_device":
        cards_vol, out_vol = p.flavour.split("->")
    elif kind == "enospc":
        out_vol = "tmpfs"
    elif kind == "power_cut":
        out_vol = "cut"
        cards_vol = "cut" if p.flavour == "cards_on_image" else "disk"
    elif kind == "denied" and p.flavour in ROOT_ONLY_FLAVOURS:
        cards_vol = out_vol = "ext4"
    else:
        r = rng.random()
        if r < 0.1 and volumes.get("shm"):
            cards_vol = out_vol = "shm"
        elif r < 0.2 and volumes.get("ext4"):
            cards_vol = out_vol = "ext4"

    def job_root(vol: str) -> str:
        base = volumes["disk"] if vol == "tmpfs" else volumes[vol]
        path = os.path.join(base, f"job-{index:05d}")
        if path not in p.roots:
            p.roots.append(path)
        return path

    out_in_card = kind not in ("cross_device",) + CHANGE_KINDS and rng.random() < 0.15
    if kind == "power_cut" and cards_vol != "cut":
        out_in_card = False
    if kind == "denied" and p.flavour == "readonly_source_dir":
        out_in_card = False
    if kind == "enospc" and out_in_card:
        cards_vol = "tmpfs"
    tmpfs_point = os.path.join(job_root("disk"), "tmpfs") if "tmpfs" in (cards_vol, out_vol) \
        else None

    def place(vol: str, name: str) -> str:
        if vol == "tmpfs":
            return os.path.join(tmpfs_point, name)
        return os.path.join(job_root(vol), name)

    # Sources: one to three cards, drawn from a small pool of names so that they collide.
    stems = rng.sample(STEMS, 3)
    exts = rng.sample(EXTENSIONS, 3)
    n_cards = rng.choice((1, 1, 2, 2, 3))
    main_files: list[str] = []
    for c in range(n_cards):
        card = place(cards_vol, f"card{c + 1}")
        p.cards.append(card)
        p.dirs.append(card)
        names = {f"{rng.choice(stems)}.{rng.choice(exts)}" for _ in range(rng.randint(0, 6))}
        for name in sorted(names):
            path = os.path.join(card, name)
            p.files[path] = rng.randbytes(_size(rng))
            main_files.append(path)
        for stem in sorted({split_name(n)[0] for n in names}):
            r = rng.random()
            if r < 0.45:
                spellings = rng.choice(((".xmp",), (".xmp",), (".XMP",), (".xmp", ".XMP")))
                for ext in spellings:
                    p.files[os.path.join(card, stem + ext)] = rng.randbytes(rng.randint(0, 4000))
        # The other sidecar conventions, from a stream of their own so that every other draw
        # of the job stays what it was: the whole name in any case, raw editors' settings,
        # duplicate versions, and the odd one whose own picture stands beside it.
        side = random.Random(f"fernsift-soak/{seed}/{index}/companions/{c}")
        for name in sorted(names):
            stem, suffix = split_name(name)
            r = side.random()
            if r < 0.2:
                ext = side.choice((suffix, suffix.lower(), suffix.upper()))
                kind = side.choice((".xmp", ".XMP", ".xmp", ".pp3", ".dop"))
                p.files[os.path.join(card, stem + ext + kind)] = side.randbytes(
                    side.randint(0, 3000))
            elif r < 0.3:
                version = f"{stem}_0{side.randint(1, 3)}"
                p.files[os.path.join(card, version + suffix + ".xmp")] = side.randbytes(
                    side.randint(0, 2000))
                if side.random() < 0.3:
                    p.files[os.path.join(card, version + suffix)] = side.randbytes(
                        side.randint(0, 5000))

    # Tasks: most card files, some twice, in a random order; never an empty job when the
    # fault needs a file to act on.
    for path in main_files:
        if rng.random() < 0.85:
            p.tasks.append((path, os.path.basename(path)))
            if rng.random() < 0.08:
                p.tasks.append((path, os.path.basename(path)))
    rng.shuffle(p.tasks)
    if not p.tasks and (main_files and (kind != "cross_device" or rng.random() < 0.9)):
        path = rng.choice(main_files)
        p.tasks.append((path, os.path.basename(path)))
    if not p.tasks:
        path = os.path.join(p.cards[0], f"{stems[0]}.{exts[0]}")
        p.files[path] = rng.randbytes(rng.randint(1, 300_000))
        p.tasks.append((path, os.path.basename(path)))

    # Options.
    p.verify = rng.choice(("normal", "strict"))
    p.operation = rng.choice(("copy", "move"))
    p.conflict = rng.choice(("skip", "overwrite", "rename"))
    p.sidecars = rng.random() < 0.7
    if kind == "source_edit_in_place":
        p.operation = "move" if rng.random() < 0.85 else "copy"
    elif kind == "source_truncated_strict":
        p.verify = "strict"
    elif kind == "power_cut" and rng.random() < 0.5:
        p.verify = "normal"
    r = rng.random()
    if r < 0.08:
        p.parallel_given = False
    else:
        p.parallel = 0 if r < 0.12 else 20 if r < 0.16 else rng.randint(1, 8)
    if kind == "cross_device" or (kind == "denied" and p.flavour in ("readonly_source_dir",
                                                                     "immutable_source")):
        p.operation = "move"
    if kind == "denied" and p.flavour == "immutable_file":
        p.conflict = "overwrite"

    # The output folder: a card, a fresh folder that does not exist yet, or a folder with
    # files (and the odd folder or link) already under the job's names.
    names = sorted({n for _, n in p.tasks})
    if out_in_card:
        p.output_dir = rng.choice(p.cards)
    else:
        out = place(out_vol, "out")
        if rng.random() < 0.1 and not (kind == "denied" and p.flavour in (
                "immutable_output", "immutable_file", "readonly_output")):
            p.output_dir = os.path.join(out, "new", "deeper")
        else:
            p.output_dir = out
            p.dirs.append(out)
            outside = os.path.join(job_root("disk"), "outside")
            sources_by_name = {}
            for s, n in p.tasks:
                sources_by_name.setdefault(n, s)
            for n in names:
                r = rng.random()
                if r < 0.3:
                    same = rng.random() < 0.2
                    p.files[os.path.join(out, n)] = (p.files[sources_by_name[n]] if same
                                                    else rng.randbytes(_size(rng) // 4))
                elif r < 0.33:
                    p.dirs.append(os.path.join(out, n))
                elif r < 0.36:
                    target = os.path.join(outside, "keep-" + n)
                    p.files[target] = rng.randbytes(rng.randint(1, 5000))
                    if rng.random() < 0.3:
                        target = os.path.join(outside, "missing-" + n)
                    p.links[os.path.join(out, n)] = target
                if rng.random() < 0.15:
                    for k in sorted(rng.sample((1, 2, 3), rng.randint(1, 2))):
                        p.files[os.path.join(out, numbered(n, k))] = rng.randbytes(
                            rng.randint(0, 3000))
            if p.sidecars:
                for s, _ in p.tasks:
                    for spath, sname in sidecar_candidates(s):
                        if spath in p.files and rng.random() < 0.2:
                            p.files[os.path.join(out, sname)] = rng.randbytes(rng.randint(0, 900))
            # Orphan sidecars already in the output: a name that would attach to a picture of
            # the job makes its stem taken (also for a job that carries no sidecars).
            side = random.Random(f"fernsift-soak/{seed}/{index}/orphans")
            for n in names:
                if side.random() < 0.12:
                    stem, suffix = split_name(n)
                    k = side.choice(("", "", "_1", "_2"))
                    orphan = side.choice((stem + k + ".xmp", stem + k + suffix.lower() + ".XMP",
                                          stem + k + suffix + ".dop", stem + k + "_01" + suffix
                                          + ".xmp"))
                    p.files.setdefault(os.path.join(out, orphan), side.randbytes(
                        side.randint(0, 700)))
            if rng.random() < 0.2:
                p.files[os.path.join(out, "notes.txt")] = b"not part of the job\n"

    _plan_fault(p, rng, volumes, tmpfs_point)
    return p


def _task_victims(p: Plan) -> list[str]:
    """Sources likely to be read: not skipped by name, existing."""
    taken = set()
    if p.conflict == "skip":
        for path in list(p.files) + p.dirs + list(p.links):
            if os.path.dirname(path) == p.output_dir:
                taken.add(os.path.basename(path))
    good = [s for s, n in p.tasks if n not in taken and s in p.files]
    return good or [s for s, _ in p.tasks if s in p.files]


def _sidecar_victims(p: Plan) -> list[str]:
    if not p.sidecars:
        return []
    out = []
    for s, _ in p.tasks:
        found = companions(s, p.files)
        if found:
            out.append(found[0][0])
    return out


def _plan_fault(p: Plan, rng: random.Random, volumes: dict, tmpfs_point: str | None) -> None:
    k = p.kind
    if k == "read_eio":
        victims = _task_victims(p)
        side = _sidecar_victims(p)
        if side and rng.random() < 0.2:
            victims = side
        p.fault = {"victim": rng.choice(victims), "when": rng.choice((1, 1, 1, 2))}
    elif k == "write_eio":
        points = {"write": ["write"], "sync": ["fdatasync", "fsync"],
                  "write+sync": ["write", "fdatasync", "fsync"]}[p.flavour]
        # Without a push onto write(), a normal-mode copy goes through copy_file_range, which
        # fiu cannot reach.
        exdev = "write" in points and (p.verify == "normal" or rng.random() < 0.5)
        p.fault = {"points": points, "exdev": exdev}
    elif k == "lying_write":
        p.fault = {"when": 1}
    elif k == "enospc":
        assert tmpfs_point is not None
        # Only files that will be written count: not those skipped for a taken name, nor
        # sources that already stand in the output folder under their own name.
        writers = [s for s in _task_victims(p) if not (
            os.path.dirname(s) == p.output_dir and p.conflict != "rename")]
        if not writers:  # every name taken: only rename writes anything
            p.conflict = "rename"
            writers = [s for s, _ in p.tasks if s in p.files]
        need = sum(_pages(len(p.files[s])) for s in writers)
        if need == 0:
            s = (writers or [p.tasks[0][0]])[0]
            p.files[s] = rng.randbytes(rng.randint(10_000, 600_000))
            need = _pages(len(p.files[s]))
        inside = tmpfs_point + "/"
        pre_pages = sum(_pages(len(data)) for path, data in p.files.items()
                        if path.startswith(inside))
        pre_pages += sum(1 for path in p.links if path.startswith(inside))  # long targets
        frac = rng.uniform(0.05, 0.85)
        size = (pre_pages + max(1, int(need * frac)) + 1) * 4096
        p.tmpfs = (tmpfs_point, size)
        p.fault = {"size": size, "need_pages": need}
    elif k == "source_change":
        victims = _task_victims(p)
        victim = rng.choice(victims)
        if p.flavour == "truncate" and len(p.files[victim]) == 0:
            bigger = [v for v in victims if len(p.files[v]) > 0]
            if bigger:
                victim = rng.choice(bigger)
            else:
                p.files[victim] = rng.randbytes(rng.randint(1000, 400_000))
        size = len(p.files[victim])
        p.fault = {"victim": victim, "action": p.flavour,
                   "length": rng.randrange(0, size) if p.flavour == "truncate" else 0,
                   "moment": "open" if rng.random() < 0.7 else "timed",
                   "delay_ms": rng.randint(60, 160), "at": rng.random()}
    elif k == "denied":
        f = p.flavour
        if f == "unreadable_source":
            victims = _task_victims(p)
            side = _sidecar_victims(p)
            if side and rng.random() < 0.25:
                victims = side
            p.fault = {"victim": rng.choice(victims), "caps": True}
        elif f == "readonly_output":
            p.fault = {"victim": p.output_dir, "caps": True}
        elif f == "readonly_source_dir":
            p.fault = {"victim": rng.choice(sorted({os.path.dirname(s) for s, _ in p.tasks})),
                       "caps": True}
        elif f == "immutable_output":
            p.fault = {"victim": p.output_dir}
        elif f == "immutable_file":
            s, n = rng.choice(p.tasks)
            target = os.path.join(p.output_dir, n)
            if target in p.dirs:
                p.dirs.remove(target)
            p.links.pop(target, None)
            if target not in p.files:
                p.files[target] = rng.randbytes(rng.randint(0, 5000))
            p.fault = {"victim": target}
        elif f == "immutable_source":
            p.fault = {"victim": rng.choice(_task_victims(p))}
    elif k in ("sigint", "kill9"):
        p.fault = {"delay_ms": rng.randint(15, 90), "at": rng.random()}
    elif k == "cross_device":
        p.fault = {"from": p.flavour.split("->")[0], "to": p.flavour.split("->")[1]}
    elif k == "source_edit_in_place":
        _plan_edit(p, rng)
    elif k == "source_truncated_strict":
        _plan_strict_change(p, rng)
    elif k == "power_cut":
        p.fault = {"cards": p.flavour, "image": p.image[0]}


def _new_content(rng: random.Random, old: bytes, longer: bool = False) -> bytes:
    """Content another program saves over old: never old itself, longer than it when asked."""
    if longer:
        return rng.randbytes(len(old) + rng.randint(1, max(1, min(len(old), 1 << 20))))
    while True:
        data = rng.randbytes(rng.randint(1, max(2, min(2 * len(old), 3 << 20))))
        if data != old:
            return data


def _plan_edit(p: Plan, rng: random.Random) -> None:
    """Another program saves a source once the job has read it: in place, by a new file renamed
    over it, or by swapping its folder for a link to a folder with another file of its name."""
    victim = rng.choice(_task_victims(p))
    # One task per victim: a second read of the file could meet it half rewritten.
    first = next(i for i, (s, _) in enumerate(p.tasks) if s == victim)
    p.tasks = [t for i, t in enumerate(p.tasks) if t[0] != victim or i == first]
    old = p.files[victim]
    f = p.flavour
    p.fault = {"action": f, "moment": "copied", "delay_ms": rng.randint(20, 50)}
    if f == "patch":
        # A few bytes in the middle (a saved rating, say): same size, new content.
        if len(old) >= 2:
            off = rng.randrange(0, len(old) - 1)
            n = rng.randint(1, min(4096, len(old) - off))
            patch = bytes(b ^ 0xFF for b in old[off:off + n])
        else:
            off, patch = len(old), rng.randbytes(16)
        p.edit = old[:off] + patch + old[off + len(patch):]
        p.fault.update(offset=off, length=len(patch))
    elif f == "swap_dir":
        # The victim alone in a folder of its own; "elsewhere" holds another file of its name.
        root = os.path.dirname(os.path.dirname(victim))
        name = os.path.basename(victim)
        solo = os.path.join(root, "solo")
        moved = os.path.join(solo, name)
        del p.files[victim]
        p.files[moved] = old
        p.tasks = [(moved if s == victim else s, n) for s, n in p.tasks]
        p.dirs.append(solo)
        p.cards.append(solo)
        elsewhere = os.path.join(root, "elsewhere")
        p.dirs.append(elsewhere)
        p.edit = _new_content(rng, old)
        p.files[os.path.join(elsewhere, name)] = p.edit
        victim = moved
        p.fault.update(folder=solo, moved_to=solo + "-moved", target=elsewhere)
    else:
        p.edit = _new_content(rng, old)
    p.fault["victim"] = victim


def _plan_strict_change(p: Plan, rng: random.Random) -> None:
    """A strict job's source cut short or rewritten while the job reads it."""
    victims = _task_victims(p)
    bigger = [v for v in victims if len(p.files[v]) > 0]
    victim = rng.choice(bigger or victims)
    if not p.files[victim]:
        p.files[victim] = rng.randbytes(rng.randint(1000, 400_000))
    old = p.files[victim]
    f = p.flavour
    p.fault = {"victim": victim, "action": f, "delay_ms": rng.randint(20, 50),
               "moment": "first_read" if rng.random() < 0.7 else "open"}
    if f == "truncate":
        p.fault["length"] = rng.randrange(0, len(old))
        p.edit = old[:p.fault["length"]]
    else:
        p.edit = _new_content(rng, old, longer=f == "rewrite_longer")
