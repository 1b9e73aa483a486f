#!/usr/bin/env python3
"""Soak: the running agent with N ready mappings for a long time, failing if its
resident memory, descriptors, threads or CPU grow steadily.

    cmake --preset release -DMOSSGATE_BUILD_BENCH=ON && cmake --build build/release -j2
    python3 bench/soak.py --mappings 1000 --minutes 10
    python3 bench/soak.py --mappings 1000 --minutes 720      # overnight

It sets up the agent as agent_footprint.py does (release agent, stand-in frpc, the
development server, N real loopback targets, enrolled in a temporary folder) and, once
every mapping is ready, samples every --interval seconds: VmRSS, open descriptors
(/proc/<pid>/fd), threads (/proc/<pid>/task) and the CPU the agent used since the last
sample. The first --settle minutes are left out of the verdict. The rest is cut into
four quarters; a measure grows steadily when each quarter's average is above the one
before and the last exceeds the first by more than its tolerance (memory 1%, one
descriptor, one thread, CPU 25% and 0.2 points of a core). Any such growth, an agent
that ends, or a mapping no longer ready fails the run (exit 1).
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import agent_footprint as fp

TOLERANCE = {
    "VmRSS MiB": lambda first: first * 0.01,
    "descriptors": lambda first: 1,
    "threads": lambda first: 1,
    "CPU % of a core": lambda first: max(first * 0.25, 0.2),
}


def sample(pid, last_ticks, last_time):
    now, ticks = time.monotonic(), fp.cpu_ticks(pid)
    cpu = (ticks - last_ticks) / fp.TICKS / (now - last_time) * 100
    return {
        "VmRSS MiB": fp.rss_kib(pid) / 1024,
        "descriptors": len(os.listdir(f"/proc/{pid}/fd")),
        "threads": fp.thread_count(pid),
        "CPU % of a core": cpu,
    }, ticks, now


def steady_growth(samples):
    """The measures whose quarter averages rise every time, past their tolerance."""
    grown = {}
    quarter = len(samples) // 4
    if quarter == 0:
        return grown
    for measure, tolerance in TOLERANCE.items():
        means = [statistics.mean(s[measure] for s in samples[i * quarter:(i + 1) * quarter]) for i in range(4)]
        rising = all(b > a for a, b in zip(means, means[1:]))
        if rising and means[-1] - means[0] > tolerance(means[0]):
            grown[measure] = means
    return grown


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mappings", type=int, default=1000)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--interval", type=float, default=10)
    parser.add_argument("--settle", type=float, default=2, help="minutes left out of the verdict")
    parser.add_argument("--build", default=str(fp.ROOT / "build/release"))
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="agent-soak-"))
    procs = {}
    try:
        agent, dashboard, started = fp.start_agent(args.mappings, Path(args.build), work, procs)
        ticks, last = fp.cpu_ticks(agent.pid), time.monotonic()
        samples = []  # after the settling time
        end = started + args.minutes * 60
        print("   time  VmRSS MiB  descriptors  threads  CPU % of a core", flush=True)
        while time.monotonic() + args.interval <= end + 0.5:
            time.sleep(args.interval)
            if agent.poll() is not None:
                fp.fail(f"the agent ended:\n{(work / 'agent.log').read_text(errors='replace')}")
            values, ticks, last = sample(agent.pid, ticks, last)
            at = last - started
            print(f"{at:6.0f} s {values['VmRSS MiB']:10.2f} {values['descriptors']:12d} "
                  f"{values['threads']:8d} {values['CPU % of a core']:16.3f}", flush=True)
            if at >= args.settle * 60:
                samples.append(values)
        ready = fp.ready_rows(dashboard)

        print(f"soak: {args.mappings} mappings, {args.minutes:g} min, {len(samples)} samples after "
              f"{args.settle:g} min of settling")
        for measure in TOLERANCE:
            values = [s[measure] for s in samples]
            print(f"  {measure:16s} min {min(values):9.3f}  mean {statistics.mean(values):9.3f}  "
                  f"max {max(values):9.3f}")
        grown = steady_growth(samples)
        for measure, means in grown.items():
            print(f"  GROWS: {measure}, quarter averages " + ", ".join(f"{m:.3f}" for m in means))
        print(f"  {ready} of {args.mappings} mappings ready at the end")
        if grown or ready != args.mappings:
            return 1
        print("  no steady growth")
        return 0
    finally:
        fp.stop_all(procs, work)


if __name__ == "__main__":
    sys.exit(main())
