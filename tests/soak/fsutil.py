"""File-system side of the soak: manifests of a job's folders, the volumes jobs live on (a disk
folder, a /dev/shm folder, loop-mounted ext4 images, small tmpfs mounts, the copy of an image a
power cut leaves) and their cleanup."""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
import urllib.parse
from dataclasses import dataclass

# The engine's temporary files: ".fernsift-" + 8 hex + "-" + 16 hex + ".part".
TEMP_NAME = re.compile(r"^\.fernsift-[0-9a-f]{8}-[0-9a-f]{16}\.part$")


def is_temp_name(name: str) -> bool:
    return TEMP_NAME.match(name) is not None


@dataclass(frozen=True)
class Entry:
    kind: str  # "file", "dir", "link" or "other"
    size: int = 0
    sha: str = ""
    ino: int = 0
    dev: int = 0
    target: str = ""

    def same_content(self, other: "Entry | None") -> bool:
        if other is None or other.kind != self.kind:
            return False
        if self.kind == "file":
            return self.sha == other.sha
        if self.kind == "link":
            return self.target == other.target
        return True

    def same_object(self, other: "Entry | None") -> bool:
        return self.same_content(other) and other is not None and (
            self.kind != "file" or (self.ino, self.dev) == (other.ino, other.dev))


