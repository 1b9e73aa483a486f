#!/usr/bin/env python3
"""Checks the development management server over real HTTPS.

    python3 tools/devserver/selftest.py

Starts devserver.py on a free port with a temporary state folder, trusts the CA it
prints and walks the device API: enrollment, the credentials rule, the long poll (a held
poll answered by a file change, 204 after the hold), reports and their views, the
traffic history, the disabled switch, and SSH maintenance (the grant and end-access
commands, the delegation poll with its header, approve, heartbeats and ends, a restart
that keeps the delegation). The time rules of SSH accesses are tried in-process with a
given clock. Prints one line per failed check and ends with "N passed, M failed"; exit
status 0 only when nothing failed.
"""

import base64
import calendar
import http.client
import json
import os
import queue
import re
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
from datetime import datetime
from pathlib import Path

DEVSERVER = Path(__file__).resolve().parent / "devserver.py"
sys.path.insert(0, str(DEVSERVER.parent))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import devserver  # noqa: E402  (the SSH time rules are tried in-process)

HOLD = 2  # seconds a poll is held before 204; short to keep the run quick
HEX24 = re.compile(r"[0-9a-f]{24}")
ED25519_PREFIX = struct.pack(">I", 11) + b"ssh-ed25519" + struct.pack(">I", 32)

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


