#!/usr/bin/env python3
"""Development management server for Mossgate Client.

    python3 tools/devserver/devserver.py --listen 127.0.0.1:8443 \
        --state .demo/server --config .demo/mappings.json
    python3 tools/devserver/devserver.py grant --state .demo/server --key ~/.ssh/id_ed25519.pub
    python3 tools/devserver/devserver.py end-access --state .demo/server --id ACCESS-ID

Serves the device API under /api/device/ over HTTPS with a throwaway CA made at the
first start (trust it with SSL_CERT_FILE=<state>/ca.pem). It prints its facts on
standard output, one per line, each starting with "devserver: ": the address, the CA
file and the one-time enroll code. The mappings come from the JSON file given with
--config, which is watched: every change makes a new revision that answers the agent's
pending long poll. A file named "disabled" in the state folder makes every request of
an enrolled device fail with 401 for as long as it exists. See README.md beside this
file for the file format.

It also serves SSH maintenance: the grant command leaves a request in the state folder,
the running server hands it to the device's SSH approval service (or keeps it for the
device's own `ssh-maintenance -request`), and then answers the approve call with a
one-mapping tunnel configuration, the heartbeats and the end calls.

Standard library only, plus the openssl command for the certificates.
"""

import argparse
import base64
import binascii
import getpass
import hashlib
import hmac
import json
import os
import random
import re
import secrets
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

API_PREFIX = "/api/device/"
TUNNEL_HOST = "127.0.0.1"  # a local frps (see --frps-config); the stand-in frpc never contacts it
TUNNEL_PORT = 7000
MAX_BODY = 1 << 20
WATCH_INTERVAL = 0.5
BEIJING_OFFSET = 8 * 3600  # traffic days start at midnight in Beijing (UTC+8, no DST)
HISTORY_RANGES = {"": (24, 3600), "24h": (24, 3600), "7d": (7, 86400), "30d": (30, 86400)}
ZERO_TIME = "0001-01-01T00:00:00Z"
CERT_ISSUER = "Mossgate Dev CA"

SSH_INBOX = "ssh-requests"          # the grant and end-access commands leave their files here
SSH_DELEGATIONS = "ssh-delegations.json"
DELEGATION_HEADER = "X-FRP-SSH-Delegation"
GRANT_WINDOW = 50                   # seconds a polled grant waits for its approve call
SSH_LOCAL_PORT = 2222               # the device's maintenance SSH endpoint
SSH_PORT_FIRST, SSH_PORT_COUNT = 7700, 300
MAX_GRANT_MINUTES = 24 * 60
HEX24 = re.compile(r"[0-9a-f]{24}")
HEX64 = re.compile(r"[0-9a-f]{64}")
INBOX_FILE = re.compile(r"(grant|end)-([0-9a-f]{24})\.json")


def say(text):
    """One fact or event on standard output; flushed so a reading script sees it at once."""
    print(f"devserver: {text}", flush=True)


