#!/usr/bin/env python3
"""The demo's targets take as many connections at once as the agent probes at once.

    python3 tests/demo/targets_backlog_test.py SOURCE-DIR

Starts each target (tools/devserver/web_target.py, echo_target.py) on a free loopback
port, stops it (SIGSTOP, so that it accepts nothing, as a busy server does not), and opens
16 connections, the agent's probes in flight at most: each must be taken by the kernel
into the listen backlog within a second. With a backlog of 5 the seventh one's handshake
is dropped. Then the target goes on and must serve each of them. Prints one line per
failed check and ends with "N passed, M failed".
"""

import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

PROBES_AT_ONCE = 16  # the agent's probe slots
CONNECT_LIMIT = 1.0  # seconds; a dropped handshake is first sent again after one second


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until_listening(port, process):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            if process.poll() is not None:
                return False
            time.sleep(0.05)
    return False


def served(kind, connection):
    """Whether the target answers on the connection as its kind does."""
    connection.settimeout(5)
    try:
        if kind == "web":
            connection.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            return connection.recv(12).startswith(b"HTTP/1.0 200")
        connection.sendall(b"hello\n")
        return connection.recv(6) == b"hello\n"
    except OSError:
        return False


def main():
    source = Path(sys.argv[1]).resolve()
    devserver = source / "tools/devserver"
    targets = {
        "web": lambda port: [sys.executable, str(devserver / "web_target.py"), "127.0.0.1", str(port),
                             str(devserver / "demo-www")],
        "echo": lambda port: [sys.executable, str(devserver / "echo_target.py"), "127.0.0.1", str(port)],
    }
    failures, passed = [], 0
    for kind, command in targets.items():
        port = free_port()
        process = subprocess.Popen(command(port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        connections = []
        try:
            if not wait_until_listening(port, process):
                failures.append(f"{kind}: the target did not start on port {port}")
                continue
            process.send_signal(signal.SIGSTOP)
            taken = 0
            for _ in range(PROBES_AT_ONCE):
                try:
                    connections.append(socket.create_connection(("127.0.0.1", port), timeout=CONNECT_LIMIT))
                    taken += 1
                except OSError:
                    pass
            process.send_signal(signal.SIGCONT)
            if taken == PROBES_AT_ONCE:
                passed += 1
            else:
                failures.append(f"{kind}: {taken} of {PROBES_AT_ONCE} connections taken while the target was busy")
            answered = sum(served(kind, connection) for connection in connections)
            if answered == len(connections):
                passed += 1
            else:
                failures.append(f"{kind}: {answered} of {len(connections)} connections served afterwards")
        finally:
            for connection in connections:
                connection.close()
            process.send_signal(signal.SIGCONT)
            process.terminate()
            process.wait()
    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
