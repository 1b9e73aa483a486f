#!/usr/bin/env python3
"""The agent against name servers that never answer: how long its first poll takes to
give up (the request limit, 22 s), and how long Ctrl+C takes to end it while a poll
waits for its lookup.

    build/debug/tests/fixtures/silent-name-servers /usr/bin/python3 \\
        bench/silent_lookup.py --client build/debug/src/client/mossgate-client --rounds 5

It must run under silent-name-servers (root), which gives it a resolv.conf naming a
loopback port that reads every query and answers none (30 s per attempt, 5 attempts),
so nothing here leaves the machine. The agent is given a device.json in a temporary
folder and the management endpoint https://silent-lookup.mossgate.test. First it
measures, once, the time from the agent's start until /status says "服务已启动 ·
正在重连" (the poll failed: its limit plus up to one report pause of 1.5 s). Then, for
--rounds agents, it sends SIGINT at a random moment 1-10 s after start (always inside
the first poll's lookup, which would take minutes) and measures until the process has
ended.
"""

import argparse
import json
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

RECONNECTING = "服务已启动 · 正在重连"


def start_agent(client, folder):
    with open(os.path.join(folder, "device.json"), "w") as f:
        json.dump({"id": "d" * 24, "token": "t" * 64}, f)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("https_proxy", "http_proxy")}
    agent = subprocess.Popen(
        [client, "run", "-data", folder, "-server", "https://silent-lookup.mossgate.test",
         "-listen", "127.0.0.1:0", "-frpc", "/nonexistent/frpc"],
        stderr=subprocess.PIPE, text=True, env=env)
    for line in agent.stderr:
        found = re.search(r"Client dashboard: http://(127\.0\.0\.1:\d+)", line)
        if found:
            return agent, found.group(1)
    sys.exit("the agent ended before its dashboard was up")


def state(address):
    with urllib.request.urlopen("http://%s/status" % address, timeout=5) as answer:
        return json.load(answer)["state"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if "MOSSGATE_SILENT_NAME_SERVER" not in os.environ:
        sys.exit("run this under silent-name-servers")

    with tempfile.TemporaryDirectory() as folder:
        started = time.monotonic()
        agent, address = start_agent(args.client, folder)
        while state(address) != RECONNECTING:
            if time.monotonic() - started > 120:
                sys.exit("no poll failure within 120 s")
            time.sleep(0.1)
        print("first poll given up, shown on /status after %.1f s" % (time.monotonic() - started))
        agent.send_signal(signal.SIGINT)
        agent.wait(timeout=30)

    ends = []
    for _ in range(args.rounds):
        with tempfile.TemporaryDirectory() as folder:
            agent, _ = start_agent(args.client, folder)
            time.sleep(random.uniform(1, 10))
            interrupted = time.monotonic()
            agent.send_signal(signal.SIGINT)
            agent.wait()  # a blocking wait: with a timeout Python polls in coarse steps
            ends.append((time.monotonic() - interrupted) * 1000)
    print("Ctrl+C during the lookup, agent ended after (ms): %s; median %.0f, max %.0f"
          % (", ".join("%.0f" % e for e in ends), statistics.median(ends), max(ends)))


if __name__ == "__main__":
    main()
