// Tables for the pure functions of the page scripts, loaded as the classic scripts they
// are into a context of their own: trafficVolume (traffic.js), parseOperatorKey
// (status.js, which starts the page only where there is a document) and the certificate
// texts (certificate.js, against a small element stub and a fixed clock). The process
// runs in New York time: the texts must be Beijing time all the same.
process.env.TZ = "America/New_York";

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

import { makeKey } from "./harness.mjs";

const dashboard = join(dirname(fileURLToPath(import.meta.url)), "../../src/client/dashboard");
const script = (file) => readFileSync(join(dashboard, file), "utf8");

// The scripts' global scope: what the page gives them besides the language (atob).
function loadScripts(files, globals = {}) {
  const context = vm.createContext({ atob, console, ...globals });
  for (const file of files) vm.runInContext(script(file), context, { filename: file });
  return (expression) => vm.runInContext(expression, context);
}

describe("trafficVolume", () => {
  const trafficVolume = loadScripts(["assets/traffic.js"])("trafficVolume");
  const cases = [
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1536, "1.5 KiB"],
    [1048575, "1024.0 KiB"],
    [1048576, "1.0 MiB"],
    [3 * 1048576 + 104858, "3.1 MiB"],
    [1024 ** 3, "1.0 GiB"],
    [1024 ** 4, "1.0 TiB"],
    [1024 ** 5, "1024.0 TiB"],
    [3 * 1024 ** 5, "3072.0 TiB"],
  ];
  for (const [bytes, text] of cases) {
    test(`${bytes} bytes is ${text}`, () => assert.equal(trafficVolume(bytes), text));
  }
});

describe("parseOperatorKey", () => {
  const dir = mkdtempSync(join(tmpdir(), "mossgate-keys-"));
  after(() => rmSync(dir, { recursive: true, force: true }));
  const [, base64, comment] = makeKey(dir, "ed25519", "id_ed25519", "operator@workstation").trim().split(" ");
  const rsaLine = makeKey(dir, "rsa", "id_rsa").trim();
  const ecdsaLine = makeKey(dir, "ecdsa", "id_ecdsa").trim();
  const key = `ssh-ed25519 ${base64}`;
  const parseOperatorKey = loadScripts(["assets/certificate.js", "assets/traffic.js", "web/status.js"])("parseOperatorKey");

  // 51 bytes in base64 (68 characters) that are not the wire form of an Ed25519 key.
  const wire = (type, length) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(type.length);
    const size = Buffer.alloc(4);
    size.writeUInt32BE(length);
    const body = Buffer.concat([head, Buffer.from(type), size]);
    return Buffer.concat([body, Buffer.alloc(51 - body.length, 7)]).toString("base64");
  };
  const padded = (line, total) => line + " ".repeat(total - line.length);

  const accepted = [
    ["the normalised form", key],
    ["with a comment", `${key} ${comment}`],
    ["with a comment of several words", `${key} Operator Key (laptop) 2026`],
    ["tabs and several blanks between the parts", `ssh-ed25519\t \t${base64}\t\tnote`],
    ["white space and a line end around it", `  \t${key} ${comment}\r\n`],
    ["4096 characters in all", padded(`${key} ${comment}`, 4096)],
  ];
  for (const [name, text] of accepted) {
    test(`accepts ${name}`, () => assert.equal(parseOperatorKey(text), key));
  }

  const refused = [
    ["empty text", ""],
    ["4097 characters, trailing blanks included", padded(`${key} ${comment}`, 4097)],
    ["67 base64 characters", `ssh-ed25519 ${base64.slice(0, 67)}`],
    ["69 base64 characters", `ssh-ed25519 ${base64}A`],
    ["a fill character", `ssh-ed25519 ${base64.slice(0, 67)}=`],
    ["URL-safe base64", `ssh-ed25519 ${base64.replace(/[A-Z]/, "-")}`],
    ["leading options", `no-pty ${key}`],
    ["the type word in capitals", `SSH-ED25519 ${base64}`],
    ["no blank after the type word", `ssh-ed25519${base64}`],
    ["the type word alone", "ssh-ed25519"],
    ["a blob of another type", `ssh-ed25519 ${wire("ssh-ed25518", 32)}`],
    ["a blob with a key length other than 32", `ssh-ed25519 ${wire("ssh-ed25519", 33)}`],
    ["a security-key type word", `sk-ssh-ed25519@openssh.com ${base64}`],
    ["an RSA key", rsaLine],
    ["an ECDSA key", ecdsaLine],
    ["two keys on two lines", `${key}\n${key}`],
    ["a comment holding a carriage return", `${key} first\rsecond`],
  ];
  for (const [name, text] of refused) {
    test(`refuses ${name}`, () => assert.equal(parseOperatorKey(text), ""));
  }
});

// The few DOM calls a script may make to build a small block of text.
class StubElement {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.nodes = [];
    this.attributes = new Map();
    this.dataset = {};
    this.className = "";
    this.title = "";
  }
  append(...nodes) { this.nodes.push(...nodes.map((n) => (n instanceof StubElement ? n : String(n)))); }
  appendChild(node) { this.append(node); return node; }
  setAttribute(name, value) { this.attributes.set(name, String(value)); if (name === "title") this.title = String(value); }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  get children() { return this.nodes.filter((n) => n instanceof StubElement); }
  get textContent() { return this.nodes.map((n) => (typeof n === "string" ? n : n.textContent)).join(""); }
  set textContent(text) { this.nodes = [String(text)]; }
}

