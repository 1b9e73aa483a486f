#!/usr/bin/env python3
"""Whether the agent gives memory back after a burst of dashboard connections.

    cmake --preset release -DMOSSGATE_BUILD_BENCH=ON && cmake --build build/release -j2
    python3 bench/connection_burst.py --mappings 100 --connections 2000

It sets up the agent as agent_footprint.py does (release agent, stand-in frpc, the
development server, N real loopback targets), lets it settle for --settle seconds and
takes VmRSS (the mean of 5 samples a second apart). Then it opens --connections
connections to the dashboard at once, sends GET /status on each, reads every answer
whole and closes them all. VmRSS is taken at once after the burst and again after
--after seconds. The agent must still answer, and after the wait its VmRSS must be
within 5% (at least 0.5 MiB) of before the burst (exit 1 otherwise).
"""

import argparse
import selectors
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

import agent_footprint as fp


def rss_mib(pid, samples=5):
    values = []
    for i in range(samples):
        if i:
            time.sleep(1)
        values.append(fp.rss_kib(pid) / 1024)
    return statistics.mean(values)


def burst(port, count):
    """Opens `count` connections, sends one GET /status on each and reads each answer
    until the server closes or the declared length has arrived. Gives the number of
    complete answers with status 200."""
    request = f"GET /status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    answers = {}
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        s.setblocking(False)
        answers[s] = bytearray()
        sel.register(s, selectors.EVENT_READ)
    complete = 0
    deadline = time.monotonic() + 60
    while answers and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            if data:
                answers[s] += data
                continue
            if answers[s].startswith(b"HTTP/1.1 200"):
                complete += 1
            sel.unregister(s)
            s.close()
            del answers[s]
    for s in answers:
        s.close()
    return complete


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mappings", type=int, default=100)
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--settle", type=float, default=60)
    parser.add_argument("--after", type=float, default=30)
    parser.add_argument("--build", default=str(fp.ROOT / "build/release"))
    args = parser.parse_args()

    fp.raise_open_file_limit(args.connections + 4 * args.mappings + 256)
    work = Path(tempfile.mkdtemp(prefix="agent-burst-"))
    procs = {}
    try:
        agent, dashboard, _ = fp.start_agent(args.mappings, Path(args.build), work, procs)
        port = int(dashboard.rsplit(":", 1)[1])
        time.sleep(args.settle)
        before = rss_mib(agent.pid)
        started = time.monotonic()
        complete = burst(port, args.connections)
        took = time.monotonic() - started
        right_after = fp.rss_kib(agent.pid) / 1024
        time.sleep(args.after)
        after = rss_mib(agent.pid)
        still = fp.ready_rows(dashboard)

        kept = after - before
        allowed = max(0.5, before * 0.05)
        print(f"connection_burst: {args.mappings} mappings, {args.connections} connections "
              f"({complete} answered 200) in {took:.1f} s")
        print(f"  VmRSS before the burst       {before:7.2f} MiB")
        print(f"  VmRSS right after it         {right_after:7.2f} MiB")
        print(f"  VmRSS {args.after:.0f} s later            {after:7.2f} MiB   kept {kept:+.2f} MiB "
              f"(allowed {allowed:.2f}): {'met' if kept <= allowed else 'MISSED'}")
        if still != args.mappings:
            fp.fail(f"after the burst {still} of {args.mappings} mappings are ready")
        if complete != args.connections or kept > allowed:
            return 1
        return 0
    finally:
        fp.stop_all(procs, work)


if __name__ == "__main__":
    sys.exit(main())