def command(*args):
    """Runs a command of devserver.py (grant, end-access); returns the finished process."""
    return subprocess.run([sys.executable, str(DEVSERVER), *map(str, args)],
                          capture_output=True, text=True, timeout=30)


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
        self.seen = []  # every output line, to look for secrets at the end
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
            self.seen.append(line)
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, pattern, timeout=30):
        """The next output line that matches (its first group, if any); earlier lines are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                raise RuntimeError(f"no output line matched {pattern!r} within {timeout} s") from None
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
        for method, path in (("GET", "config?after=0"), ("POST", "report"), ("GET", "traffic-history"),
                             ("POST", "ssh-delegation/poll"), ("POST", f"ssh-access/{'a' * 24}/approve")):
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
    for method, path in (("GET", "config?after=0"), ("POST", "alias"), ("GET", "traffic-history"),
                         ("POST", "ssh-delegation/poll")):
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


# --- SSH maintenance ----------------------------------------------------------------

DELEGATION = "5e" * 32          # the device's delegation, the first one it presents
OTHER_DELEGATION = "a7" * 32    # a different, well-formed one
OTHER_DEVICE_DELEGATION = "0c" * 32


def key_line(comment=" operator@laptop", blob=None):
    """An ssh-ed25519 public key line with a fresh key (and the comment, if any)."""
    blob = blob or ED25519_PREFIX + os.urandom(32)
    return "ssh-ed25519 " + base64.b64encode(blob).decode() + comment


def new_fingerprint():
    return "SHA256:" + base64.b64encode(os.urandom(32)).decode().rstrip("=")


def epoch(text):
    return datetime.fromisoformat(text).timestamp()


def canonical_ed25519(text):
    found = re.fullmatch(r"ssh-ed25519 ([A-Za-z0-9+/]+=*)", text)
    if not found:
        return False
    blob = base64.b64decode(found.group(1))
    return (len(blob) == 51 and blob.startswith(ED25519_PREFIX)
            and base64.b64encode(blob).decode() == found.group(1))


def grant_problems(access, device_id, now):
    """The rules a device applies to a polled console grant; returns the broken ones."""
    access_id = access.get("id", "")
    try:
        ends = epoch(access.get("ends_at", ""))
    except ValueError:
        ends = 0
    rules = [
        ("approval", access.get("approval") == "console"),
        ("state", access.get("state") == "approved"),
        ("device", access.get("device") == device_id),
        ("id", bool(HEX24.fullmatch(access_id))),
        ("username", access.get("username") == "frpjit-" + access_id[:12]),
        ("ends_at after now", ends > now),
        ("ends_at within 60 s", ends <= now + 60),
        ("operator_key", canonical_ed25519(access.get("operator_key", ""))),
    ]
    return [name for name, ok in rules if not ok]


def reply_problems(reply, access_id, device_id):
    """The rules a device applies to the approve reply; returns the broken ones."""
    tunnel, access = reply.get("Tunnel", {}), reply.get("Access", {})
    mappings = tunnel.get("mappings", [])
    m = mappings[0] if len(mappings) == 1 else {}
    rules = [
        ("one mapping", len(mappings) == 1),
        ("host", tunnel.get("host") == "127.0.0.1"),
        ("port", tunnel.get("port") == 7000),
        ("mapping id", m.get("id") == access_id),
        ("mapping device", m.get("device") == device_id),
        ("enabled", m.get("enabled") is True),
        ("version", m.get("version") == 1),
        ("target", m.get("target") == "127.0.0.1"),
        ("local_port", m.get("local_port") == 2222),
        ("remote_port", m.get("remote_port") in range(7700, 8000)),
        ("Access state", access.get("state") == "starting"),
        ("Access id", access.get("id") == access_id),
        ("Access device", access.get("device") == device_id),
    ]
    return [name for name, ok in rules if not ok]


def check_rule_checkers(t):
    """Each rule of the two checkers above catches the mistake it is there for, so a
    clean result from them means something."""
    now, dev, aid = 1_800_000_000, "d" * 24, "0123456789abcdef01234567"
    grant = {"id": aid, "device": dev, "username": "frpjit-0123456789ab", "approval": "console",
             "state": "approved", "ends_at": devserver.rfc3339(now + 60),
             "operator_key": key_line("")}
    grant_cases = [
        ("approval", {"approval": "local"}),
        ("state", {"state": "starting"}),
        ("device", {"device": "e" * 24}),
        ("id", {"id": aid.upper(), "username": "frpjit-" + aid.upper()[:12]}),
        ("username", {"username": "frpjit-0123456789a"}),
        ("ends_at after now", {"ends_at": devserver.rfc3339(now)}),
        ("ends_at within 60 s", {"ends_at": devserver.rfc3339(now + 61)}),
        ("operator_key", {"operator_key": grant["operator_key"] + " op@laptop"}),
        ("operator_key", {"operator_key": grant["operator_key"].replace(" ", "  ")}),
    ]
    t.check(grant_problems(grant, dev, now) == [], "a good grant passes the grant rules")
    for rule, change in grant_cases:
        found = grant_problems(dict(grant, **change), dev, now)
        t.check(found == [rule], f"grant rule {rule}: {found}")

    mapping = {"id": aid, "device": dev, "target": "127.0.0.1", "local_port": 2222,
               "remote_port": 7999, "enabled": True, "version": 1}
    reply = {"Access": {"id": aid, "device": dev, "state": "starting"},
             "Tunnel": {"host": "127.0.0.1", "port": 7000, "mappings": [mapping]}}
    mapping_cases = [("mapping id", "id", "f" * 24), ("mapping device", "device", "e" * 24),
                     ("enabled", "enabled", False), ("version", "version", 2),
                     ("target", "target", "localhost"), ("local_port", "local_port", 22),
                     ("remote_port", "remote_port", 7699), ("remote_port", "remote_port", 8000)]
    t.check(reply_problems(reply, aid, dev) == [], "a good approve reply passes the reply rules")
    for rule, member, value in mapping_cases:
        bad = dict(reply, Tunnel=dict(reply["Tunnel"], mappings=[dict(mapping, **{member: value})]))
        t.check(reply_problems(bad, aid, dev) == [rule], f"reply rule {rule} ({member} {value!r})")
    for rule, part, member, value in [("Access state", "Access", "state", "ready"),
                                      ("Access id", "Access", "id", "f" * 24),
                                      ("Access device", "Access", "device", "e" * 24),
                                      ("host", "Tunnel", "host", "localhost"),
                                      ("port", "Tunnel", "port", 7001),
                                      ("one mapping", "Tunnel", "mappings", [mapping, mapping]),
                                      ("one mapping", "Tunnel", "mappings", [])]:
        bad = dict(reply, **{part: dict(reply[part], **{member: value})})
        found = reply_problems(bad, aid, dev)
        # without its one mapping, the mapping's own rules fail as well
        t.check(found[:1] == [rule] and (rule == "one mapping" or len(found) == 1),
                f"reply rule {rule}: {found}")


def grant_command(t, state, key_file, *options):
    """Runs grant; returns {"id", "username", "device", "minutes"} or None."""
    run = command("grant", "--state", state, "--key", key_file, *options)
    facts = dict(line.split(" ", 1) for line in run.stdout.splitlines() if line and ":" not in line)
    ok = (run.returncode == 0 and HEX24.fullmatch(facts.get("id", ""))
          and facts.get("username") == "frpjit-" + facts["id"][:12])
    t.check(ok, f"grant {options}: {run.returncode} {run.stdout!r} {run.stderr!r}")
    return facts if ok else None


def check_grant_command(t, srv, folder, device, other):
    """The grant and end-access commands: refusals, then the request file they leave."""
    keys = folder / "keys"
    keys.mkdir()
    good = key_line()
    rsa_blob = struct.pack(">I", 7) + b"ssh-rsa" + os.urandom(40)
    empty_state = folder / "empty-state"
    empty_state.mkdir()
    chosen = ["--device", device["id"]]
    cases = [
        # name, key file content (None: no file), state folder (None: the server's),
        # options, expected part of the message
        ("key of another type", "ssh-rsa " + base64.b64encode(rsa_blob).decode(), None, chosen,
         "ssh-ed25519"),
        ("ed25519 name on other key data", "ssh-ed25519 " + base64.b64encode(rsa_blob).decode(),
         None, chosen, "not an Ed25519 public key"),
        ("key data not base64", "ssh-ed25519 AAAA!!!!", None, chosen, "not base64"),
        ("options before the key", 'from="10.0.0.1" ' + good, None, chosen, "no options"),
        ("two keys", good + "\n" + key_line() + "\n", None, chosen, "exactly one public key"),
        ("private key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n"
                        "-----END OPENSSH PRIVATE KEY-----\n", None, chosen, "private key"),
        ("empty key file", "\n", None, chosen, "exactly one public key"),
        ("missing key file", None, None, chosen, "cannot read"),
        ("several devices, none chosen", good, None, [], "2 devices are enrolled"),
        ("device not enrolled", good, None, ["--device", "0" * 24], "is not enrolled"),
        ("no minutes", good, None, [*chosen, "--minutes", "0"], "--minutes must be"),
        ("more than a day", good, None, [*chosen, "--minutes", "1441"], "--minutes must be"),
        ("no device enrolled", good, empty_state, [], "no device is enrolled"),
    ]
    for n, (name, content, state, options, message) in enumerate(cases):
        key_file = keys / f"case{n}.pub"
        if content is not None:
            key_file.write_text(content)
        run = command("grant", "--state", state or srv.state, "--key", key_file, *options)
        t.check(run.returncode == 1 and message in run.stderr and run.stdout == "",
                f"grant refuses {name}: {run.returncode} {run.stdout!r} {run.stderr!r}")

    # The request file, in a state folder that no server takes it from.
    spare = folder / "spare-state"
    spare.mkdir()
    devices = json.loads((srv.state / "devices.json").read_text())
    devices["devices"] = [d for d in devices["devices"] if d["id"] == other["id"]]
    (spare / "devices.json").write_text(json.dumps(devices))
    key_file = keys / "operator.pub"
    key_file.write_text(good + "\n")
    facts = grant_command(t, spare, key_file, "--minutes", "7")
    if facts:
        t.check(facts["device"] == other["id"] and facts["minutes"] == "7",
                f"the only enrolled device is taken: {facts}")
        inbox = spare / "ssh-requests"
        request_file = inbox / f"grant-{facts['id']}.json"
        t.check([p.name for p in inbox.iterdir()] == [request_file.name],
                f"one request file, no temporary: {list(inbox.iterdir())}")
        t.check(request_file.stat().st_mode & 0o777 == 0o600, "the request file is mode 0600")
        request = json.loads(request_file.read_text())
        t.check(request["operator_key"] == good.rsplit(" ", 1)[0] and request["device"] == other["id"]
                and request["minutes"] == 7 and request["request_only"] is False,
                f"the request holds the key without its comment: {request}")
        run = command("end-access", "--state", spare, "--id", facts["id"])
        end_file = inbox / f"end-{facts['id']}.json"
        t.check(run.returncode == 0 and end_file.exists()
                and end_file.stat().st_mode & 0o777 == 0o600, f"end-access: {run.stderr!r}")
    for bad_id in ("ABCDEF0123456789abcdef01", "abc", "0" * 25):
        run = command("end-access", "--state", spare, "--id", bad_id)
        t.check(run.returncode == 1 and "24 lowercase" in run.stderr, f"end-access --id {bad_id}")
    return key_file, good.rsplit(" ", 1)[0]


def delegation(value):
    return {"X-FRP-SSH-Delegation": value}


def check_ssh_poll(t, srv, device, other, key_file, operator_key):
    """A grant made by the command, handed out once by the poll, to its device only."""
    grant = grant_command(t, srv.state, key_file, "--device", device["id"], "--minutes", "5")
    if not grant:
        return None
    srv.expect(rf"ssh grant {grant['id']} for {grant['username']} waiting for the device.*")

    cases = [
        # name, credentials, headers, status
        ("no credentials", None, delegation(DELEGATION), 401),
        ("no delegation header", device, {}, 403),
        ("upper-case digits", device, delegation(DELEGATION.upper()), 403),
        ("63 digits", device, delegation(DELEGATION[:63]), 403),
        ("65 digits", device, delegation(DELEGATION + "0"), 403),
        ("not hexadecimal", device, delegation("g" * 64), 403),
    ]
    for name, creds, headers, want in cases:
        status, body = srv.request("POST", "ssh-delegation/poll", {}, creds, headers)
        t.check(status == want and body and body.get("error"), f"poll with {name}: {status} {body}")

    before = time.time()
    status, access = srv.request("POST", "ssh-delegation/poll", {}, device, delegation(DELEGATION))
    after = time.time()
    if not t.check(status == 200, f"poll with the grant waiting: {status} {access}"):
        return None
    srv.expect(rf"ssh delegation of device {device['id']} remembered")
    srv.expect(rf"ssh grant {grant['id']} handed to the device.*")
    problems = grant_problems(access, device["id"], after)
    t.check(problems == [], f"the polled grant breaks the rules {problems}: {access}")
    t.check(access["id"] == grant["id"] and access["username"] == grant["username"]
            and access["operator_key"] == operator_key, "the polled grant is the one made")
    t.check(list(access) == ["id", "device", "device_name", "username", "requested_by", "approval",
                             "approved_by", "source", "state", "login_before", "ends_at",
                             "operator_key", "command"], f"grant members {list(access)}")
    ends = epoch(access["ends_at"])
    t.check(before + 49 <= ends <= after + 50, f"ends_at about 50 s after the poll: {ends - before:.1f}")
    t.check(access["device_name"] == "pc" and "@" in access["requested_by"] and access["source"],
            f"device name, requester and source: {access}")
    t.check(re.fullmatch(rf"ssh -p 7[789]\d\d {grant['username']}@127\.0\.0\.1", access["command"]),
            f"the operator's command: {access['command']}")

    after_cases = [
        ("another delegation", device, OTHER_DELEGATION, 403),
        ("the grant taken already", device, DELEGATION, 204),
        ("another device", other, OTHER_DEVICE_DELEGATION, 204),
    ]
    for name, creds, value, want in after_cases:
        status, body = srv.request("POST", "ssh-delegation/poll", {}, creds, delegation(value))
        t.check(status == want, f"poll with {name}: {status} {body}")
    kept = srv.state / "ssh-delegations.json"
    t.check(kept.stat().st_mode & 0o777 == 0o600
            and json.loads(kept.read_text())["devices"] == {device["id"]: DELEGATION,
                                                           other["id"]: OTHER_DEVICE_DELEGATION},
            "each device's first delegation is kept, mode 0600")
    return grant


def approve(srv, access_id, fingerprint, creds, headers):
    return srv.request("POST", f"ssh-access/{access_id}/approve", {"fingerprint": fingerprint},
                       creds, headers)


def check_ssh_approve(t, srv, device, other, grant, snap, headers):
    """Refusals of the approve call, then the approve reply and its rules."""
    aid, fingerprint = grant["id"], new_fingerprint()
    cases = [
        # name, path id, body, credentials, headers, status
        ("no credentials", aid, {"fingerprint": fingerprint}, None, headers, 401),
        ("an unknown id", "b" * 24, {"fingerprint": fingerprint}, device, headers, 404),
        ("an id that is no id", "XYZ", {"fingerprint": fingerprint}, device, headers, 404),
        ("another device", aid, {"fingerprint": fingerprint}, other,
         delegation(OTHER_DEVICE_DELEGATION), 404),
        ("no fingerprint", aid, {}, device, headers, 400),
        ("a number as fingerprint", aid, {"fingerprint": 5}, device, headers, 400),
        ("an MD5 fingerprint", aid, {"fingerprint": "MD5:" + ":".join(["ab"] * 16)}, device, headers, 400),
        ("a padded fingerprint", aid, {"fingerprint": fingerprint + "="}, device, headers, 400),
    ]
    if headers:  # a console grant needs the device's delegation
        cases += [("no delegation header", aid, {"fingerprint": fingerprint}, device, {}, 403),
                  ("another delegation", aid, {"fingerprint": fingerprint}, device,
                   delegation(OTHER_DELEGATION), 403)]
    for name, path_id, body, creds, h, want in cases:
        status, answer = srv.request("POST", f"ssh-access/{path_id}/approve", body, creds, h)
        t.check(status == want and answer and answer.get("error"),
                f"approve with {name}: {status} {answer}")

    before = time.time()
    status, reply = approve(srv, aid, fingerprint, device, headers)
    if not t.check(status == 200, f"approve: {status} {reply}"):
        return None
    problems = reply_problems(reply, aid, device["id"])
    t.check(problems == [], f"the approve reply breaks the rules {problems}: {reply}")
    access, tunnel = reply["Access"], reply["Tunnel"]
    port = tunnel["mappings"][0]["remote_port"]
    srv.expect(rf"ssh access {aid} approved, host key {re.escape(fingerprint)}: "
               rf"ssh -p {port} {grant['username']}@127\.0\.0\.1")
    t.check(list(reply) == ["Access", "Tunnel"] and tunnel["revision"] == 1
            and tunnel["frp_token"] == snap["frp_token"]
            and tunnel["frp_ca"] == Path(srv.ca).read_text(), "the tunnel's endpoint, token and CA")
    t.check(port == 7700 + int(aid, 16) % 300, f"the remote port comes from the id: {port}")
    t.check(list(tunnel) == ["revision", "alias", "host", "port", "frp_token", "frp_ca", "mappings"]
            and list(tunnel["mappings"][0]) == ["id", "device", "name", "target", "local_port",
                                                "remote_port", "source", "enabled", "version"]
            and list(access)[-3:] == ["operator_key", "target_fingerprint", "command"],
            f"members of the reply: {list(tunnel)}, {list(tunnel['mappings'][0])}, {list(access)}")
    t.check(tunnel["mappings"][0]["name"] == "ssh-maintenance"
            and tunnel["mappings"][0]["source"] == "ssh", f"the mapping {tunnel['mappings'][0]}")
    t.check(abs(epoch(access["ends_at"]) - (before + int(grant["minutes"]) * 60)) <= 5,
            f"ends_at the grant's minutes after approval: {access['ends_at']}")
    t.check(access["target_fingerprint"] == fingerprint and access["username"] == grant["username"]
            and access["command"] == f"ssh -p {port} {grant['username']}@127.0.0.1",
            f"the approved access: {access}")
    status, answer = approve(srv, aid, new_fingerprint(), device, headers)
    t.check(status == 409 and answer["error"], f"a second approve: {status} {answer}")
    return access


def heartbeat(srv, access_id, ready, creds, headers):
    return srv.request("POST", f"ssh-access/{access_id}/heartbeat", {"ready": ready}, creds, headers)


def check_ssh_heartbeats(t, srv, device, aid, headers):
    """starting until a ready heartbeat, then ready; bad bodies refused."""
    for body in ({}, {"ready": "yes"}, {"ready": 1}):
        status, answer = srv.request("POST", f"ssh-access/{aid}/heartbeat", body, device, headers)
        t.check(status == 400, f"heartbeat {body}: {status} {answer}")
    if headers:
        status, _ = heartbeat(srv, aid, True, device, {})
        t.check(status == 403, f"heartbeat of a console grant without delegation: {status}")
    for ready, want in ((False, "starting"), (False, "starting"), (True, "ready"), (False, "ready")):
        status, access = heartbeat(srv, aid, ready, device, headers)
        t.check(status == 200 and access["state"] == want and access["id"] == aid,
                f"heartbeat ready={ready}: {status} {access}")
    srv.expect(rf"ssh access {aid} ready")


def check_ssh_ended(t, srv, device, aid, headers):
    """After the end: heartbeats answer ended (which closes the device's tunnel), and
    the access is not approved again."""
    status, access = heartbeat(srv, aid, True, device, headers)
    t.check(status == 200 and access["state"] == "ended", f"heartbeat after the end: {status} {access}")
    status, answer = approve(srv, aid, new_fingerprint(), device, headers)
    t.check(status == 409, f"approve after the end: {status} {answer}")


def check_ssh(t, srv, folder, device, other, snap):
    key_file, operator_key = check_grant_command(t, srv, folder, device, other)

    grant = check_ssh_poll(t, srv, device, other, key_file, operator_key)
    if grant:
        headers = delegation(DELEGATION)
        status, _ = srv.request("POST", f"ssh-access/{grant['id']}/heartbeat", {"ready": True},
                                device, headers)
        t.check(status == 409, f"heartbeat before approve: {status}")
        if check_ssh_approve(t, srv, device, other, grant, snap, headers):
            check_ssh_heartbeats(t, srv, device, grant["id"], headers)
            for attempt in range(2):  # the device may post the end twice
                status, body = srv.request("POST", f"ssh-access/{grant['id']}/end", {}, device, headers)
                t.check(status == 200 and body == {}, f"end {attempt + 1}: {status} {body}")
            srv.expect(rf"ssh access {grant['id']} ended: ended by the device")
            check_ssh_ended(t, srv, device, grant["id"], headers)

    # A request approved on the device itself: no poll hands it out, no delegation needed.
    request = grant_command(t, srv.state, key_file, "--device", device["id"], "--request-only")
    if request:
        srv.expect(rf"ssh request {request['id']} for {request['username']} waiting for approval "
                   rf"on the device: mossgate-client ssh-maintenance -request {request['id']}")
        status, _ = srv.request("POST", "ssh-delegation/poll", {}, device, delegation(DELEGATION))
        t.check(status == 204, f"a request is not handed out by the poll: {status}")
        if check_ssh_approve(t, srv, device, other, request, snap, {}):
            check_ssh_heartbeats(t, srv, device, request["id"], {})
            run = command("end-access", "--state", srv.state, "--id", request["id"])
            t.check(run.returncode == 0, f"end-access: {run.stderr}")
            srv.expect(rf"ssh access {request['id']} ended: ended with end-access")
            check_ssh_ended(t, srv, device, request["id"], {})
    unknown = "c" * 24
    command("end-access", "--state", srv.state, "--id", unknown)
    srv.expect(rf"end-access {unknown}: no such ssh access")

    for name, creds, headers, want in [("no credentials", None, delegation(DELEGATION), 401),
                                       ("no delegation", device, {}, 403),
                                       ("the delegation", device, delegation(DELEGATION), 200)]:
        status, body = srv.request("POST", "ssh-delegation/end", {}, creds, headers)
        t.check(status == want and (want != 200 or body == {}), f"delegation end with {name}: {status}")
    srv.expect(rf"ssh approval service of device {device['id']} stopped")


def check_ssh_restart(t, folder, device, key_file):
    """A restarted server still knows the device's delegation and takes a grant made
    while it was down."""
    grant = grant_command(t, folder / "state", key_file, "--device", device["id"])
    srv = Devserver(folder)
    try:
        if grant:
            srv.expect(rf"ssh grant {grant['id']} for .* waiting for the device.*")
        status, _ = srv.request("POST", "ssh-delegation/poll", {}, device, delegation(OTHER_DELEGATION))
        t.check(status == 403, f"another delegation after a restart: {status}")
        status, access = srv.request("POST", "ssh-delegation/poll", {}, device, delegation(DELEGATION))
        t.check(status == 200 and grant and access["id"] == grant["id"],
                f"the first delegation after a restart: {status}")
    finally:
        srv.stop()


class OneDevice:
    ID = "d" * 24

    def get(self, device_id):
        return {"id": self.ID, "name": "pc", "alias": ""} if device_id == self.ID else None


def check_ssh_clock(t, folder):
    """The time rules of accesses, in-process with a given clock (offsets in seconds from
    the moment the grant arrives; each grant lasts one minute)."""
    cases = [
        # name, request only, steps: (operation, at, status, state afterwards)
        ("taken just before its minutes run out", False, [("poll", 59, 200, "approved")]),
        ("not taken in its minutes", False, [("poll", 60, 204, "ended"), ("approve", 61, 409, "ended")]),
        ("approved a second before the poll's ends_at", False,
         [("poll", 0, 200, "approved"), ("approve", 49, 200, "starting")]),
        ("approved at the poll's ends_at", False,
         [("poll", 0, 200, "approved"), ("approve", 50, 409, "ended")]),
        ("lasts its minutes after approval", False,
         [("poll", 0, 200, "approved"), ("approve", 10, 200, "starting"),
          ("heartbeat", 69, 200, "starting"), ("heartbeat", 70, 200, "ended")]),
        ("ended by the clock without heartbeats", False,
         [("poll", 0, 200, "approved"), ("approve", 0, 200, "starting"), ("tick", 59, None, "starting"),
          ("tick", 60, None, "ended")]),
        ("a request approved just in time", True,
         [("poll", 0, 204, "requested"), ("approve", 59, 200, "starting")]),
        ("a request not approved in time", True, [("approve", 60, 409, "ended")]),
    ]
    start = 1_800_000_000
    for n, (name, request_only, steps) in enumerate(cases):
        state = folder / f"clock-{n}"
        state.mkdir()
        logged = []
        devserver.say = logged.append
        accesses = devserver.SshAccesses(state, OneDevice(), lambda: ("t" * 48, "CA"))
        aid = f"{n:024x}"
        accesses.add_grant(aid, {"id": aid, "device": OneDevice.ID, "operator_key": key_line(""),
                                 "minutes": 1, "request_only": request_only,
                                 "requested_by": "dev@host"}, start)
        device, headers = {"id": OneDevice.ID}, [DELEGATION]
        for op, at, want, want_state in steps:
            now = start + at
            try:
                if op == "poll":
                    status, _ = accesses.poll(device, headers, now)
                elif op == "approve":
                    status, _ = accesses.approve(device, aid, {"fingerprint": new_fingerprint()},
                                                 headers, now)
                elif op == "heartbeat":
                    status, _ = accesses.heartbeat(device, aid, {"ready": False}, headers, now)
                else:
                    accesses.tick(now)
                    status = None
            except devserver.ApiError as e:
                status = e.status
            got = accesses.accesses[aid]["state"]
            t.check((status, got) == (want, want_state),
                    f"{name}: {op} at +{at}s gave {status}, {got}; expected {want}, {want_state}")
        ended = [line for line in logged if line.startswith(f"ssh access {aid} ended: ")]
        t.check(len(ended) == (steps[-1][3] == "ended"), f"{name}: end lines {ended}")
    devserver.say = lambda text: None


def check_ssh_ports(t, folder):
    """Remote ports come from the id; a port a live access holds goes to the next one."""
    logged = []
    devserver.say = logged.append
    state = folder / "ports"
    state.mkdir()
    accesses = devserver.SshAccesses(state, OneDevice(), lambda: ("t" * 48, "CA"))
    cases = [
        # access id, ends the access before the next one arrives, remote port
        ("0" * 24, False, 7700),
        (f"{300:024x}", True, 7701),      # 300 % 300 == 0 as well: 7700 is taken
        (f"{600:024x}", False, 7701),     # 7701 is free again
        (f"{299:024x}", False, 7999),
        (f"{599:024x}", False, 7702),     # 7999, then 7700 and 7701 are taken
    ]
    for n, (aid, end, want) in enumerate(cases):
        accesses.add_grant(aid, {"id": aid, "device": OneDevice.ID, "operator_key": key_line(""),
                                 "minutes": 5, "request_only": True, "requested_by": "dev@host"}, 0)
        port = accesses.accesses[aid]["remote_port"]
        t.check(port == want, f"access {n + 1}: remote port {port}, expected {want}")
        if end:
            accesses.end_by_request(aid, 1)
    devserver.say = lambda text: None


def check_ssh_request_files(t, folder):
    """Request files the server refuses (each named in a line) and removes."""
    aid = "e" * 24
    good = {"id": aid, "device": OneDevice.ID, "operator_key": key_line(""), "minutes": 5,
            "request_only": False, "requested_by": "dev@host"}
    cases = [
        ("not an object", [1], "not a JSON object"),
        ("another id inside", dict(good, id="f" * 24), "differs from its file name"),
        ("a device not enrolled", dict(good, device="0" * 24), "is not enrolled"),
        ("a key with its comment", dict(good, operator_key=good["operator_key"] + " a@b"),
         "not in the form"),
        ("minutes as a boolean", dict(good, minutes=True), "minutes must be"),
        ("a member missing", {k: v for k, v in good.items() if k != "requested_by"}, "requested_by"),
    ]
    for n, (name, doc, message) in enumerate(cases):
        state = folder / f"files-{n}"
        (state / "ssh-requests").mkdir(parents=True)
        request = state / "ssh-requests" / f"grant-{aid}.json"
        request.write_text(json.dumps(doc))
        logged = []
        devserver.say = logged.append
        accesses = devserver.SshAccesses(state, OneDevice(), lambda: ("t" * 48, "CA"))
        accesses.tick(1_800_000_000)
        t.check(len(logged) == 1 and logged[0].startswith(f"ssh request grant-{aid}.json refused: ")
                and message in logged[0] and not request.exists() and not accesses.accesses,
                f"request file with {name}: {logged}")
    devserver.say = lambda text: None


def check_no_secrets(t, srv, device, other, snap):
    """Tokens and delegations never appear in the server's output."""
    output = "".join(srv.seen)
    for name, secret in (("device token", device["token"]), ("device token", other["token"]),
                         ("frp token", snap["frp_token"]), ("delegation", DELEGATION),
                         ("delegation", OTHER_DEVICE_DELEGATION)):
        t.check(secret not in output, f"the {name} is in the server's output")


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
            check_rule_checkers(t)
            check_ssh(t, srv, Path(folder), device, other, snap)
            srv.stop()
            check_no_secrets(t, srv, device, other, snap)
            check_ssh_restart(t, Path(folder), device, Path(folder) / "keys" / "operator.pub")
            check_ssh_clock(t, Path(folder))
            check_ssh_request_files(t, Path(folder))
            check_ssh_ports(t, Path(folder))
        except Exception as e:  # a crash is a failure of its own, not a silent pass
            t.check(False, f"{type(e).__name__}: {e}")
        finally:
            if srv:
                srv.stop()
    print(f"{t.passed} passed, {t.failed} failed")
    return 0 if t.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
