#!/usr/bin/env python3
"""The running agent's resident memory and idle CPU with N ready mappings.

    cmake --preset release -DMOSSGATE_BUILD_BENCH=ON && cmake --build build/release -j2
    python3 bench/agent_footprint.py --mappings 100      # 10 minutes
    python3 bench/agent_footprint.py --mappings 1000

It builds nothing: it runs build/release/src/client/mossgate-client with the stand-in
frpc (build/release/tests/fixtures/frpc-standin) against the development server
(tools/devserver) serving N enabled mappings, whose targets are real loopback listeners
in one helper process that accepts and closes. The device is enrolled in a temporary
folder, the agent runs until every mapping shows "ready" on its dashboard, and then for
--minutes in all (counted from the agent's start). Every --interval seconds it samples
VmRSS of the agent process alone (not frpc, not the server), and it takes the agent's
CPU time (utime + stime of /proc/<pid>/stat, all threads) over the second half of the
run, when nothing but the agent's own loops runs: the report every 1.5 s (status query,
N probes, one report) and the held configuration poll. Nothing loads the dashboard.

With --windows build/windows (the Windows build with its test fixtures), the Windows
agent and the Windows stand-in run under Wine instead, inside a prefix made by
tools/wine-env.sh, and the memory sampled is Private_Dirty of the agent's process (pages
it alone has written), the nearest Wine has to Windows' private working set:

    bash -c 'source tools/wine-env.sh build/windows;
             python3 bench/agent_footprint.py --windows build/windows --mappings 1000;
             wine_env_stop'

Targets: resident memory under 12 MiB after 10 minutes and flat (the last minute's
average within 2% of the fifth minute's); idle CPU with 100 mappings under 0.5% of one
core. The remote ports (published by the stand-in on 127.0.0.1) come from below the
kernel's ephemeral range; the open-file limit is raised for the targets and the stand-in.
"""

import argparse
import json
import os
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PAGE = 4096
TICKS = os.sysconf("SC_CLK_TCK")


def say(text):
    print(f"agent_footprint: {text}", flush=True)


def fail(text):
    print(f"agent_footprint: {text}", file=sys.stderr, flush=True)
    sys.exit(1)


# --- the targets: one process, N listeners that accept and close ------------------------

def serve_targets(count):
    """Listens on `count` loopback ports, prints them as one JSON line, accepts and
    closes until its standard input closes."""
    sel = selectors.DefaultSelector()
    ports = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(64)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        ports.append(s.getsockname()[1])
    sel.register(sys.stdin, selectors.EVENT_READ, data="stdin")
    print(json.dumps(ports), flush=True)
    while True:
        for key, _ in sel.select():
            if key.data == "stdin":
                if not sys.stdin.readline():
                    return
                continue
            try:
                conn, _ = key.fileobj.accept()
                conn.close()
            except BlockingIOError:
                pass


# --- helpers -------------------------------------------------------------------------------

def raise_open_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
        soft = target
    if soft < wanted:
        fail(f"the open-file limit is {soft}, {wanted} are needed (raise the hard limit)")
    return soft


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def remote_ports(count):
    """`count` consecutive free ports below the ephemeral range, so no outgoing
    connection of the run takes one of them."""
    low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    for base in range(20000, low - count, 500):
        if all(port_is_free(p) for p in range(base, base + count)):
            return list(range(base, base + count))
    fail(f"no {count} consecutive free ports below {low}")


def read_fact(path, prefix, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in path.read_text(errors="replace").splitlines():
            if line.startswith(prefix):
                return line[len(prefix):].strip()
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    fail(f"no '{prefix}' from the development server:\n{path.read_text(errors='replace')}")


def windows_path(p):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


def private_dirty_kib(pid):
    """Pages only this process has written (heap, stacks, relocated or written pages of
    mapped files): under Wine the nearest to Windows' private working set."""
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Private_Dirty:"):
            return int(line.split()[1])
    raise RuntimeError("no Private_Dirty")


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def cpu_ticks(pid):
    # Fields after the command name, which is in parentheses and may hold spaces.
    rest = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])  # utime, stime


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def ready_rows(dashboard):
    try:
        with urllib.request.urlopen(f"{dashboard}/status", timeout=5) as answer:
            view = json.load(answer)
    except OSError:
        return -1
    return sum(1 for row in view.get("mappings") or [] if row.get("status") == "ready")


