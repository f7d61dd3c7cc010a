"""Test rig for the window tests: a private Xvfb, WebKitWebDriver driving the program's own
window over W3C WebDriver (stdlib http.client only), and clean-up of every process started."""

import base64
import contextlib
import http.client
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


def stop_group(proc):
    """Kills the process group started with proc (it was started in a session of its own)."""
    if proc is None:
        return
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, signal.SIGKILL)
    with contextlib.suppress(Exception):
        proc.wait(timeout=10)


def base_env(tmp, display=None):
    """A clean environment: X11 only, private home and XDG folders, no accessibility bus."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")
           and not k.startswith("XDG_") and not k.startswith("FERNSIFT_TEST_")}
    for name in ("home", "data", "cache", "config", "state", "runtime"):
        os.makedirs(os.path.join(tmp, name), mode=0o700, exist_ok=True)
    env.update({
        "HOME": os.path.join(tmp, "home"),
        "XDG_DATA_HOME": os.path.join(tmp, "data"),
        "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
        "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
        "XDG_STATE_HOME": os.path.join(tmp, "state"),
        "XDG_RUNTIME_DIR": os.path.join(tmp, "runtime"),
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        "GTK_A11Y": "none",
        "LC_ALL": "C.UTF-8",
    })
    if display:
        env["DISPLAY"] = display
    return env


@contextlib.contextmanager
def xvfb(log, screen="1280x1024x24"):
    """Starts Xvfb on a free display number (it picks one and reports it) and yields ":N"."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
        start_new_session=True)
    os.close(write_end)
    try:
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                raise Failure("Xvfb did not start")
            number += chunk
        yield ":" + number.decode().strip()
    finally:
        os.close(read_end)
        stop_group(proc)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """One WebKitWebDriver process; sessions launch the program with the driver's environment."""

    def __init__(self, env, log):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"], env=env, stdin=subprocess.DEVNULL,
            stdout=log, stderr=log, start_new_session=True)
        wait_until(self._ready, 30, "WebKitWebDriver")

    def _ready(self):
        if self.proc.poll() is not None:
            raise Failure("WebKitWebDriver exited")
        try:
            return self.request("GET", "/status").get("ready", False)
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=120):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            payload = None if body is None else json.dumps(body)
            headers = {"Content-Type": "application/json"} if payload is not None else {}
            conn.request(method, path, payload, headers)
            response = conn.getresponse()
            data = json.loads(response.read() or b"{}")
        finally:
            conn.close()
        value = data.get("value")
        if response.status != 200:
            detail = value.get("message") if isinstance(value, dict) else value
            raise Failure(f"WebDriver {method} {path}: {response.status} {detail}")
        return value

    def session(self, binary, args=()):
        return Session(self, binary, list(args))

    def close(self):
        stop_group(self.proc)


class Session:
    def __init__(self, driver, binary, args):
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        value = driver.request("POST", "/session", caps)
        self.id = value["sessionId"]
        self.call("POST", "/timeouts", {"script": 30000, "implicit": 0})

    def call(self, method, path, body=None):
        return self.driver.request(method, f"/session/{self.id}{path}", body)

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """script ends by calling arguments[arguments.length - 1](result)."""
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def wait_for(self, expression, what, timeout=30):
        return wait_until(lambda: self.execute(f"return {expression};"), timeout, what, 0.1)

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, element):
        self.call("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        self.call("POST", f"/element/{element}/clear", {})
        self.call("POST", f"/element/{element}/value", {"text": text})

    def title(self):
        return self.call("GET", "/title")

    def url(self):
        return self.call("GET", "/url")

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", "/screenshot")))

    def delete(self):
        with contextlib.suppress(Failure, OSError):
            self.call("DELETE", "")


def window_id(env, title):
    """The X id of the visible top-level window with exactly this title."""
    def find():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           env=env, capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None
    return wait_until(find, 30, f"window {title!r}", 0.2)


def window_geometry(env, wid):
    """(x, y, width, height) of an X window, from xdotool."""
    r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env,
                       capture_output=True, text=True, check=True)
    g = dict(line.split("=", 1) for line in r.stdout.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def xdotool(env, *args):
    subprocess.run(["xdotool", *map(str, args)], env=env, check=True)


def log_tail(path, lines=80):
    with contextlib.suppress(OSError):
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace").splitlines()
        sys.stderr.write("---- " + path + " (tail) ----\n" + "\n".join(text[-lines:]) + "\n")


def run_case(cases, make_context, args, prefix):
    """Runs one named test case in a fresh temporary folder with a process log; keeps the folder
    and shows the log's tail when it fails. Answers the exit status."""
    tmp = tempfile.mkdtemp(prefix=f"{prefix}-{args.case}-")
    log_path = os.path.join(tmp, "processes.log")
    ok = False
    try:
        with open(log_path, "wb") as log:
            cases[args.case](make_context(args, tmp, log))
        ok = True
        print(f"{args.case}: passed")
    except Exception as e:  # noqa: BLE001 - any failure: report, show the processes' log
        print(f"{args.case}: FAILED: {e!r}", file=sys.stderr)
        log_tail(log_path)
        if not isinstance(e, Failure):
            raise
    finally:
        if ok:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print(f"kept {tmp}", file=sys.stderr)
    return 0 if ok else 1