def sha256_bytes(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def sha256_file(path: str) -> str:
    h = hashlib.sha256()
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            h.update(chunk)
    finally:
        os.close(fd)
    return h.hexdigest()


def entry_of(path: str) -> Entry | None:
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISREG(st.st_mode):
        try:
            digest = sha256_file(path)
        except OSError as e:  # unreadable as the harness: record it, never guess
            digest = f"unreadable:{e.errno}"
        return Entry("file", st.st_size, digest, st.st_ino, st.st_dev)
    if stat.S_ISDIR(st.st_mode):
        return Entry("dir", ino=st.st_ino, dev=st.st_dev)
    if stat.S_ISLNK(st.st_mode):
        return Entry("link", target=os.readlink(path))
    return Entry("other", ino=st.st_ino, dev=st.st_dev)


def manifest(roots: list[str]) -> dict[str, Entry]:
    """Every entry under the roots (roots included), by path; links are not followed."""
    out: dict[str, Entry] = {}
    for root in roots:
        top = entry_of(root)
        if top is None:
            continue
        out[root] = top
        for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                e = entry_of(path)
                if e is not None:
                    out[path] = e
    return out


SBIN_PATH = os.pathsep.join((os.environ.get("PATH", ""), "/usr/sbin", "/sbin"))


def run_quiet(cmd: list[str]) -> subprocess.CompletedProcess:
    """Runs an administration tool (found in sbin as well) and captures its output."""
    tool = shutil.which(cmd[0], path=SBIN_PATH) or cmd[0]
    try:
        return subprocess.run([tool] + cmd[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    except OSError as e:
        return subprocess.CompletedProcess(cmd, 127, "", str(e))


def set_immutable(path: str, on: bool) -> bool:
    return run_quiet(["chattr", "+i" if on else "-i", path]).returncode == 0


def clear_trash_entries(volume_top: str, prefix: str) -> None:
    """Removes from the volume's trash ($top/.Trash-$uid) what came from under `prefix`."""
    trash = os.path.join(volume_top, f".Trash-{os.getuid()}")
    info_dir = os.path.join(trash, "info")
    try:
        names = os.listdir(info_dir)
    except OSError:
        return
    for name in names:
        info = os.path.join(info_dir, name)
        try:
            with open(info, encoding="utf-8", errors="replace") as fh:
                text = fh.read()
        except OSError:
            continue
        path = next((line[5:] for line in text.splitlines() if line.startswith("Path=")), "")
        if not urllib.parse.unquote(path).startswith(prefix):
            continue
        entry = os.path.join(trash, "files", name[:-len(".trashinfo")])
        if os.path.isdir(entry) and not os.path.islink(entry):
            shutil.rmtree(entry, ignore_errors=True)
        else:
            try:
                os.unlink(entry)
            except OSError:
                pass
        try:
            os.unlink(info)
        except OSError:
            pass
    # A trash the run made and left empty goes too.
    for folder in (os.path.join(trash, "files"), info_dir, trash):
        try:
            os.rmdir(folder)
        except OSError:
            pass


class Volumes:
    """The places a run puts its jobs, and everything it mounted or attached, to be undone."""

    def __init__(self, base: str | None, want_shm: bool):
        self.disk = tempfile.mkdtemp(prefix="fernsift-soak-", dir=base)
        self.shm: str | None = None
        if want_shm and os.access("/dev/shm", os.W_OK):
            self.shm = tempfile.mkdtemp(prefix="fernsift-soak-", dir="/dev/shm")
        self.ext4: str | None = None
        self._image: str | None = None
        self._loop: str | None = None
        self._mounts: list[str] = []
        self.cut: str | None = None
        self.cut_image: str | None = None
        self._loops: dict[str, str] = {}  # mount point -> loop device (power cut images)
        self._immutable: set[str] = set()

    # ext4 image, loop-attached and mounted once per run (for chattr +i and a third device)
    def setup_ext4(self, size_mib: int = 320) -> str | None:
        image = os.path.join(self.disk, "ext4.img")
        with open(image, "wb") as f:
            f.truncate(size_mib << 20)
        if run_quiet(["mkfs.ext4", "-q", "-F", "-m", "0", "-E", "nodiscard", image]).returncode:
            return None
        loop = run_quiet(["losetup", "-f", "--show", image])
        if loop.returncode:
            return None
        self._image, self._loop = image, loop.stdout.strip()
        mnt = os.path.join(self.disk, "ext4")
        os.mkdir(mnt)
        if run_quiet(["mount", "-t", "ext4", self._loop, mnt]).returncode:
            os.rmdir(mnt)
            return None
        self._mounts.append(mnt)
        self.ext4 = mnt
        return mnt

    def mount_tmpfs(self, path: str, size: int) -> bool:
        os.makedirs(path, exist_ok=True)
        self._mounts.append(path)  # before mounting, so that an interrupt still unmounts it
        r = run_quiet(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "soak", path])
        if r.returncode:
            self._mounts.remove(path)
            return False
        return True

    def unmount(self, path: str) -> None:
        if path in self._mounts:
            if run_quiet(["umount", path]).returncode:
                run_quiet(["umount", "-l", path])
            self._mounts.remove(path)
        loop = self._loops.pop(path, None)
        if loop:
            run_quiet(["losetup", "-d", loop])

    # The power cut's ext4 image, and the copy of it taken after a job's answer.
    def setup_cut(self, size_mib: int = 512) -> str:
        """Creates, attaches and mounts the image; "" or what failed. Inode tables and journal
        are written now, so that no background initialisation runs while a job is measured;
        freed blocks are discarded (holes in the image), so that a copy stays small."""
        image = os.path.join(self.disk, "cut.img")
        with open(image, "wb") as f:
            f.truncate(size_mib << 20)
        r = run_quiet(["mkfs.ext4", "-q", "-F", "-m", "0", "-E",
                       "nodiscard,lazy_itable_init=0,lazy_journal_init=0", image])
        if r.returncode:
            return f"mkfs.ext4: {r.stderr.strip()}"
        point = os.path.join(self.disk, "cut")
        error = self._attach(image, point, "noinit_itable,discard", read_only=False)
        if not error:
            self.cut, self.cut_image = point, image
        return error

    def _attach(self, image: str, point: str, options: str, read_only: bool) -> str:
        os.makedirs(point, exist_ok=True)
        self._mounts.append(point)  # before mounting, so that an interrupt still undoes it
        loop = run_quiet(["losetup", "-f", "--show"] + (["-r"] if read_only else []) + [image])
        if loop.returncode:
            self._mounts.remove(point)
            return f"losetup: {loop.stderr.strip()}"
        self._loops[point] = loop.stdout.strip()
        r = run_quiet(["mount", "-t", "ext4", "-o", options, self._loops[point], point])
        if r.returncode:
            self._mounts.remove(point)
            self.unmount(point)
            return f"mount: {r.stderr.strip()}"
        return ""

    @staticmethod
    def snapshot(image: str, copy: str) -> str:
        """What a power cut now would leave: the backing file as the loop driver has written
        it (the mounted file system's unwritten pages are not in it); "" or what failed."""
        r = run_quiet(["cp", "--sparse=always", "--reflink=never", image, copy])
        return "" if r.returncode == 0 else f"cp: {r.stderr.strip()}"

    def mount_snapshot(self, copy: str, point: str) -> tuple[str, str]:
        """Repairs the copy as a reboot would (e2fsck -y replays the journal) and mounts it
        read-only. Returns (error or "", e2fsck's summary)."""
        r = run_quiet(["e2fsck", "-f", "-y", copy])
        lines = r.stdout.splitlines()
        summary = ("journal replayed, " if "recovering journal" in r.stdout else "") + (
            "repaired, " if r.returncode & 1 else "") + (lines[-1].strip() if lines else "")
        if r.returncode >= 4:
            return f"e2fsck left errors (exit {r.returncode}): {summary}", summary
        return self._attach(copy, point, "ro,noload", read_only=True), summary

    def mark_immutable(self, path: str) -> bool:
        if set_immutable(path, True):
            self._immutable.add(path)
            return True
        return False

    def clear_immutable(self, under: str | None = None) -> None:
        for path in sorted(self._immutable):
            if under is None or path == under or path.startswith(under.rstrip("/") + "/"):
                set_immutable(path, False)
                self._immutable.discard(path)

    def remove_tree(self, path: str) -> None:
        """Removes a job's folder, undoing immutable flags, read-only modes and mounts in it."""
        self.clear_immutable(path)
        for mnt in [m for m in self._mounts if m.startswith(path.rstrip("/") + "/")]:
            self.unmount(mnt)
        if not os.path.lexists(path):
            return
        for dirpath, dirnames, _ in os.walk(path):
            for d in dirnames:
                full = os.path.join(dirpath, d)
                if not os.path.islink(full):
                    os.chmod(full, 0o755)
        os.chmod(path, 0o755)
        shutil.rmtree(path, ignore_errors=True)

    def cleanup(self) -> list[str]:
        """Undoes everything; returns what could not be undone."""
        problems = []
        self.clear_immutable()
        for mnt in reversed(list(self._mounts)):
            if mnt == self.ext4:
                continue
            self.unmount(mnt)
        if self.ext4:
            self.unmount(self.ext4)
            if self.ext4 in self._mounts:
                problems.append(f"could not unmount {self.ext4}")
        for point in reversed(list(self._loops)):
            self.unmount(point)
            if point in self._loops or point in self._mounts:
                problems.append(f"could not unmount {point}")
        if self._loop:
            if run_quiet(["losetup", "-d", self._loop]).returncode:
                problems.append(f"could not detach {self._loop}")
            self._loop = None
        if self.shm:
            clear_trash_entries("/dev/shm", os.path.basename(self.shm) + "/")
        for top in (self.shm, self.disk):
            if top and os.path.exists(top):
                for dirpath, dirnames, _ in os.walk(top):
                    for d in dirnames:
                        full = os.path.join(dirpath, d)
                        if not os.path.islink(full):
                            try:
                                os.chmod(full, 0o755)
                            except OSError:
                                pass
                shutil.rmtree(top, ignore_errors=True)
                if os.path.exists(top):
                    problems.append(f"could not remove {top}")
        return problems