def rfc3339(epoch):
    return datetime.fromtimestamp(int(epoch), timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def encode_json(value):
    """Compact UTF-8 JSON with the HTML-sensitive characters escaped like the agent does."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return text.encode("utf-8")


def write_private(path, data):
    """Replaces `path` with `data` (mode 0600) without ever leaving a partial file."""
    tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


# --- certificates -------------------------------------------------------------------

def make_certificates(state):
    """A CA and a server certificate for localhost/127.0.0.1, made once and then reused,
    so an agent that trusts the CA keeps working across restarts."""
    ca, ca_key = state / "ca.pem", state / "ca.key"
    cert, key = state / "server.pem", state / "server.key"
    if all(p.exists() for p in (ca, ca_key, cert, key)):
        return ca, cert, key
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ext = state / "server.ext"
    ext.write_text("basicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=serverAuth\n"
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    csr = state / "server.csr"
    steps = [
        ["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "3650",
         "-subj", f"/CN={CERT_ISSUER}",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=localhost"],
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
         "-set_serial", "0x" + secrets.token_hex(16), "-days", "825",
         "-extfile", ext, "-out", cert],
    ]
    try:
        for step in steps:
            subprocess.run([str(a) for a in step], check=True, capture_output=True)
    except FileNotFoundError:
        sys.exit("devserver: the openssl command is needed to make the certificates")
    except subprocess.CalledProcessError as e:
        sys.exit(f"devserver: openssl failed: {e.stderr.decode(errors='replace').strip()}")
    finally:
        csr.unlink(missing_ok=True)
        ext.unlink(missing_ok=True)
    for private in (ca_key, key):
        os.chmod(private, 0o600)
    return ca, cert, key


def toml_string(text):
    """A TOML basic string: JSON's escapes are all valid there."""
    return json.dumps(text)


def write_frps_config(path, frp_token, cert, key):
    """An frps configuration for the tunnel endpoint this server hands out: 127.0.0.1:7000,
    TLS forced with this server's certificate (which has an IP entry for 127.0.0.1 and is
    signed by the CA that the Snapshot carries), and this run's frp token."""
    lines = [
        f'bindAddr = {toml_string(TUNNEL_HOST)}',
        f"bindPort = {TUNNEL_PORT}",
        'auth.method = "token"',
        f"auth.token = {toml_string(frp_token)}",
        "transport.tls.force = true",
        f"transport.tls.certFile = {toml_string(str(cert.resolve()))}",
        f"transport.tls.keyFile = {toml_string(str(key.resolve()))}",
    ]
    write_private(path, ("\n".join(lines) + "\n").encode())


# --- devices ------------------------------------------------------------------------

class Devices:
    """Enrolled devices, kept in <state>/devices.json so they survive a restart, and the
    current one-time enroll code (a fresh one is printed after each use)."""

    def __init__(self, state):
        self.path = state / "devices.json"
        self.lock = threading.Lock()
        self.devices = {}
        if self.path.exists():
            for d in json.loads(self.path.read_text())["devices"]:
                self.devices[d["id"]] = d
        self.code = self._new_code()

    @staticmethod
    def _new_code():
        return f"{secrets.randbelow(10 ** 8):08d}"

    def _save(self):
        doc = {"devices": list(self.devices.values())}
        write_private(self.path, json.dumps(doc, ensure_ascii=False, indent=2).encode())

    def enroll(self, code, name, alias):
        """Returns the new device, or None when the code is not the current one."""
        with self.lock:
            if not hmac.compare_digest(code.strip().encode(), self.code.encode()):
                return None
            self.code = self._new_code()
            device = {"id": secrets.token_hex(12), "token": secrets.token_hex(32),
                      "name": name, "alias": alias.strip(), "enrolled_at": rfc3339(time.time())}
            self.devices[device["id"]] = device
            self._save()
            return device

    def authenticate(self, device_id, authorization):
        with self.lock:
            device = self.devices.get(device_id or "")
            if device is None or not authorization:
                return None
            expected = "Bearer " + device["token"]
            return device if hmac.compare_digest(authorization.encode(), expected.encode()) else None

    def get(self, device_id):
        with self.lock:
            device = self.devices.get(device_id)
            return dict(device) if device else None

    def set_alias(self, device_id, alias):
        with self.lock:
            self.devices[device_id]["alias"] = alias
            self._save()


# --- the watched configuration ------------------------------------------------------

def mapping_id(name):
    """Stable per name, so editing a mapping keeps its identity on the agent's side."""
    return hashlib.sha256(("mossgate-devserver/mapping/" + name).encode()).hexdigest()[:24]


def parse_config(text):
    """Reads the mappings file; raises ValueError with a readable reason.

    Ports and targets are deliberately not range-checked: handing the agent a mapping it
    refuses is a useful thing to try from here."""
    doc = json.loads(text)
    if not isinstance(doc, dict):
        raise ValueError("the file must hold a JSON object")
    alias = doc.get("alias", "")
    entries = doc.get("mappings", [])
    if not isinstance(alias, str) or not isinstance(entries, list):
        raise ValueError('"alias" must be a text and "mappings" a list')
    fields = {"name": str, "target": str, "local_port": int, "remote_port": int,
              "enabled": bool, "kind": str, "domain": str, "source": str,
              "force_status": str, "message": str}
    defaults = {"enabled": True, "kind": "", "domain": "", "source": "devserver",
                "force_status": "", "message": ""}
    mappings, names = [], set()
    for n, entry in enumerate(entries, 1):
        if not isinstance(entry, dict):
            raise ValueError(f"mapping {n} is not an object")
        m = dict(defaults)
        for member, kind in fields.items():
            if member not in entry:
                if member not in defaults:
                    raise ValueError(f'mapping {n} lacks "{member}"')
                continue
            value = entry[member]
            # bool is an int in Python: keep true/false out of the port fields
            if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
                raise ValueError(f'mapping {n}: "{member}" must be a {kind.__name__}')
            m[member] = value
        if not m["name"] or m["name"] in names:
            raise ValueError(f'mapping {n}: "name" must be non-empty and unique')
        names.add(m["name"])
        mappings.append(m)
    return alias, mappings


class Config:
    """The current revision of the mappings file, with per-mapping versions.

    `changed` is notified whenever the revision grows; long polls wait on it."""

    def __init__(self, path):
        self.path = path
        self.changed = threading.Condition()
        self.revision = 0
        self.alias = ""
        self.mappings = []        # dicts from parse_config plus "id" and "version"
        self.versions = {}        # name -> (content key, version); kept for removed names
        self.history = {}         # revision -> {mapping id: version}, to judge stale reports
        self.first_seen = {}      # mapping id -> epoch, for the web certificates' validity
        self.alias_revision = 0   # revision at which the file's alias last changed
        self.signature = None
        self.text = None

    def load_initial(self):
        text = self.path.read_text(encoding="utf-8") if self.path.exists() else '{"mappings":[]}'
        self._apply(text, announce=False)  # main prints the start-up facts
        self.signature = self._signature()

    def _signature(self):
        try:
            st = self.path.stat()
            return (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            return None

    def poll_file(self):
        """Called every half second: re-reads the file when its stat changed."""
        signature = self._signature()
        if signature == self.signature or signature is None:
            return
        self.signature = signature
        try:
            text = self.path.read_text(encoding="utf-8")
            if text != self.text:
                self._apply(text)
        except (OSError, ValueError) as e:  # JSONDecodeError is a ValueError
            say(f"config {self.path}: {e}; keeping revision {self.revision}")

    def _apply(self, text, announce=True):
        alias, parsed = parse_config(text)
        now = time.time()
        mappings = []
        for m in parsed:
            key = json.dumps(m, sort_keys=True)
            old_key, version = self.versions.get(m["name"], (None, 0))
            if key != old_key:
                version += 1
                self.versions[m["name"]] = (key, version)
            mid = mapping_id(m["name"])
            self.first_seen.setdefault(mid, now)
            mappings.append(dict(m, id=mid, version=version))
        with self.changed:
            alias_changed = alias != self.alias or self.revision == 0
            self.text, self.alias, self.mappings = text, alias, mappings
            self._bump()
            if alias_changed:
                self.alias_revision = self.revision
        if announce:
            say(f"config revision {self.revision} ({len(mappings)} mappings)")

    def bump(self):
        """A new revision with the same mappings (the device's alias changed)."""
        with self.changed:
            self._bump()

    def _bump(self):
        self.revision += 1
        self.history[self.revision] = {m["id"]: m["version"] for m in self.mappings}
        self.history.pop(self.revision - 200, None)
        self.changed.notify_all()

    def snapshot(self, device, device_alias_revision, frp_token, ca_pem):
        """The Snapshot for one device; call with `changed` held.

        The alias is whichever was set last: the file's "alias" or the device's own
        (given at enrollment or with set-alias)."""
        device_wins = device["alias"] and (not self.alias
                                           or device_alias_revision >= self.alias_revision)
        return {
            "revision": self.revision,
            "alias": device["alias"] if device_wins else self.alias,
            "host": TUNNEL_HOST,
            "port": TUNNEL_PORT,
            "frp_token": frp_token,
            "frp_ca": ca_pem,
            "mappings": [wire_mapping(m, device["id"]) for m in self.mappings],
        }


def wire_mapping(m, device_id):
    out = {"id": m["id"], "device": device_id, "name": m["name"], "target": m["target"],
           "local_port": m["local_port"], "remote_port": m["remote_port"],
           "source": m["source"], "enabled": m["enabled"], "version": m["version"]}
    if m["kind"]:
        out["kind"] = m["kind"]
    if m["domain"]:
        out["domain"] = m["domain"]
    return out


# --- traffic ------------------------------------------------------------------------

class Traffic:
    """Synthetic traffic: counters that grow with each report in which a mapping is ready,
    summed into hourly and daily buckets (Beijing time) for the history."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counters = {}   # (device id, mapping id) -> dict upload/download/connections/at
        self.hours = {}      # device id -> {hour start epoch: [upload, download]}
        self.days = {}       # device id -> {Beijing day start epoch: [upload, download]}
        self.sampled = {}    # device id -> epoch of the last report

    @staticmethod
    def day_start(epoch):
        return (int(epoch) + BEIJING_OFFSET) // 86400 * 86400 - BEIJING_OFFSET

    def record(self, device_id, mapping_id, ready, now):
        """Adds one report's worth of traffic; returns the mapping's counters."""
        with self.lock:
            c = self.counters.setdefault((device_id, mapping_id),
                                         {"upload": 0, "download": 0, "connections": 0, "at": now})
            elapsed = min(max(now - c["at"], 0.5), 5.0)
            c["at"] = now
            up = int(elapsed * random.uniform(1_000, 6_000)) if ready else 0
            down = int(elapsed * random.uniform(8_000, 60_000)) if ready else 0
            c["upload"] += up
            c["download"] += down
            c["connections"] = random.randint(1, 3) if ready else 0
            for table, key in ((self.hours, int(now) // 3600 * 3600), (self.days, self.day_start(now))):
                bucket = table.setdefault(device_id, {}).setdefault(key, [0, 0])
                bucket[0] += up
                bucket[1] += down
            self.sampled[device_id] = now
            return dict(c)

    def summary(self, device_id, count, step, now):
        with self.lock:
            table = (self.hours if step == 3600 else self.days).get(device_id, {})
            last = int(now) // 3600 * 3600 if step == 3600 else self.day_start(now)
            buckets = []
            for i in range(count - 1, -1, -1):
                at = last - i * step
                seen = table.get(at)
                buckets.append({"at": rfc3339(at), "observed": seen is not None,
                                "upload": seen[0] if seen else 0,
                                "download": seen[1] if seen else 0})
            today = self.days.get(device_id, {}).get(self.day_start(now), [0, 0])
            sampled = self.sampled.get(device_id)
            return {"today": {"upload": today[0], "download": today[1]},
                    "buckets": buckets,
                    "sampled_at": rfc3339(sampled) if sampled else ZERO_TIME}


# --- SSH maintenance ----------------------------------------------------------------

ED25519_BLOB_PREFIX = struct.pack(">I", 11) + b"ssh-ed25519" + struct.pack(">I", 32)


def canonical_ed25519_key(line):
    """The key of one public key line as "ssh-ed25519 <base64>", without its comment;
    raises ValueError for options, other key types and key data that does not decode."""
    fields = line.split()
    if not fields or fields[0] != "ssh-ed25519":
        raise ValueError("the line must start with the key type ssh-ed25519 "
                         "(no options before it, no other key type)")
    if len(fields) < 2:
        raise ValueError("the line has no key data after ssh-ed25519")
    try:
        blob = base64.b64decode(fields[1], validate=True)
    except binascii.Error:
        raise ValueError("the key data is not base64") from None
    if len(blob) != len(ED25519_BLOB_PREFIX) + 32 or not blob.startswith(ED25519_BLOB_PREFIX):
        raise ValueError("the key data is not an Ed25519 public key")
    return "ssh-ed25519 " + base64.b64encode(blob).decode()


def read_operator_key(path):
    """The operator's key from a public key file holding exactly one ssh-ed25519 key."""
    try:
        data = path.read_bytes()[:65537]
    except OSError as e:
        raise ValueError(f"cannot read {path}: {e.strerror or e}") from None
    if len(data) > 65536:
        raise ValueError(f"{path} is too large for a public key file")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"{path} is not a text file") from None
    if "PRIVATE KEY" in text:
        raise ValueError(f"{path} is a private key; give the public key (the .pub file)")
    lines = [line for line in text.splitlines() if line.strip()]
    if len(lines) != 1:
        raise ValueError(f"{path} must hold exactly one public key, it has {len(lines)} lines")
    try:
        return canonical_ed25519_key(lines[0])
    except ValueError as e:
        raise ValueError(f"{path}: {e}") from None


def valid_fingerprint(text):
    """An OpenSSH SHA256 host key fingerprint: "SHA256:" and 43 characters of unpadded
    standard base64 that decode to 32 bytes."""
    if not isinstance(text, str) or not text.startswith("SHA256:") or len(text) != 50:
        return False
    digest = text[7:]
    try:
        raw = base64.b64decode(digest + "=", validate=True)
    except binascii.Error:
        return False
    return len(raw) == 32 and base64.b64encode(raw).decode().rstrip("=") == digest


class Delegations:
    """The SSH delegation each device presented first, kept in <state>/ssh-delegations.json
    so that a restart keeps it. A device's later requests must present the same one."""

    def __init__(self, state):
        self.path = state / SSH_DELEGATIONS
        self.lock = threading.Lock()
        self.known = {}
        if self.path.exists():
            self.known = json.loads(self.path.read_text())["devices"]

    def check(self, device_id, presented, required):
        """`presented` is the list of the request's header values. Raises ApiError(403)
        unless the header is absent and not required, or is the device's delegation."""
        if not presented:
            if required:
                raise ApiError(403, f"the {DELEGATION_HEADER} header is required")
            return
        if len(presented) != 1 or not HEX64.fullmatch(presented[0]):
            raise ApiError(403, f"{DELEGATION_HEADER} must be 64 lowercase hexadecimal digits")
        value = presented[0]
        with self.lock:
            known = self.known.get(device_id)
            if known is None:
                self.known[device_id] = value
                write_private(self.path, json.dumps({"devices": self.known}, indent=2).encode())
                say(f"ssh delegation of device {device_id} remembered")
            elif not hmac.compare_digest(known.encode(), value.encode()):
                raise ApiError(403, "this is not the SSH delegation the device presented first")


def ssh_username(access_id):
    return "frpjit-" + access_id[:12]


class SshAccesses:
    """SSH maintenance accesses and their life:

    waiting    a grant from the grant command, until the device's poll takes it
    requested  a --request-only access, until the device approves it (ssh-maintenance)
    approved   a grant handed out by a poll; it must be approved before its ends_at
    starting   approved by the device: the tunnel is being set up
    ready      a heartbeat said the tunnel carries the SSH port
    ended      ended by the device or end-access, time up, or never taken or approved

    Every method takes the current time, so that the time rules can be tried without
    waiting. Accesses live in memory; a restart forgets them."""

    def __init__(self, state, devices, tunnel_secrets):
        self.inbox = state / SSH_INBOX
        self.devices = devices
        self.tunnel_secrets = tunnel_secrets  # () -> (frp token, CA PEM)
        self.delegations = Delegations(state)
        self.lock = threading.Lock()
        self.accesses = {}  # id -> dict, in the order they arrived

    # requests from the shell

    def tick(self, now):
        """Takes the files of the grant and end-access commands, then applies the time rules."""
        try:
            names = sorted((m.group(1) != "grant", m.group(0), m.group(2))
                           for m in map(INBOX_FILE.fullmatch, os.listdir(self.inbox)) if m)
        except FileNotFoundError:
            names = []
        for is_end, name, access_id in names:
            path = self.inbox / name
            try:
                doc = json.loads(path.read_text(encoding="utf-8"))
                if not isinstance(doc, dict):
                    raise ValueError("not a JSON object")
                if is_end:
                    self.end_by_request(access_id, now)
                else:
                    self.add_grant(access_id, doc, now)
            except (OSError, ValueError, KeyError, TypeError) as e:
                say(f"ssh request {name} refused: {e}")
            finally:
                path.unlink(missing_ok=True)
        with self.lock:
            self._expire(now)

    def add_grant(self, access_id, doc, now):
        """Raises ValueError with the reason when the request cannot be served."""
        minutes, request_only = doc["minutes"], doc["request_only"]
        if doc["id"] != access_id:
            raise ValueError("its id differs from its file name")
        if not isinstance(doc["operator_key"], str):
            raise ValueError("operator_key must be a text")
        device = self.devices.get(doc["device"])
        if device is None:
            raise ValueError(f"device {doc['device']} is not enrolled")
        if canonical_ed25519_key(doc["operator_key"]) != doc["operator_key"]:
            raise ValueError("the operator key is not in the form ssh-ed25519 <base64>")
        if (not isinstance(minutes, int) or isinstance(minutes, bool)
                or not 1 <= minutes <= MAX_GRANT_MINUTES):
            raise ValueError(f"minutes must be 1 to {MAX_GRANT_MINUTES}")
        if not isinstance(request_only, bool) or not isinstance(doc["requested_by"], str):
            raise ValueError("request_only must be true or false, requested_by a text")
        with self.lock:
            if access_id in self.accesses:
                raise ValueError(f"access {access_id} exists already")
            username = ssh_username(access_id)
            self.accesses[access_id] = {
                "id": access_id, "device": device["id"],
                "device_name": device.get("name") or device.get("alias") or "",
                "username": username, "requested_by": doc["requested_by"],
                "approval": "" if request_only else "console",
                "approved_by": "" if request_only else doc["requested_by"],
                "source": "devserver", "request_only": request_only,
                "state": "requested" if request_only else "waiting",
                "minutes": minutes, "offered_until": now + minutes * 60,
                "login_before": 0, "ends_at": 0, "operator_key": doc["operator_key"],
                "fingerprint": "", "remote_port": self._free_port(access_id)}
        if request_only:
            say(f"ssh request {access_id} for {username} waiting for approval on the device: "
                f"mossgate-client ssh-maintenance -request {access_id}")
        else:
            say(f"ssh grant {access_id} for {username} waiting for the device "
                f"(device {device['id']}, {minutes} minutes)")

    def end_by_request(self, access_id, now):
        with self.lock:
            self._expire(now)
            access = self.accesses.get(access_id)
            if access is None:
                say(f"end-access {access_id}: no such ssh access")
            elif access["state"] == "ended":
                say(f"end-access {access_id}: the ssh access has ended already")
            else:
                self._end(access, "ended with end-access")

    def _free_port(self, access_id):
        """7700 to 7999, chosen from the id; the next one when a live access has it."""
        taken = {a["remote_port"] for a in self.accesses.values() if a["state"] != "ended"}
        start = int(access_id, 16) % SSH_PORT_COUNT
        for step in range(SSH_PORT_COUNT):
            port = SSH_PORT_FIRST + (start + step) % SSH_PORT_COUNT
            if port not in taken:
                return port
        return SSH_PORT_FIRST + start  # 300 live accesses: share a port rather than fail

    # the time rules; call with the lock held

    def _expire(self, now):
        for access in self.accesses.values():
            state, minutes = access["state"], access["minutes"]
            if state == "waiting" and now >= access["offered_until"]:
                self._end(access, f"the device did not take the grant within {minutes} min")
            elif state == "requested" and now >= access["offered_until"]:
                self._end(access, f"not approved on the device within {minutes} min")
            elif state == "approved" and now >= access["ends_at"]:
                self._end(access, "the device did not approve the grant in time")
            elif state in ("starting", "ready") and now >= access["ends_at"]:
                self._end(access, "its time is up")

    @staticmethod
    def _end(access, reason):
        access["state"] = "ended"
        say(f"ssh access {access['id']} ended: {reason}")

    # the device's requests

    def _find(self, device, access_id, delegation, now):
        """The device's access (404 otherwise); console grants need the delegation."""
        access = self.accesses.get(access_id) if HEX24.fullmatch(access_id) else None
        if access is None or access["device"] != device["id"]:
            raise ApiError(404, "no such SSH access")
        self.delegations.check(device["id"], delegation, required=not access["request_only"])
        self._expire(now)
        return access

    def poll(self, device, delegation, now):
        self.delegations.check(device["id"], delegation, required=True)
        with self.lock:
            self._expire(now)
            for access in self.accesses.values():
                if access["device"] == device["id"] and access["state"] == "waiting":
                    access["state"] = "approved"
                    access["ends_at"] = access["login_before"] = int(now) + GRANT_WINDOW
                    say(f"ssh grant {access['id']} handed to the device, waiting for its "
                        f"approval until {rfc3339(access['ends_at'])}")
                    return 200, wire_access(access)
        return 204, None

    def end_delegation(self, device, delegation):
        self.delegations.check(device["id"], delegation, required=True)
        say(f"ssh approval service of device {device['id']} stopped")
        return 200, {}

    def approve(self, device, access_id, body, delegation, now):
        fingerprint = body.get("fingerprint")
        with self.lock:
            access = self._find(device, access_id, delegation, now)
            if not valid_fingerprint(fingerprint):
                raise ApiError(400, "fingerprint must be an OpenSSH SHA256 host key fingerprint")
            state = access["state"]
            if state == "ended":
                raise ApiError(409, "the SSH access has ended")
            if state in ("starting", "ready"):
                raise ApiError(409, "the SSH access is approved already")
            if state == "waiting":
                raise ApiError(409, "the SSH grant has not been handed to the device yet")
            access["state"] = "starting"
            access["ends_at"] = access["login_before"] = int(now) + access["minutes"] * 60
            access["fingerprint"] = fingerprint
            if access["request_only"]:
                access["approval"], access["approved_by"] = "device", device["id"]
            frp_token, ca_pem = self.tunnel_secrets()
            tunnel = {
                "revision": 1, "alias": "", "host": TUNNEL_HOST, "port": TUNNEL_PORT,
                "frp_token": frp_token, "frp_ca": ca_pem,
                "mappings": [{"id": access["id"], "device": device["id"], "name": "ssh-maintenance",
                              "target": "127.0.0.1", "local_port": SSH_LOCAL_PORT,
                              "remote_port": access["remote_port"], "source": "ssh",
                              "enabled": True, "version": 1}]}
            say(f"ssh access {access['id']} approved, host key {fingerprint}: {ssh_command(access)}")
            return 200, {"Access": wire_access(access), "Tunnel": tunnel}

    def heartbeat(self, device, access_id, body, delegation, now):
        ready = body.get("ready")
        with self.lock:
            access = self._find(device, access_id, delegation, now)
            if not isinstance(ready, bool):
                raise ApiError(400, "ready must be true or false")
            if access["state"] in ("waiting", "requested", "approved"):
                raise ApiError(409, "the SSH access is not approved yet")
            if ready and access["state"] == "starting":
                access["state"] = "ready"
                say(f"ssh access {access['id']} ready")
            return 200, wire_access(access)

    def end(self, device, access_id, delegation, now):
        with self.lock:
            access = self._find(device, access_id, delegation, now)
            if access["state"] != "ended":
                self._end(access, "ended by the device")
            return 200, {}


def ssh_command(access):
    return f"ssh -p {access['remote_port']} {access['username']}@{TUNNEL_HOST}"


def wire_access(access):
    """The SSHAccess record, its members in the record's order; empty optional texts left out."""
    out = {key: access[key] for key in ("id", "device", "device_name", "username", "requested_by")}
    for key in ("approval", "approved_by"):
        if access[key]:
            out[key] = access[key]
    out["source"] = access["source"]
    out["state"] = access["state"]
    out["login_before"] = rfc3339(access["login_before"]) if access["login_before"] else ZERO_TIME
    out["ends_at"] = rfc3339(access["ends_at"]) if access["ends_at"] else ZERO_TIME
    out["operator_key"] = access["operator_key"]
    if access["fingerprint"]:
        out["target_fingerprint"] = access["fingerprint"]
    out["command"] = ssh_command(access)
    return out


# --- the API ------------------------------------------------------------------------

class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class App:
    def __init__(self, state, config, hold):
        self.state = state
        self.config = config
        self.hold = hold
        self.devices = Devices(state)
        self.traffic = Traffic()
        self.frp_token = secrets.token_urlsafe(36)  # 48 characters
        self.ca_pem = ""
        self.alias_revision = {}  # device id -> revision at which its own alias was set
        self.ssh = SshAccesses(state, self.devices, lambda: (self.frp_token, self.ca_pem))

    def disabled(self):
        return (self.state / "disabled").exists()

    def authenticate(self, headers):
        device = self.devices.authenticate(headers.get("X-Device-ID"), headers.get("Authorization"))
        if device is None:
            raise ApiError(401, "device is not enrolled or its token is wrong")
        if self.disabled():
            raise ApiError(401, "设备或账号已停用")
        return device

    def enroll(self, body):
        code, name, alias = (body.get(k, "") for k in ("code", "name", "alias"))
        if not all(isinstance(v, str) for v in (code, name, alias)):
            raise ApiError(400, "code, name and alias must be texts")
        device = self.devices.enroll(code, name, alias)
        if device is None:
            raise ApiError(400, "enrollment code is invalid or already used")
        self.alias_revision[device["id"]] = self.config.revision
        say(f"enrolled device {device['id']} ({name}, alias {alias.strip() or '-'})")
        say(f"enroll code {self.devices.code}")
        return 200, {"id": device["id"], "token": device["token"]}

    def alias(self, device, body):
        alias = body.get("alias", "")
        if not isinstance(alias, str):
            raise ApiError(400, "alias must be a text")
        with self.config.changed:  # a re-entrant lock: bump() takes it again
            self.devices.set_alias(device["id"], alias.strip())
            self.config.bump()
            self.alias_revision[device["id"]] = self.config.revision
        say(f"device {device['id']} alias {alias.strip() or '-'} (revision {self.config.revision})")
        return 200, {}

    def poll_config(self, device, query):
        try:
            after = int(query.get("after", [""])[0])
        except ValueError:
            raise ApiError(400, "after must be a decimal revision") from None
        deadline = time.monotonic() + self.hold
        with self.config.changed:
            while self.config.revision <= after:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return 204, None
                # wake up now and then so the disabled switch also ends a held poll
                self.config.changed.wait(min(remaining, WATCH_INTERVAL))
                if self.disabled():
                    raise ApiError(401, "设备或账号已停用")
            return 200, self.config.snapshot(device, self.alias_revision.get(device["id"], 0),
                                             self.frp_token, self.ca_pem)

    def report(self, device, body):
        revision, results = body.get("revision"), body.get("results")
        if (not isinstance(revision, int) or isinstance(revision, bool) or revision < 0
                or not isinstance(results, list)
                or not all(isinstance(r, dict) and isinstance(r.get("id"), str)
                           and isinstance(r.get("status"), str)
                           and isinstance(r.get("message") or "", str) for r in results)):
            raise ApiError(400, "a report needs a revision and a list of results")
        by_id = {r["id"]: r for r in results}
        now = time.time()
        with self.config.changed:
            reported = self.config.history.get(revision, {})
            mappings = list(self.config.mappings)
        views = []
        for m in mappings:
            status, message = self.view_status(m, by_id.get(m["id"]), reported)
            counters = self.traffic.record(device["id"], m["id"], status == "ready", now)
            view = wire_mapping(m, device["id"])
            view["status"] = status
            if message:
                view["message"] = message
            view.update(upload=counters["upload"], download=counters["download"],
                        connections=counters["connections"])
            if m["kind"] == "web" and m["domain"]:
                since = self.config.first_seen[m["id"]]
                view["certificate"] = {"issuer": CERT_ISSUER, "not_before": rfc3339(since),
                                       "not_after": rfc3339(since + 90 * 86400)}
            views.append(view)
        return 200, views

    @staticmethod
    def view_status(m, result, reported_versions):
        """The status the server shows for one mapping, given the agent's result."""
        if not m["enabled"]:
            return "disabled", ""
        if m["force_status"]:
            return m["force_status"], m["message"]
        if reported_versions.get(m["id"]) != m["version"]:
            return "pending", "等待设备应用最新配置"  # the report describes an older version
        if result is None:
            return "pending", ""
        return result["status"], result.get("message") or ""

    def traffic_history(self, device, query):
        selected = query.get("range", [""])[0]
        if selected not in HISTORY_RANGES:
            raise ApiError(400, "range must be 24h, 7d or 30d")
        count, step = HISTORY_RANGES[selected]
        return 200, self.traffic.summary(device["id"], count, step, time.time())

    # SSH maintenance: `delegation` is the list of X-FRP-SSH-Delegation header values

    def ssh_poll(self, device, body, delegation):
        return self.ssh.poll(device, delegation, time.time())

    def ssh_delegation_end(self, device, body, delegation):
        return self.ssh.end_delegation(device, delegation)

    def ssh_approve(self, device, body, delegation, access_id):
        return self.ssh.approve(device, access_id, body, delegation, time.time())

    def ssh_heartbeat(self, device, body, delegation, access_id):
        return self.ssh.heartbeat(device, access_id, body, delegation, time.time())

    def ssh_end(self, device, body, delegation, access_id):
        return self.ssh.end(device, access_id, delegation, time.time())


ROUTES = {
    ("POST", "enroll"): "enroll",
    ("POST", "alias"): "alias",
    ("GET", "config"): "poll_config",
    ("POST", "report"): "report",
    ("GET", "traffic-history"): "traffic_history",
    ("POST", "ssh-delegation/poll"): "ssh_poll",
    ("POST", "ssh-delegation/end"): "ssh_delegation_end",
}
SSH_ACCESS_ROUTES = {"approve": "ssh_approve", "heartbeat": "ssh_heartbeat", "end": "ssh_end"}


def find_route(method, path):
    """The App method for a request and the values taken from its path; (None, ()) for
    paths the API does not have."""
    route = ROUTES.get((method, path))
    if route:
        return route, ()
    parts = path.split("/")
    if method == "POST" and len(parts) == 3 and parts[0] == "ssh-access" and parts[1]:
        route = SSH_ACCESS_ROUTES.get(parts[2])
        if route:
            return route, (parts[1],)
    return None, ()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"   # keep-alive: the agent reuses its connection
    timeout = 60                    # idle kept-alive connections end after this
    server_version = "mossgate-devserver"
    app = None                      # set by main
    verbose = False

    def setup(self):
        # The TLS handshake runs here, in the connection's own thread, so a slow or
        # failing client never blocks the accepting loop.
        self.request.settimeout(10)
        self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        if self.verbose:
            sys.stderr.write(f"devserver: {self.command} {self.path} {fmt % args}\n")

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def dispatch(self, method):
        try:
            raw = self.read_body() if method == "POST" else b""
            url = urlsplit(self.path)
            if not url.path.startswith(API_PREFIX):
                raise ApiError(404, "not found")
            route, from_path = find_route(method, url.path[len(API_PREFIX):])
            if route is None:
                raise ApiError(404, "not found")
            if route == "enroll":
                status, answer = self.app.enroll(self.parse_body(raw))
            else:
                device = self.app.authenticate(self.headers)
                if method == "POST":
                    arg = self.parse_body(raw)
                else:
                    arg = parse_qs(url.query, keep_blank_values=True)
                if route.startswith("ssh_"):
                    delegation = self.headers.get_all(DELEGATION_HEADER) or []
                    status, answer = getattr(self.app, route)(device, arg, delegation, *from_path)
                else:
                    status, answer = getattr(self.app, route)(device, arg)
        except ApiError as e:
            status, answer = e.status, {"error": str(e)}
        self.answer(status, answer)

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self.close_connection = True
            raise ApiError(411, "send the body with a Content-Length")
        length = self.headers.get("Content-Length") or "0"
        if not length.isdigit():
            self.close_connection = True
            raise ApiError(400, "bad Content-Length")
        length = int(length)
        if length > MAX_BODY:
            self.close_connection = True
            raise ApiError(413, "request body too large")
        return self.rfile.read(length)  # always consumed: the connection is kept alive

    @staticmethod
    def parse_body(raw):
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            raise ApiError(400, "request body is not valid JSON") from None
        if not isinstance(body, dict):
            raise ApiError(400, "request body must be a JSON object")
        return body

    def answer(self, status, value):
        self.send_response(status)
        if status == 204:
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = encode_json(value)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)


class TLSServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, tls):
        super().__init__(address, Handler)
        self.tls = tls

    def get_request(self):
        sock, address = self.socket.accept()
        return self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        # Clients that go away, time out or distrust the certificate are routine here.
        if isinstance(sys.exc_info()[1], OSError):
            return
        super().handle_error(request, client_address)


def watch(app, stop):
    """Every half second: the mappings file, the SSH requests and the SSH time rules."""
    while not stop.wait(WATCH_INTERVAL):
        app.config.poll_file()
        take_ssh_requests(app)


def take_ssh_requests(app):
    try:
        app.ssh.tick(time.time())
    except OSError as e:
        say(f"ssh requests in {app.ssh.inbox}: {e}")


# --- the commands -------------------------------------------------------------------

def fail(command, message):
    sys.exit(f"devserver {command}: {message}")


def requester():
    """Who asks for a grant: the local user at this machine."""
    try:
        user = getpass.getuser()
    except (KeyError, OSError):
        user = "developer"
    return f"{user}@{socket.gethostname()}"


def command_grant(args):
    """Leaves an SSH grant for the running server in <state>/ssh-requests."""
    devices_file = args.state / "devices.json"
    try:
        enrolled = [d["id"] for d in json.loads(devices_file.read_text())["devices"]]
    except FileNotFoundError:
        enrolled = []
    except (OSError, ValueError, KeyError, TypeError) as e:
        fail("grant", f"cannot read {devices_file}: {e}")
    if args.device is not None:
        if args.device not in enrolled:
            fail("grant", f"device {args.device} is not enrolled in {args.state}")
        device = args.device
    elif len(enrolled) == 1:
        device = enrolled[0]
    elif not enrolled:
        fail("grant", f"no device is enrolled in {args.state}; enroll one first")
    else:
        fail("grant", f"{len(enrolled)} devices are enrolled in {args.state}; choose one with "
                      f"--device ({', '.join(enrolled)})")
    if not 1 <= args.minutes <= MAX_GRANT_MINUTES:
        fail("grant", f"--minutes must be 1 to {MAX_GRANT_MINUTES}")
    try:
        key = read_operator_key(args.key)
    except ValueError as e:
        fail("grant", str(e))

    access_id = secrets.token_hex(12)
    request = {"id": access_id, "device": device, "operator_key": key, "minutes": args.minutes,
               "request_only": args.request_only, "requested_by": requester()}
    inbox = args.state / SSH_INBOX
    inbox.mkdir(mode=0o700, exist_ok=True)
    write_private(inbox / f"grant-{access_id}.json", json.dumps(request, indent=2).encode())
    print(f"id {access_id}")
    print(f"username {ssh_username(access_id)}")
    print(f"device {device}")
    print(f"minutes {args.minutes}")
    if args.request_only:
        print(f"on the device: mossgate-client ssh-maintenance -request {access_id} "
              "-fingerprint <its SSH host key fingerprint> -work <folder>")


