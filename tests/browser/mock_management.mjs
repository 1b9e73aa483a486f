// A management server for the browser tests: HTTPS on 127.0.0.1 with a throwaway CA
// made by the openssl command, speaking the device API that the agent uses. The test
// decides what it hands out: the configuration (Snapshot), the rows it answers reports
// with (so the dashboard shows whatever mappings a test needs) and the traffic history
// answers, which may be delayed or be errors.
//
//   const server = await MockManagement.start(dir);
//   server.publish({ alias: "lab-pc-3" });                 // a new revision
//   server.views = [view({ name: "web", status: "ready" })];
//   server.traffic = (range) => ({ json: trafficDocument(range, ...) });
//   ... run the agent with -server server.url and SSL_CERT_FILE=server.caFile ...
//   await server.close();
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import https from "node:https";
import { join } from "node:path";

export const deviceID = "0123456789abcdef01234567";
export const deviceToken = "k".repeat(64);
const frpToken = "frp-token-for-browser-tests-0123456789";
const heldPoll = 5000;

// device.json as enroll writes it.
export function deviceFile() {
  return `${JSON.stringify({ id: deviceID, token: deviceToken }, null, 2)}\n`;
}

function openssl(dir, ...args) {
  execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
}

// ca.pem, server.pem (for 127.0.0.1) and server.key in `dir`, valid for two days.
export function makeCertificates(dir) {
  openssl(dir, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
    "-subj", "/O=Mossgate tests/CN=Mossgate Browser Test CA",
    "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl(dir, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", "server.key", "-out", "server.csr", "-subj", "/O=Mossgate tests/CN=127.0.0.1");
  writeFileSync(join(dir, "server.ext"), [
    "basicConstraints=critical,CA:FALSE",
    "keyUsage=critical,digitalSignature",
    "extendedKeyUsage=serverAuth",
    "subjectAltName=IP:127.0.0.1,DNS:localhost",
    "",
  ].join("\n"));
  openssl(dir, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
    "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem");
  return {
    caFile: join(dir, "ca.pem"),
    caPem: readFileSync(join(dir, "ca.pem"), "utf8"),
    cert: readFileSync(join(dir, "server.pem")),
    key: readFileSync(join(dir, "server.key")),
  };
}

// One row of the server's answer to a report (a View): the mapping's members, then the
// status, message, counters and the certificate of a web mapping.
let nextMapping = 0;
export function view(fields = {}) {
  const tag = String(++nextMapping);
  const row = {
    id: "m".repeat(24 - tag.length) + tag,
    device: deviceID,
    name: `mapping ${tag}`,
    target: "127.0.0.1",
    local_port: 8080,
    remote_port: 18080,
    source: "admin",
    enabled: true,
    version: 1,
    kind: "",
    domain: "",
    status: "ready",
    message: "",
    upload: 0,
    download: 0,
    connections: 0,
    ...fields,
  };
  for (const key of ["kind", "domain", "message"]) if (row[key] === "") delete row[key];
  return row;
}

// A TrafficSummary with `count` buckets an hour (range "24h") or a day apart, the first
// at `first`; `bytes(i)` gives bucket i's {upload, download, observed}.
export function trafficDocument({ count, first, stepHours, bytes = () => ({}), today, sampledAt }) {
  const start = Date.parse(first);
  const buckets = [];
  for (let i = 0; i < count; i++) {
    const b = { upload: 0, download: 0, observed: true, ...bytes(i) };
    buckets.push({
      at: new Date(start + i * stepHours * 3600000).toISOString().replace(".000Z", "Z"),
      observed: b.observed,
      upload: b.upload,
      download: b.download,
    });
  }
  const doc = { today: today || { upload: 0, download: 0 }, buckets };
  if (sampledAt) doc.sampled_at = sampledAt;
  return doc;
}

export class MockManagement {
  static async start(dir) {
    const certs = makeCertificates(dir);
    const server = new MockManagement(certs);
    await new Promise((resolve, reject) => {
      server.https.once("error", reject);
      server.https.listen(0, "127.0.0.1", resolve);
    });
    server.url = `https://127.0.0.1:${server.https.address().port}`;
    return server;
  }

  constructor(certs) {
    this.caFile = certs.caFile;
    this.caPem = certs.caPem;
    this.snapshot = { revision: 0 };
    // The rows that every report is answered with.
    this.views = [];
    // range -> {status = 200, json | body, delayMs = 0}; by default a day of empty buckets.
    this.traffic = (range) => ({
      json: trafficDocument({
        count: { "": 24, "24h": 24, "7d": 7, "30d": 30 }[range] ?? 24,
        first: "2026-03-01T16:00:00Z",
        stepHours: range === "7d" || range === "30d" ? 24 : 1,
      }),
    });
    // Every request: {method, path, query, headers, body, answered}.
    this.requests = [];
    this.held = new Set();
    this.publish({});
    this.https = https.createServer({ cert: certs.cert, key: certs.key }, (req, res) => {
      let body = "";
      req.setEncoding("utf8");
      req.on("data", (chunk) => { body += chunk; });
      req.on("end", () => this.answer(req, res, body));
    });
  }

  // Hands out a new configuration (the next revision) to the agent's long poll: a tunnel
  // endpoint the stand-in frpc accepts, no mappings of its own (the rows come from
  // `views`), and `fields` over that (alias, host).
  publish(fields) {
    this.snapshot = {
      revision: this.snapshot.revision + 1,
      alias: "",
      host: "frp.example.com",
      port: 7000,
      frp_token: frpToken,
      frp_ca: this.caPem,
      mappings: [],
      ...fields,
    };
    for (const release of this.held) release();
  }

  // The recorded requests whose path (after /api/device/) is `path`.
  requestsTo(path) {
    return this.requests.filter((r) => r.path === path);
  }

  async close() {
    for (const release of this.held) release();
    this.https.closeAllConnections();
    await new Promise((resolve) => this.https.close(resolve));
  }

  answer(req, res, body) {
    const url = new URL(req.url, this.url);
    const record = {
      method: req.method,
      path: url.pathname.replace(/^\/api\/device\//, ""),
      query: url.searchParams,
      headers: req.headers,
      body,
      answered: false,
    };
    this.requests.push(record);
    const send = (status, json, text) => {
      if (res.destroyed) return;
      const payload = json === undefined ? text ?? "" : JSON.stringify(json);
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(payload);
      record.answered = true;
    };
    if (req.headers["x-device-id"] !== deviceID ||
        req.headers.authorization !== `Bearer ${deviceToken}`) {
      send(403, { error: "unknown device" });
      return;
    }
    if (req.method === "GET" && record.path === "config") {
      const after = Number(url.searchParams.get("after") ?? "0");
      if (this.snapshot.revision > after) {
        send(200, this.snapshot);
        return;
      }
      // A long poll: held until a new configuration is published or a while has passed.
      let timer;
      const release = () => {
        clearTimeout(timer);
        this.held.delete(release);
        if (this.snapshot.revision > after) send(200, this.snapshot);
        else send(204, undefined, "");
      };
      timer = setTimeout(release, heldPoll);
      this.held.add(release);
      return;
    }
    if (req.method === "POST" && record.path === "report") {
      send(200, this.views);
      return;
    }
    if (req.method === "GET" && record.path === "traffic-history") {
      const range = url.searchParams.get("range") ?? "";
      const { status = 200, json, body: text, delayMs = 0 } = this.traffic(range);
      setTimeout(() => send(status, json, text), delayMs);
      return;
    }
    send(404, { error: "not found" });
  }
}
