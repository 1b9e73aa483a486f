#!/usr/bin/env python3
"""tools/demo.sh stopped every way a user stops it leaves nothing behind.

    python3 tests/demo/demo_cleanup_test.py SOURCE-DIR WORK-DIR

Runs the demo (with SSH maintenance, the binaries of SOURCE-DIR/build/debug, no package
installation and no build) with its output piped into a reader, as `bash tools/demo.sh |
tee log` does, or on a terminal of its own (a pseudo-terminal), and ends it one way per
case: Ctrl+C and a hangup (the signal to the process group, the reader included), the
terminal closed (the kernel's hangup; writes to it fail from then on), SIGTERM to the group
or to the script alone after its reader went away, an error during start-up, the agent
failing. Some cases first let an operator in through the tunnel and keep that session
open. Afterwards no process that carries the run's tag in its environment may be left, no
process of the operator's account, no listener on the demo's locked ports and no
maintenance account.

Root only (accounts, sshd on 2222); uses the fixed ports 17443, 17789, 2222, 8081, 8082
and, with MOSSGATE_FRP_DIR, frps's 7000. Exit status 77 (skipped) without root, dotnet or
the build; prints one line per failed check and ends with "N passed, M failed".
"""

import fcntl
import os
import pty
import pwd
import queue
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
from dataclasses import dataclass
from pathlib import Path

SKIP = 77
TAG_VARIABLE = "MOSSGATE_DEMO_TEST_TAG"
ACCOUNT_PREFIX = "frpjit-"
SSH_STATE = Path("/var/lib/mossgate-ssh-demo")  # the demo's scripts' state folder
DASHBOARD_PORT = 17789
# The demo's ports that the fixed-port lock keeps for this test: the development server
# (the build's endpoint), the dashboard, the maintenance sshd, frps.
LOCKED_PORTS = (17443, DASHBOARD_PORT, 2222, 7000)
ECHO_PORT = 8082
BANNER_END = re.compile(r"Ctrl\+C .*stops")
APPROVED = re.compile(r"ssh access ([0-9a-f]+) approved, host key SHA256:\S+: ssh -p (\d+) (frpjit-[0-9a-z-]+)@127\.0\.0\.1")
START_LIMIT = 240  # seconds for the demo's start-up (PowerShell's first start is slow)
END_LIMIT = 90  # seconds for the demo's clean-up


@dataclass(frozen=True)
class Case:
    name: str
    signal: int | None  # None: the demo ends by itself (a start-up error, the agent failing)
    to_group: bool = True  # the signal to the process group, as a terminal sends it
    operator: bool = False  # an operator's session open through the tunnel at the time
    taken_port: int | None = None  # a port held by the test, so that the demo fails on it
    terminal: bool = False  # output to a terminal that closes, instead of a pipe's reader


CASES = [
    Case("Ctrl+C with an operator logged in", signal.SIGINT, operator=True),
    Case("SIGHUP to the process group with an operator logged in", signal.SIGHUP, operator=True),
    Case("terminal closed with an operator logged in", signal.SIGHUP, operator=True, terminal=True),
    Case("SIGTERM to the process group", signal.SIGTERM),
    Case("SIGTERM to the script after its reader went away", signal.SIGTERM, to_group=False,
         operator=True),
    Case("error during start-up (the echo target's port taken)", None, taken_port=ECHO_PORT),
    Case("the agent fails (the dashboard's port taken)", None, taken_port=DASHBOARD_PORT),
]

failures = []
passed = 0


def check(condition, what):
    global passed
    if condition:
        passed += 1
    else:
        failures.append(what)
        print(f"FAIL: {what}", flush=True)


def tagged_processes(tag):
    """Processes (not zombies) whose environment holds the run's tag: what the demo started."""
    found = []
    needle = f"{TAG_VARIABLE}={tag}".encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if needle not in (entry / "environ").read_bytes().split(b"\0"):
                continue
            stat = (entry / "stat").read_text()
            if stat[stat.rindex(")") + 2] == "Z":
                continue
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            found.append((int(entry.name), command.strip()))
        except (OSError, ValueError):
            continue
    return found


def uid_processes(uid):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if entry.stat().st_uid == uid:
                    found.append(int(entry.name))
            except OSError:
                continue
    return found