def command_end_access(args):
    """Asks the running server to end an SSH access."""
    if not HEX24.fullmatch(args.id):
        fail("end-access", "--id must be an access id: 24 lowercase hexadecimal digits")
    if not args.state.is_dir():
        fail("end-access", f"{args.state} is not a folder")
    inbox = args.state / SSH_INBOX
    inbox.mkdir(mode=0o700, exist_ok=True)
    write_private(inbox / f"end-{args.id}.json", json.dumps({"id": args.id}).encode())
    print(f"end of ssh access {args.id} requested")


COMMANDS = ("serve", "grant", "end-access")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="devserver.py", description="Mossgate development management server",
        epilog="Without a command name, the arguments are those of serve.")
    commands = parser.add_subparsers(dest="command", metavar="{serve,grant,end-access}")

    serve = commands.add_parser("serve", help="serve the device API over HTTPS (the default)")
    serve.add_argument("--listen", default="127.0.0.1:8443",
                       help="HOST:PORT to serve HTTPS on; port 0 picks a free one")
    serve.add_argument("--state", required=True, type=Path,
                       help="folder for the certificates, the enrolled devices and the disabled switch")
    serve.add_argument("--config", required=True, type=Path, help="the mappings file to watch")
    serve.add_argument("--hold", type=float, default=20.0,
                       help="seconds a configuration poll is held before 204 (default 20)")
    serve.add_argument("--verbose", action="store_true", help="log every request on stderr")
    serve.add_argument("--frps-config", type=Path,
                       help="write an frps configuration for the tunnel endpoint (mode 0600)")
    serve.set_defaults(run=command_serve)

    grant = commands.add_parser(
        "grant", help="make an SSH maintenance grant for the running server to hand out")
    grant.add_argument("--state", required=True, type=Path, help="the server's state folder")
    grant.add_argument("--key", required=True, type=Path,
                       help="the operator's public key file, one ssh-ed25519 key "
                            "(e.g. ~/.ssh/id_ed25519.pub)")
    grant.add_argument("--minutes", type=int, default=10,
                       help="how long the access lasts once the device approves it (default 10)")
    grant.add_argument("--device", help="the device's id; needed when several are enrolled")
    grant.add_argument("--request-only", action="store_true",
                       help="no grant for the approval service: a request that the device approves "
                            "itself with ssh-maintenance -request ID")
    grant.set_defaults(run=command_grant)

    end = commands.add_parser("end-access", help="end an SSH access at the running server")
    end.add_argument("--state", required=True, type=Path, help="the server's state folder")
    end.add_argument("--id", required=True, help="the access id that grant printed")
    end.set_defaults(run=command_end_access)

    if not argv or (argv[0] not in COMMANDS and argv[0] not in ("-h", "--help")):
        argv = ["serve", *argv]  # the server's own options, as they always were
    args = parser.parse_args(argv)
    if args.run is command_serve:
        host, _, port = args.listen.rpartition(":")
        if not host or not port.isdigit():
            serve.error("--listen must be HOST:PORT")
        args.host, args.port = host, int(port)
    return args


