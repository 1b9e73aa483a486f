#!/usr/bin/env python3
"""Checks the development management server over real HTTPS.

    python3 tools/devserver/selftest.py

Starts devserver.py on a free port with a temporary state folder, trusts the CA it
prints and walks the device API: enrollment, the credentials rule, the long poll (a held
poll answered by a file change, 204 after the hold), reports and their views, the
traffic history and the disabled switch. Prints one line per failed check and ends with
"N passed, M failed"; exit status 0 only when nothing failed.
"""

import calendar
import http.client
import json
import queue
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
from pathlib import Path

DEVSERVER = Path(__file__).resolve().parent / "devserver.py"
HOLD = 2  # seconds a poll is held before 204; short to keep the run quick

CONFIG = {"alias": "lab", "mappings": [
    {"name": "web", "target": "127.0.0.1", "local_port": 8081, "remote_port": 18081},
    {"name": "site", "target": "127.0.0.1", "local_port": 8443, "remote_port": 18443,
     "kind": "web", "domain": "a.example"},
    {"name": "off", "target": "127.0.0.1", "local_port": 22, "remote_port": 12222, "enabled": False},
]}


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL: {what}", flush=True)
        return ok


class Devserver:
    """The server under test as a child process, with its output lines in a queue."""

    def __init__(self, folder):
        self.config = folder / "mappings.json"
        self.state = folder / "state"
        self.frps_config = folder / "frps.toml"
        self.write_config(CONFIG)
        self.proc = subprocess.Popen(
            [sys.executable, str(DEVSERVER), "--listen", "127.0.0.1:0", "--state", str(self.state),
             "--config", str(self.config), "--hold", str(HOLD),
             "--frps-config", str(self.frps_config)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self.port = int(self.expect(r"https://127\.0\.0\.1:(\d+)"))
            self.ca = self.expect(r"CA file (.+)")
            self.code = self.expect(r"enroll code (\d+)")
            self.tls = ssl.create_default_context(cafile=self.ca)  # also checks the IP SAN
        except BaseException:
            self.stop()
            raise

    def _read(self):
        for line in self.proc.stdout:
            print(line, end="", file=sys.stderr)  # shown by ctest when the test fails
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, pattern, timeout=30):
        """The next output line that matches (its first group, if any); earlier lines are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            if line is None:
                raise RuntimeError(f"devserver ended with status {self.proc.wait()}")
            found = re.fullmatch("devserver: " + pattern, line)
            if found:
                return found.group(found.re.groups and 1)

    def write_config(self, doc):
        self.config.write_text(json.dumps(doc))

    def request(self, method, path, body=None, device=None, headers=None):
        """Returns (status, decoded body or None)."""
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=30)
        h = dict(headers or {})
        if device:
            h.update({"X-Device-ID": device["id"], "Authorization": "Bearer " + device["token"]})
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        conn.request(method, "/api/device/" + path, body=data, headers=h)
        answer = conn.getresponse()
        raw = answer.read()
        conn.close()
        return answer.status, (json.loads(raw) if raw else None)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def check_enroll(t, srv):
    bad = {"alias": "lab", "code": "x" + srv.code, "name": "pc"}
    status, body = srv.request("POST", "enroll", bad)
    t.check(status == 400 and body["error"], f"wrong code: {status} {body}")

    status, device = srv.request("POST", "enroll", {"alias": " lab-1 ", "code": srv.code + "\n", "name": "pc"})
    t.check(status == 200 and re.fullmatch(r"[0-9a-f]{24}", device.get("id", ""))
            and len(device.get("token", "")) == 64, f"enroll: {status} {device}")
    status, body = srv.request("POST", "enroll", {"alias": "", "code": srv.code, "name": "pc"})
    t.check(status == 400, f"code used twice: {status} {body}")

    second_code = srv.expect(r"enroll code (\d+)")
    status, other = srv.request("POST", "enroll", {"alias": "", "code": second_code, "name": "pc2"})
    t.check(status == 200 and other["id"] != device["id"], f"next code: {status} {other}")
    return device, other


def check_credentials(t, srv, device, other):
    cases = [
        ("no credentials", None, {}),
        ("wrong token", {"id": device["id"], "token": other["token"]}, {}),
        ("unknown device", {"id": "0" * 24, "token": device["token"]}, {}),
        ("token without Bearer", None, {"X-Device-ID": device["id"], "Authorization": device["token"]}),
    ]
    for name, creds, headers in cases:
        for method, path in (("GET", "config?after=0"), ("POST", "report"), ("GET", "traffic-history")):
            # a broken body too: the credentials are judged first
            body = b"{not json" if method == "POST" else None
            status, body = srv.request(method, path, body, creds, headers)
            t.check(status == 401 and body["error"], f"{name} on {path}: {status} {body}")
    for creds in (None, device):
        status, _ = srv.request("GET", "nothing-here", device=creds)
        t.check(status == 404, f"unknown path: {status}")


def check_config(t, srv, device):
    status, snap = srv.request("GET", "config?after=0", device=device)
    t.check(status == 200 and snap["revision"] == 1, f"first poll: {status} {snap}")
    t.check(list(snap) == ["revision", "alias", "host", "port", "frp_token", "frp_ca", "mappings"],
            f"snapshot members {list(snap)}")
    t.check(snap["port"] == 7000 and snap["host"] and len(snap["frp_token"]) >= 32
            and snap["frp_ca"] == Path(srv.ca).read_text(), "endpoint, token and CA")
    t.check(snap["alias"] == "lab-1", f"alias given at enrollment: {snap['alias']}")
    web, site, off = snap["mappings"]
    t.check(list(web) == ["id", "device", "name", "target", "local_port", "remote_port",
                          "source", "enabled", "version"], f"mapping members {list(web)}")
    t.check(list(site)[-2:] == ["kind", "domain"], f"web mapping members {list(site)}")
    t.check(all(re.fullmatch(r"[0-9a-f]{24}", m["id"]) and m["device"] == device["id"]
                and m["version"] == 1 for m in snap["mappings"]), "ids, device and versions")
    t.check(web["enabled"] is True and off["enabled"] is False, "enabled default and false")

    # A poll after the current revision is held until the file changes.
    held = {}
    poller = threading.Thread(target=lambda: held.update(
        answer=srv.request("GET", "config?after=1", device=device)))
    poller.start()
    time.sleep(0.8)
    t.check(poller.is_alive(), "poll after the current revision is held")
    changed = json.loads(json.dumps(CONFIG))
    changed["mappings"][0]["local_port"] = 8082
    srv.write_config(changed)
    poller.join(timeout=10)
    status, snap2 = held.get("answer", (0, None))
    t.check(status == 200 and snap2["revision"] == 2, f"held poll answered by the change: {status}")
    if status == 200:
        versions = [m["version"] for m in snap2["mappings"]]
        t.check(versions == [2, 1, 1], f"only the changed mapping's version grows: {versions}")
        t.check([m["id"] for m in snap2["mappings"]] == [m["id"] for m in snap["mappings"]],
                "ids stay with the names")

    # A broken file keeps the last revision; the held poll then ends with 204.
    srv.config.write_text("{ not json")
    srv.expect(r"config .*keeping revision 2")
    status, body = srv.request("GET", "config?after=2", device=device)
    t.check(status == 204 and body is None, f"no newer revision: {status} {body}")

    status, body = srv.request("POST", "alias", {"alias": "renamed"}, device)
    t.check(status == 200 and body == {}, f"alias: {status} {body}")
    status, snap3 = srv.request("GET", "config?after=2", device=device)
    t.check(status == 200 and snap3["revision"] == 3 and snap3["alias"] == "renamed",
            f"alias change makes a revision: {status} {snap3 and snap3['alias']}")
    status, _ = srv.request("GET", "config?after=x", device=device)
    t.check(status == 400, f"after that is not a number: {status}")
    return snap3


def check_report(t, srv, device, snap):
    web, site, off = (m["id"] for m in snap["mappings"])
    report = {"revision": snap["revision"], "results": [
        {"id": web, "status": "ready"},
        {"id": off, "status": "disabled"},
    ]}
    first = {v["id"]: v for v in srv.request("POST", "report", report, device)[1]}
    status, views = srv.request("POST", "report", report, device)
    t.check(status == 200 and [v["id"] for v in views] == [web, site, off], f"report: {status}")
    rows = {v["id"]: v for v in views}
    t.check(list(rows[web])[9:] == ["status", "upload", "download", "connections"],
            f"view members {list(rows[web])}")
    expected = [(web, "ready"), (site, "pending"), (off, "disabled")]
    for mid, want in expected:
        t.check(rows[mid]["status"] == want, f"status of {mid}: {rows[mid]['status']} != {want}")
    t.check(rows[web]["download"] > first[web]["download"] and rows[web]["connections"] > 0,
            "a ready mapping's counters grow")
    t.check(rows[off]["download"] == 0 and rows[off]["connections"] == 0, "others stay at zero")
    cert = rows[site].get("certificate", {})
    t.check(cert.get("issuer") and all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", cert.get(k, ""))
                                       for k in ("not_before", "not_after")),
            f"web mapping certificate {cert}")
    t.check("certificate" not in rows[web], "plain mapping has no certificate")

    message = {"revision": snap["revision"], "results": [
        {"id": site, "status": "target_down", "message": "Windows 无法连接目标端口"}]}
    row = srv.request("POST", "report", message, device)[1][1]
    t.check((row["status"], row.get("message")) == ("target_down", "Windows 无法连接目标端口"),
            f"status and message pass through: {row}")

    # Revision 1 had an older version of "web" only: that row waits, "site" passes.
    stale = {"revision": 1, "results": [{"id": web, "status": "ready"}, {"id": site, "status": "ready"}]}
    rows = {v["id"]: v for v in srv.request("POST", "report", stale, device)[1]}
    t.check(rows[web]["status"] == "pending" and rows[site]["status"] == "ready",
            f"stale report: {rows[web]['status']}, {rows[site]['status']}")

    for body in (b"[1]", b"{not json", {"revision": -1, "results": []}, {"revision": 3, "results": [{}]}):
        status, _ = srv.request("POST", "report", body, device)
        t.check(status == 400, f"bad report {body}: {status}")
    # The counters are totals per mapping, so the last rows sum up all traffic so far.
    return {k: sum(v[k] for v in rows.values()) for k in ("upload", "download")}


def check_traffic(t, srv, device, other, total):
    for query, count in (("", 24), ("?range=", 24), ("?range=24h", 24), ("?range=7d", 7), ("?range=30d", 30)):
        status, summary = srv.request("GET", "traffic-history" + query, device=device)
        buckets = summary["buckets"] if status == 200 else []
        t.check(len(buckets) == count, f"{query or 'no range'}: {status}, {len(buckets)} buckets")
        if len(buckets) != count:
            continue
        t.check(list(summary) == ["today", "buckets", "sampled_at"]
                and list(buckets[0]) == ["at", "observed", "upload", "download"], "summary members")
        t.check(any(b["observed"] for b in buckets) and not buckets[0]["observed"],
                "only reported buckets are observed")
        sums = {k: sum(b[k] for b in buckets) for k in ("upload", "download")}
        t.check(sums == total and summary["today"] == total,
                f"buckets and today hold the reported traffic: {sums} {summary['today']} {total}")
        step = 3600 if count == 24 else 86400
        stamps = [calendar.timegm(time.strptime(b["at"], "%Y-%m-%dT%H:%M:%SZ")) for b in buckets]
        t.check(all(b - a == step for a, b in zip(stamps, stamps[1:])), "buckets are consecutive, oldest first")
        if count == 7:
            t.check(buckets[-1]["at"].endswith("T16:00:00Z"), "days start at midnight in Beijing")
    status, fresh = srv.request("GET", "traffic-history", device=other)
    t.check(status == 200 and fresh["sampled_at"] == "0001-01-01T00:00:00Z"
            and not any(b["observed"] for b in fresh["buckets"]), "a device that never reported")
    for bad in ("24H", "1d", "all"):
        status, body = srv.request("GET", "traffic-history?range=" + bad, device=device)
        t.check(status == 400 and body["error"], f"range {bad}: {status}")


def check_disabled_switch(t, srv, device):
    switch = srv.state / "disabled"
    switch.touch()
    for method, path in (("GET", "config?after=0"), ("POST", "alias"), ("GET", "traffic-history")):
        status, _ = srv.request(method, path, {} if method == "POST" else None, device)
        t.check(status == 401, f"disabled: {path} gave {status}")
    switch.unlink()
    status, _ = srv.request("GET", "config?after=0", device=device)
    t.check(status == 200, f"enabled again: {status}")


def check_frps_config(t, srv, snap):
    """The frps file matches the endpoint the Snapshot hands out, and keeps its token private."""
    t.check(srv.frps_config.stat().st_mode & 0o777 == 0o600, "frps.toml is not mode 0600")
    frps = tomllib.loads(srv.frps_config.read_text())
    t.check(frps["bindAddr"] == snap["host"] and frps["bindPort"] == snap["port"],
            f"frps listens elsewhere than the Snapshot says: {frps}")
    t.check(frps["auth"]["token"] == snap["frp_token"], "frps has another token than the Snapshot")
    tls = frps["transport"]["tls"]
    t.check(tls["force"] is True, "frps does not force TLS")
    t.check(Path(tls["certFile"]).is_file() and Path(tls["keyFile"]).is_file(),
            f"frps certificate files missing: {tls}")


def main():
    t = Checks()
    with tempfile.TemporaryDirectory() as folder:
        srv = None
        try:
            srv = Devserver(Path(folder))
            device, other = check_enroll(t, srv)
            check_credentials(t, srv, device, other)
            snap = check_config(t, srv, device)
            check_frps_config(t, srv, snap)
            total = check_report(t, srv, device, snap)
            check_traffic(t, srv, device, other, total)
            check_disabled_switch(t, srv, device)
        except Exception as e:  # a crash is a failure of its own, not a silent pass
            t.check(False, f"{type(e).__name__}: {e}")
        finally:
            if srv:
                srv.stop()
    print(f"{t.passed} passed, {t.failed} failed")
    return 0 if t.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