def listening_ports(ports):
    """Those of the ports on which a TCP socket listens, whoever holds it."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A":  # LISTEN
                port = int(fields[1].rsplit(":", 1)[1], 16)
                if port in ports:
                    found.add(port)
    return sorted(found)


def maintenance_accounts():
    return [entry.pw_name for entry in pwd.getpwall() if entry.pw_name.startswith(ACCOUNT_PREFIX)]


def settle(probe, limit=10.0):
    """What probe() returns once it is empty, or what it still returns after the limit."""
    deadline = time.monotonic() + limit
    while True:
        left = probe()
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.2)


class Lines:
    """Lines read from a file descriptor on a thread of their own, until end()."""

    def __init__(self, fd):
        self.fd = fd
        self.lines = queue.Queue()
        self.ending = threading.Event()
        self.thread = threading.Thread(target=self._collect, daemon=True)
        self.thread.start()

    def _collect(self):
        pending = b""
        while not self.ending.is_set():
            if not select.select([self.fd], [], [], 0.2)[0]:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:  # a terminal whose other side has closed
                chunk = b""
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                line = raw.decode(errors="replace").rstrip("\r")
                print(f"  | {line}", flush=True)
                self.lines.put(line)
        self.lines.put(None)

    def end(self):
        self.ending.set()
        self.thread.join()

    def wait_for(self, pattern, limit):
        deadline = time.monotonic() + limit
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                return False
            if pattern.search(line):
                return True
        return False


class PipeReader(Lines):
    """The reader of the demo's output, in the demo's process group (as `| tee log` in a
    terminal is)."""

    def __init__(self, demo):
        self.process = subprocess.Popen(["/bin/cat"], stdin=demo.stdout, stdout=subprocess.PIPE,
                                        process_group=demo.pid)
        demo.stdout.close()
        super().__init__(self.process.stdout.fileno())

    def go_away(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def close(self):
        self.go_away()
        self.end()


class Terminal(Lines):
    """A pseudo-terminal that is the demo's controlling terminal and its output; closing it
    is closing the terminal window."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        super().__init__(self.master)

    def make_controlling(self):
        """In the demo's process, after it made a session of its own."""
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)  # its standard input is the terminal

    def go_away(self):
        if self.master is not None:
            self.end()  # the reading thread lets go of the terminal first
            os.close(self.master)
            self.master = None

    def close(self):
        self.go_away()
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None