describe("certificate texts", () => {
  const now = Date.parse("2026-06-15T04:00:00Z"); // 12:00 in Beijing, 00:00 in New York
  const certificateScript = loadScripts(["assets/certificate.js"], {
    document: { createElement: (tag) => new StubElement(tag) },
  });
  certificateScript(`Date.now = () => ${now};`);
  const mappingCertificate = certificateScript("mappingCertificate");
  const formatCertificateTime = certificateScript("formatCertificateTime");

  test("formatCertificateTime writes Beijing time, 00 to 23 hours", () => {
    const cases = [
      [0, "1970-01-01 08:00"],
      [Date.parse("2026-12-31T16:30:00Z"), "2027-01-01 00:30"],
      [Date.parse("2026-03-08T07:05:59Z"), "2026-03-08 15:05"],
      [Date.parse("2026-06-30T15:59:00Z"), "2026-06-30 23:59"],
    ];
    for (const [ms, text] of cases) assert.equal(formatCertificateTime(ms), text, String(ms));
  });

  const started = "2026-05-01T00:00:00Z";
  const startTip = "证书有效期自 2026-05-01 08:00（北京时间）开始";
  const cases = [
    { name: "exactly 14 days left", certificate: { issuer: "R11", not_before: started, not_after: "2026-06-29T04:00:00Z" },
      validity: "expiring", lines: ["证书即将到期 · 剩余 14 天", "到期 2026-06-29 12:00（北京时间）", "签发机构 R11"], title: startTip },
    { name: "14 days and a second left", certificate: { issuer: "R11", not_before: started, not_after: "2026-06-29T04:00:01Z" },
      validity: "valid", lines: ["证书有效 · 剩余 15 天", "到期 2026-06-29 12:00（北京时间）", "签发机构 R11"], title: startTip },
    { name: "exactly one day left", certificate: { issuer: "R11", not_before: started, not_after: "2026-06-16T04:00:00Z" },
      validity: "expiring", lines: ["证书即将到期 · 剩余 1 天", "到期 2026-06-16 12:00（北京时间）", "签发机构 R11"], title: startTip },
    { name: "two hours left", certificate: { issuer: "R11", not_before: started, not_after: "2026-06-15T06:00:00Z" },
      validity: "expiring", lines: ["证书即将到期 · 剩余不足 1 天", "到期 2026-06-15 14:00（北京时间）", "签发机构 R11"], title: startTip },
    { name: "expiring this very moment", certificate: { issuer: "R11", not_before: started, not_after: "2026-06-15T04:00:00Z" },
      validity: "expired", lines: ["证书已过期", "到期 2026-06-15 12:00（北京时间）", "签发机构 R11"], title: startTip },
    { name: "expired while its start lies ahead", certificate: { issuer: "R11", not_before: "2026-06-16T04:00:00Z", not_after: "2026-06-01T00:00:00Z" },
      validity: "expired", lines: ["证书已过期", "到期 2026-06-01 08:00（北京时间）", "签发机构 R11"],
      title: "证书有效期自 2026-06-16 12:00（北京时间）开始" },
    { name: "valid from tomorrow", certificate: { issuer: "R11", not_before: "2026-06-16T04:00:00Z", not_after: "2026-09-13T04:00:00Z" },
      validity: "pending", lines: ["证书尚未生效", "到期 2026-09-13 12:00（北京时间）", "签发机构 R11"],
      title: "证书有效期自 2026-06-16 12:00（北京时间）开始" },
    { name: "an offset and a fraction, kept as received", certificate: { issuer: "R11", not_before: started, not_after: "2026-12-31T23:30:00.5-08:00" },
      validity: "valid", lines: ["证书有效 · 剩余 201 天", "到期 2027-01-01 15:30（北京时间）", "签发机构 R11"], title: startTip },
    { name: "an empty issuer", certificate: { issuer: "", not_before: started, not_after: "2026-07-15T04:00:00Z" },
      validity: "valid", lines: ["证书有效 · 剩余 30 天", "到期 2026-07-15 12:00（北京时间）", "签发机构 未知"], title: startTip },
    { name: "the zero start time", certificate: { issuer: "R11", not_before: "0001-01-01T00:00:00Z", not_after: "2026-07-15T04:00:00Z" },
      validity: "valid", lines: ["证书有效 · 剩余 30 天", "到期 2026-07-15 12:00（北京时间）", "签发机构 R11"], title: "" },
    { name: "an unreadable start time", certificate: { issuer: "R11", not_before: "last spring", not_after: "2026-07-15T04:00:00Z" },
      validity: "valid", lines: ["证书有效 · 剩余 30 天", "到期 2026-07-15 12:00（北京时间）", "签发机构 R11"], title: "" },
    { name: "the zero expiry", certificate: { issuer: "R11", not_before: started, not_after: "0001-01-01T00:00:00Z" } },
    { name: "the zero expiry with the zero start", certificate: { issuer: "R11", not_before: "0001-01-01T00:00:00Z", not_after: "0001-01-01T00:00:00Z" } },
    { name: "an unreadable expiry", certificate: { issuer: "R11", not_before: started, not_after: "2026-13-01T00:00:00Z" } },
    { name: "no expiry member", certificate: { issuer: "R11", not_before: started } },
    { name: "no certificate" },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const block = mappingCertificate({ name: "web", kind: "web", domain: "www.example.com", certificate: c.certificate });
      assert.equal(block.className, "certificate-info");
      if (!c.lines) {
        assert.equal(block.textContent, "暂无证书信息");
        assert.equal(block.children.length, 0);
        assert.equal(block.title, "");
        return;
      }
      assert.deepEqual(block.children.map((line) => line.textContent), c.lines);
      assert.equal(block.children[0].dataset.validity, c.validity);
      const time = block.children[1].children[0];
      assert.equal(time.tagName, "TIME");
      assert.equal(time.dateTime ?? time.getAttribute("datetime"), c.certificate.not_after);
      assert.equal(block.title || block.getAttribute("title") || "", c.title);
    });
  }
});