def command_serve(args):
    host, port = args.host, args.port
    args.state.mkdir(parents=True, exist_ok=True)
    ca, cert, key = make_certificates(args.state)

    config = Config(args.config)
    try:
        config.load_initial()
    except (OSError, ValueError) as e:
        sys.exit(f"devserver: config {args.config}: {e}")

    app = App(args.state, config, args.hold)
    app.ca_pem = ca.read_text()
    if args.frps_config:
        write_frps_config(args.frps_config, app.frp_token, cert, key)
    Handler.app = app
    Handler.verbose = args.verbose

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(cert, key)
    try:
        server = TLSServer((host, port), tls)
    except OSError as e:
        sys.exit(f"devserver: cannot listen on {args.listen}: {e.strerror or e}")

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    say(f"https://{host}:{server.server_address[1]}")
    say(f"CA file {ca.resolve()}")
    say(f"config {args.config.resolve()} (revision {config.revision}, "
        f"{len(config.mappings)} mappings)")
    say(f"disabled switch {(args.state / 'disabled').resolve()}")
    if args.frps_config:
        say(f"frps config {args.frps_config.resolve()}")
    say(f"enroll code {app.devices.code}")
    stop = threading.Event()
    take_ssh_requests(app)  # requests left while the server was not running
    threading.Thread(target=watch, args=(app, stop), daemon=True).start()
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        stop.set()
        server.server_close()


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    args.run(args)


if __name__ == "__main__":
    main()