def wait_for_file_line(path, pattern, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            match = pattern.search(path.read_text(errors="replace"))
            if match:
                return match
        except OSError:
            pass
        time.sleep(0.2)
    return None


def open_operator_session(source, demo_dir):
    """Grants an access, logs in through its tunnel and keeps the session open; returns the
    ssh process and the account's name, or None with the reason printed."""
    key = demo_dir / "operator_key"
    subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)],
                   check=True)
    subprocess.run([sys.executable, str(source / "tools/devserver/devserver.py"), "grant",
                    "--state", str(demo_dir / "server"), "--key", f"{key}.pub", "--minutes", "10"],
                   check=True, stdout=subprocess.DEVNULL)
    approved = wait_for_file_line(demo_dir / "devserver.log", APPROVED, 60)
    if approved is None:
        print("  no approved access in the development server's log", flush=True)
        return None
    access, port, account = approved.group(1), approved.group(2), approved.group(3)
    # The approval comes before the tunnel: the port carries SSH once a heartbeat says so.
    if wait_for_file_line(demo_dir / "devserver.log", re.compile(rf"ssh access {access} ready"), 60) is None:
        print(f"  access {access} was approved but never ready", flush=True)
        return None
    session = subprocess.Popen(
        ["/usr/bin/ssh", "-i", str(key), "-p", port, "-o", "BatchMode=yes",
         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "LogLevel=ERROR", f"{account}@127.0.0.1", "echo session open; exec sleep 600"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    first = session.stdout.readline().decode(errors="replace").strip()
    if first != "session open":
        print(f"  the operator's ssh said: {first!r}", flush=True)
        session.kill()
        session.wait()
        return None
    return session, account


def tidy(source, tag, uid):
    """Takes down what a failing demo left, so that the next case starts clean."""
    for pid, _ in tagged_processes(tag):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if uid is not None:
        for pid in uid_processes(uid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    scripts = source / "src/scripts"
    prelude = "$ErrorActionPreference = 'Stop'; " + "".join(
        f". '{scripts / name}'; " for name in
        ("MossgateSSH.Common.ps1", "MossgateSSH.Linux.ps1", "MossgateSSH.Settings.ps1"))
    subprocess.run([str(source / "build/debug/pwsh"), "-NoLogo", "-NoProfile", "-NonInteractive",
                    "-Command", prelude + "Disable-MaintenanceListener; Invoke-MaintenanceSweep"],
                   env=dict(os.environ, MOSSGATE_SSH_STATE_DIR=str(SSH_STATE)),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def hold_port(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen()
    return listener


def run_case(case, source, work):
    print(f"== {case.name}", flush=True)
    tag = secrets.token_hex(8)
    demo_dir = Path(tempfile.mkdtemp(prefix="demo-", dir=work))
    env = dict(os.environ, MOSSGATE_DEMO_DIR=str(demo_dir), MOSSGATE_SKIP_INSTALL="1",
               MOSSGATE_SKIP_BUILD="1", MOSSGATE_DEMO_SSH="1", **{TAG_VARIABLE: tag})
    held = hold_port(case.taken_port) if case.taken_port else None
    stderr = open(demo_dir.with_suffix(".stderr"), "w+b")
    command = ["/bin/bash", str(source / "tools/demo.sh")]
    if case.terminal:
        reader = Terminal()
        demo = subprocess.Popen(command, env=env, stdin=reader.slave, stdout=reader.slave,
                                stderr=reader.slave, start_new_session=True,
                                preexec_fn=reader.make_controlling)
    else:
        demo = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=stderr, process_group=0)
        reader = PipeReader(demo)
    operator = None
    uid = None
    try:
        if case.signal is not None:
            started = reader.wait_for(BANNER_END, START_LIMIT)
            check(started, f"{case.name}: the demo started (its banner's last line)")
            if not started:
                return
            if case.operator:
                operator = open_operator_session(source, demo_dir)
                check(operator is not None, f"{case.name}: an operator logged in")
                if operator is None:
                    return
                uid = pwd.getpwnam(operator[1]).pw_uid
            if case.terminal:
                reader.go_away()  # the kernel hangs the session up: SIGHUP to its processes
            elif case.to_group:
                os.killpg(demo.pid, case.signal)
            else:
                reader.go_away()
                os.kill(demo.pid, case.signal)
        try:
            status = demo.wait(timeout=START_LIMIT + END_LIMIT if case.signal is None else END_LIMIT)
        except subprocess.TimeoutExpired:
            check(False, f"{case.name}: the demo ended")
            return
        if case.signal is None:
            check(status != 0, f"{case.name}: the demo failed (status {status})")
        left = settle(lambda: tagged_processes(tag))
        check(not left, f"{case.name}: no process of the demo left, found {left}")
        if uid is not None:
            left_uid = settle(lambda: uid_processes(uid))
            check(not left_uid, f"{case.name}: no process of {operator[1]} left, found {left_uid}")
        ports = [port for port in LOCKED_PORTS if port != case.taken_port]
        still = settle(lambda: listening_ports(ports))
        check(not still, f"{case.name}: nothing listens on the demo's ports {ports}, found {still}")
        accounts = maintenance_accounts()
        check(not accounts, f"{case.name}: no maintenance account left, found {accounts}")
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
        tidy(source, tag, uid)
        if operator is not None:
            operator[0].kill()
            operator[0].wait()
        reader.close()
        if held is not None:
            held.close()
        stderr.seek(0)
        errors = stderr.read().decode(errors="replace").strip()
        if errors:
            print("  demo's standard error:\n" + "\n".join(f"  ! {line}" for line in errors.splitlines()),
                  flush=True)
        stderr.close()
        shutil.rmtree(demo_dir, ignore_errors=True)
        demo_dir.with_suffix(".stderr").unlink(missing_ok=True)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: demo_cleanup_test.py SOURCE-DIR WORK-DIR")
    source, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    if os.geteuid() != 0:
        print("skipped: the SSH maintenance demo makes accounts and runs sshd, as root only")
        return SKIP
    needed = [source / "build/debug" / name for name in
              ("src/client/mossgate-client", "tests/fixtures/frpc-standin",
               "tests/fixtures/fake-powershell", "pwsh")]
    missing = [str(path) for path in needed if not os.access(path, os.X_OK)]
    if missing or shutil.which("dotnet") is None:
        print(f"skipped: the demo needs dotnet and the debug build's {', '.join(missing) or 'programs'}")
        return SKIP
    if listening_ports(LOCKED_PORTS):
        print(f"the demo's ports are in use before the test: {listening_ports(LOCKED_PORTS)}")
        return 1
    if maintenance_accounts():
        print(f"maintenance accounts exist before the test: {maintenance_accounts()}")
        return 1
    work.mkdir(parents=True, exist_ok=True)
    os.chmod(work, 0o755)  # the demo's installation below it must be changeable by root alone
    only = os.environ.get("MOSSGATE_DEMO_CASES")  # a part of a case name, to run a few
    for case in CASES:
        if only is None or only in case.name:
            run_case(case, source, work)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