def stop(proc, sig=signal.SIGINT, grace=10):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_agent(n, build, work, procs, windows=None):
    """Starts the targets, the development server with N mappings on them and the
    enrolled release agent with the stand-in frpc, all in `work`, and waits until every
    mapping is ready. The processes go into `procs` (the caller stops them with
    stop_all). Gives the agent's process, its dashboard address and when it started
    (time.monotonic()). With `windows` (a Windows build folder), the Windows agent and
    stand-in run under Wine instead, in the Wine prefix of the environment, which is
    made to trust the development server's CA."""
    client = build / "src/client/mossgate-client"
    frpc = build / "tests/fixtures/frpc-standin"
    launch, path = [], str
    if windows:
        client = windows / "src/client/mossgate-client.exe"
        frpc = windows / "tests/fixtures/frpc-standin.exe"
        launch, path = ["wine64"], windows_path
    for exe in (client, frpc):
        if not os.access(exe, os.X_OK):
            fail(f"{exe} is missing: build the release tree first")

    # Targets and the stand-in each hold N listeners plus their connections; the children
    # inherit the limit.
    limit = raise_open_file_limit(max(4096, 4 * n + 256))
    procs["targets"] = subprocess.Popen(
        [sys.executable, str(Path(__file__).resolve()), "--serve-targets", str(n)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    targets = json.loads(procs["targets"].stdout.readline())
    remotes = remote_ports(n)
    mappings = [{"name": f"bench-{i:04d}", "target": "127.0.0.1", "local_port": targets[i],
                 "remote_port": remotes[i]} for i in range(n)]
    (work / "mappings.json").write_text(json.dumps({"alias": "bench-pc", "mappings": mappings}))

    server_log = work / "devserver.log"
    with open(server_log, "w") as log:
        procs["devserver"] = subprocess.Popen(
            [sys.executable, str(ROOT / "tools/devserver/devserver.py"), "--listen", "127.0.0.1:0",
             "--state", str(work / "server"), "--config", str(work / "mappings.json")],
            stdout=log, stderr=subprocess.STDOUT)
    code = read_fact(server_log, "devserver: enroll code ", procs["devserver"])
    ca = read_fact(server_log, "devserver: CA file ", procs["devserver"])
    server = "https://" + read_fact(server_log, "devserver: https://", procs["devserver"])
    env = dict(os.environ, SSL_CERT_FILE=ca)
    if windows:
        # Wine's TLS checks a certificate's name only against DNS names, not IP addresses.
        server = server.replace("https://127.0.0.1:", "https://localhost:")
        subprocess.run(["wine64", windows_path(windows / "tests/fixtures/trust-ca.exe"), windows_path(ca)],
                       env=env, check=True, capture_output=True)
    data = work / "data"
    data.mkdir(mode=0o700)
    enrolled = subprocess.run(
        launch + [path(client), "enroll", "-data", path(data), "-server", server, "-alias", "bench-pc"],
        input=code + "\n", text=True, env=env, capture_output=True)
    if enrolled.returncode != 0:
        fail(f"enroll failed (exit status {enrolled.returncode}):\n{enrolled.stdout}{enrolled.stderr}")

    port = free_port()
    dashboard = f"http://127.0.0.1:{port}"
    with open(work / "agent.log", "w") as log:
        procs["agent"] = subprocess.Popen(
            launch + [path(client), "run", "-data", path(data), "-server", server, "-frpc", path(frpc),
                      "-listen", f"127.0.0.1:{port}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    agent = procs["agent"]
    started = time.monotonic()
    say(f"{n} mappings, remote ports {remotes[0]}-{remotes[-1]}, open-file limit {limit}; "
        f"agent pid {agent.pid}, dashboard {dashboard}, server {server}")
    say(f"load average at the start: {' '.join(Path('/proc/loadavg').read_text().split()[:3])}")

    while ready_rows(dashboard) != n:
        if agent.poll() is not None:
            fail(f"the agent ended:\n{(work / 'agent.log').read_text(errors='replace')}")
        if time.monotonic() - started > 120:
            fail(f"not all {n} mappings became ready within 2 minutes (now {ready_rows(dashboard)})")
        time.sleep(0.5)
    say(f"all {n} mappings ready after {time.monotonic() - started:.1f} s")
    return agent, dashboard, started


def stop_all(procs, work):
    stop(procs.get("agent"))
    stop(procs.get("devserver"), signal.SIGTERM)
    if procs.get("targets"):
        procs["targets"].stdin.close()
        stop(procs["targets"], signal.SIGTERM, grace=5)
    shutil.rmtree(work, ignore_errors=True)


# --- the run -------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mappings", type=int, default=100)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--interval", type=float, default=10)
    parser.add_argument("--build", default=str(ROOT / "build/release"))
    parser.add_argument("--windows", help="a Windows build folder: run its agent under Wine "
                        "(inside a prefix from tools/wine-env.sh) and measure private memory")
    parser.add_argument("--serve-targets", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_targets is not None:
        return serve_targets(args.serve_targets)

    work = Path(tempfile.mkdtemp(prefix="agent-footprint-"))
    procs = {}
    try:
        windows = Path(args.windows) if args.windows else None
        agent, dashboard, started = start_agent(args.mappings, Path(args.build), work, procs, windows)
        n = args.mappings
        memory, label = (private_dirty_kib, "Private") if windows else (rss_kib, "VmRSS")

        total = args.minutes * 60
        half = total / 2
        samples = []  # (seconds since start, VmRSS KiB)
        cpu_start = None
        next_sample = started + args.interval
        while True:
            now = time.monotonic()
            if agent.poll() is not None:
                fail(f"the agent ended:\n{(work / 'agent.log').read_text(errors='replace')}")
            if cpu_start is None and now - started >= half:
                cpu_start = (now, cpu_ticks(agent.pid))
            if now >= next_sample:
                samples.append((now - started, memory(agent.pid)))
                if len(samples) % max(1, int(60 / args.interval)) == 0:
                    say(f"{samples[-1][0]:5.0f} s  {label} {samples[-1][1] / 1024:6.2f} MiB  "
                        f"threads {thread_count(agent.pid)}")
                next_sample += args.interval
                if samples[-1][0] >= total - 0.5:
                    break
            wake = next_sample if cpu_start is not None else min(next_sample, started + half)
            time.sleep(max(0.01, wake - time.monotonic()))
        cpu_end = (time.monotonic(), cpu_ticks(agent.pid))
        still_ready = ready_rows(dashboard)

        def window(first, last):
            values = [kib for at, kib in samples if first <= at < last + 0.5]
            return statistics.mean(values) / 1024 if values else float("nan")

        minute = 60
        fifth = window(4 * minute, 5 * minute) if total >= 5 * minute else float("nan")
        last = window(total - minute, total)
        drift = (last - fifth) / fifth * 100
        peak = max(kib for _, kib in samples) / 1024
        seconds = cpu_end[0] - cpu_start[0]
        cpu = (cpu_end[1] - cpu_start[1]) / TICKS / seconds * 100
        frpc_rss = ""
        try:
            children = [c for task in Path(f"/proc/{agent.pid}/task").iterdir()
                        for c in (task / "children").read_text().split()]
            frpc_rss = ", ".join(f"pid {c} {rss_kib(int(c)) / 1024:.1f} MiB" for c in children)
        except OSError:
            pass

        say(f"load average at the end: {' '.join(Path('/proc/loadavg').read_text().split()[:3])}")
        say(f"{still_ready} of {n} mappings ready at the end; the agent's children: {frpc_rss or 'none'}")
        print(f"agent_footprint: results for {n} mappings, {len(samples)} samples over {total / 60:.0f} min")
        if windows:
            print(f"  (under Wine; VmRSS at the end {rss_kib(agent.pid) / 1024:.2f} MiB; "
                  f"Private: pages only this process has written)")
        print(f"  {label:5} fifth minute average   {fifth:7.2f} MiB")
        print(f"  {label:5} last minute average    {last:7.2f} MiB   target < 12 MiB: "
              f"{'met' if last < 12 else 'MISSED'}")
        print(f"  {label:5} peak                   {peak:7.2f} MiB")
        print(f"  drift last / fifth minute    {drift:+7.2f} %     target within 2%: "
              f"{'met' if abs(drift) <= 2 else 'MISSED'}")
        print(f"  CPU over the last {seconds:.0f} s        {cpu:7.3f} % of one core   "
              f"(target < 0.5% with 100 mappings: {'met' if cpu < 0.5 else 'MISSED'})")
        if still_ready != n:
            fail("not every mapping was still ready at the end")
    finally:
        stop_all(procs, work)


if __name__ == "__main__":
    sys.exit(main())
