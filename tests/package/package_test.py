#!/usr/bin/env python3
"""The Debian package: built with cpack from this build folder, its control fields and files
checked, installed with dpkg into a scratch root (the machine's own package database is left
alone), its desktop entry, AppStream file, manual pages and bash completion validated, both
programs started from the installed files (the window under a private Xvfb), then removed.

Usage: package_test.py --build DIR --version X.Y.Z --helper X11_HELPER
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
import rig  # noqa: E402
from rig import Failure, check, check_equal  # noqa: E402

APP_ID = "io.github.fernsift.Fernsift"
SKIP = 77  # CTest's SKIP_RETURN_CODE for this test


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)
    check(r.returncode == 0, f"{' '.join(cmd)}: status {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r.stdout


def build_package(args, tmp):
    out = os.path.join(tmp, "out")
    run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(args.build, "CPackConfig.cmake")])
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    check_equal(debs, [f"fernsift_{args.version}_amd64.deb"], "the package's file name")
    return os.path.join(out, debs[0])


def check_control(deb, version):
    fields = dict(line.split(": ", 1) for line in
                  run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture"]).splitlines())
    check_equal(fields, {"Package": "fernsift", "Version": version, "Architecture": "amd64"},
                "control fields")
    depends = [d.strip().split(" ")[0] for d in run(["dpkg-deb", "-f", deb, "Depends"]).split(",")]
    # Read from the programs by dpkg-shlibdeps, not typed by hand.
    for needed in ("libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsimdjson14"):
        check(needed in depends, f"{needed} in Depends: {depends}")
    # apt would install it on this machine with nothing else: every dependency is a real,
    # installed package in a version that satisfies it.
    plan = run(["apt-get", "install", "--simulate", "--no-install-recommends", deb])
    installs = [line.split()[1] for line in plan.splitlines() if line.startswith("Inst ")]
    check_equal(installs, ["fernsift"], "what apt would install")


def scratch_root(tmp):
    root = os.path.join(tmp, "root")
    admin = os.path.join(root, "var", "lib", "dpkg")
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, d))
    for f in ("status", "available"):
        open(os.path.join(admin, f), "w").close()
    return root


def dpkg(root, *args):
    # The scratch database lists none of the libraries the host provides.
    return run(["dpkg", f"--root={root}", "--log=/dev/null", "--force-depends", *args])


def check_files(root, version):
    usr = os.path.join(root, "usr")
    expected = [
        "bin/fernsift", "bin/fernsift-cli",
        f"share/applications/{APP_ID}.desktop",
        f"share/metainfo/{APP_ID}.metainfo.xml",
        f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
        *(f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in (16, 24, 32, 48, 64, 128, 256, 512)),
        "share/man/man1/fernsift.1.gz", "share/man/man1/fernsift-cli.1.gz",
        "share/bash-completion/completions/fernsift-cli",
    ]
    for rel in expected:
        check(os.path.isfile(os.path.join(usr, rel)), f"installed: /usr/{rel}")

    desktop = os.path.join(usr, "share", "applications", f"{APP_ID}.desktop")
    run(["desktop-file-validate", desktop])
    with open(desktop, encoding="utf-8") as f:
        entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    check_equal(entry["Exec"], "fernsift %F", "Exec")
    check_equal(entry["MimeType"], "inode/directory;text/plain;", "MimeType")
    for lang in ("ja", "zh_CN", "zh_TW", "ko", "fr", "es"):
        for key in ("GenericName", "Comment", "Keywords"):
            check(f"{key}[{lang}]" in entry, f"{key}[{lang}] in the desktop entry")

    metainfo = os.path.join(usr, "share", "metainfo", f"{APP_ID}.metainfo.xml")
    run(["appstreamcli", "validate", "--no-net", "--explain", metainfo])
    with open(metainfo, encoding="utf-8") as f:
        check(f'<release version="{version}"' in f.read(), "the release in the AppStream file")

    for page in ("fernsift", "fernsift-cli"):
        r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z",
                            os.path.join(usr, "share", "man", "man1", page + ".1.gz")],
                           capture_output=True, text=True, env={**os.environ, "MANROFFSEQ": ""})
        check(r.returncode == 0 and r.stderr == "", f"man page {page}: {r.returncode} {r.stderr}")


def complete(root, words):
    """What bash completes for the last of `words` with the installed completion."""
    script = (f'source {root}/usr/share/bash-completion/completions/fernsift-cli\n'
              'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _fernsift_cli\n'
              'printf "%s\\n" "${COMPREPLY[@]}"\n')
    return run(["bash", "-c", script, "bash", *words]).split()


def check_programs(args, root, tmp):
    cli = os.path.join(root, "usr", "bin", "fernsift-cli")
    check_equal(run([cli, "--version"]), f"fernsift-cli {args.version}\n", "fernsift-cli --version")
    check_equal(complete(root, ["fernsift-cli", "pull", "--con"]), ["--conflict"], "completion")
    check_equal(complete(root, ["fernsift-cli", "pull", "--conflict", ""]),
                ["skip", "overwrite", "rename", "identical"], "completion of --conflict")
    check_equal(complete(root, [cli, "invoke", "scan_"]),
                ["scan_source_folder", "scan_target_folder"], "completion of invoke's commands")

    # The installed window, opened on a folder as "Open with Fernsift" does; closed as a user
    # closes it.
    folder = os.path.join(tmp, "card")
    os.makedirs(folder)
    with open(os.path.join(tmp, "processes.log"), "wb") as log, rig.xvfb(log) as display:
        env = rig.base_env(tmp, display)
        proc = subprocess.Popen([os.path.join(root, "usr", "bin", "fernsift"), folder], env=env,
                                stdout=log, stderr=log, start_new_session=True)
        try:
            wid = rig.window_id(env, "Fernsift")
            subprocess.run([args.helper, "close", wid], env=env, check=True)
            check_equal(proc.wait(timeout=60), 0, "exit status after the window is closed")
        finally:
            rig.stop_group(proc)


def main():
    parser = argparse.ArgumentParser()
    for name in ("build", "version", "helper"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("package test: needs root for dpkg --root; skipped")
        return SKIP
    tmp = tempfile.mkdtemp(prefix="fernsift-package-")
    ok = False
    try:
        deb = build_package(args, tmp)
        check_control(deb, args.version)
        root = scratch_root(tmp)
        dpkg(root, "--install", deb)
        check_files(root, args.version)
        check_programs(args, root, tmp)
        dpkg(root, "--remove", "fernsift")
        left = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(root, "usr")) for f in files]
        check_equal(left, [], "files left after removal")
        ok = True
        print("package: passed")
    except Failure as e:
        print(f"package: FAILED: {e}", file=sys.stderr)
        rig.log_tail(os.path.join(tmp, "processes.log"))
    finally:
        if ok:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print(f"kept {tmp}", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
