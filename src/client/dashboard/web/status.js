// The dashboard page: polls /status and fills the state, the server, the tiles and the
// mappings table; drives the traffic chart of traffic.js; shows the operator's SSH key.
"use strict";

const states = {
  ready: "已生效",
  pending: "待同步",
  offline: "设备离线",
  disabled: "已停用",
  error: "发布失败",
  target_down: "目标不可达",
  dns_pending: "等待 DNS",
  cert_pending: "签发证书",
  cert_error: "证书签发失败",
};

const statusInterval = 1800;
const unreachableText = "暂时无法连接本地服务，正在重试";
const byId = (id) => document.getElementById(id);

function address(host, port) {
  return host.includes(":") ? `[${host}]:${port}` : `${host}:${port}`;
}

function cell(...children) {
  const td = document.createElement("td");
  td.append(...children);
  return td;
}

function mappingRow(mapping, host) {
  const entry = mapping.kind === "web"
    ? cell(`https://${mapping.domain}`, mappingCertificate(mapping))
    : cell(address(mapping.domain || host, mapping.remote_port));

  const badge = document.createElement("span");
  badge.className = "badge";
  badge.dataset.state = mapping.status;
  badge.textContent = Object.hasOwn(states, mapping.status) ? states[mapping.status] : mapping.status;
  const statusCell = cell(badge);
  if (mapping.message) {
    const detail = document.createElement("div");
    detail.className = "detail";
    detail.textContent = mapping.message;
    statusCell.append(detail);
  }

  const row = document.createElement("tr");
  row.append(
    cell(mapping.name),
    cell(address(mapping.target, mapping.local_port)),
    entry,
    statusCell,
    cell(`${trafficVolume(mapping.upload)} / ${trafficVolume(mapping.download)}`),
    cell(String(mapping.connections)),
  );
  return row;
}

async function refreshStatus() {
  try {
    const response = await fetch("/status", { cache: "no-store" });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const view = await response.json();
    const mappings = view.mappings;
    if (!Array.isArray(mappings)) throw new Error("unexpected status document");

    byId("server").textContent = view.host;
    byId("device").textContent = view.alias || "连接状态";
    byId("state").textContent = view.state;
    byId("connections").textContent = String(mappings.reduce((sum, m) => sum + m.connections, 0));
    byId("empty").hidden = mappings.length > 0;
    byId("table").hidden = mappings.length === 0;

    const rows = document.createDocumentFragment();
    for (const mapping of mappings) rows.append(mappingRow(mapping, view.host));
    byId("rows").replaceChildren(rows);
  } catch {
    byId("state").textContent = unreachableText;
  }
}

async function loadTraffic(range) {
  const response = await fetch(`/traffic-history?range=${encodeURIComponent(range)}`, { cache: "no-store" });
  const doc = await response.json();
  if (!response.ok) {
    const failure = new Error(doc && doc.error);
    failure.status = response.status;
    throw failure;
  }
  return doc;
}

function renderTrafficSummary(snapshot) {
  byId("upload").textContent = snapshot ? trafficVolume(snapshot.today.upload) : "—";
  byId("download").textContent = snapshot ? trafficVolume(snapshot.today.download) : "—";
}

// The operator's public key: "ssh-ed25519", blanks, the 68 base64 characters of the SSH
// wire form of a 32-byte key, and an optional comment. The normalised form drops the
// comment; anything else gives "".
const operatorKeyLimit = 4096;
const operatorKeyPattern = /^ssh-ed25519[ \t]+([A-Za-z0-9+/]{68})(?:[ \t]+[^\r\n]*)?$/;
const ed25519WirePrefix = "\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20";

function parseOperatorKey(text) {
  if (typeof text !== "string" || text.length > operatorKeyLimit) return "";
  const match = operatorKeyPattern.exec(text.trim());
  if (!match) return "";
  let wire;
  try {
    wire = atob(match[1]);
  } catch {
    return "";
  }
  if (wire.length !== 51 || !wire.startsWith(ed25519WirePrefix)) return "";
  return `ssh-ed25519 ${match[1]}`;
}

const operatorKeyStorage = "frp.operator.publicKey";
const operatorKeyParameter = "operator-key";
const operatorKeyHint = "从开始菜单打开 Mossgate 客户端以读取默认公钥，或选择 Ed25519 的 .pub 文件。";
const operatorKeyReady = "将此公钥粘贴到后台的一次性 SSH 申请。";
const operatorKeyInvalidFile = "请选择有效的 Ed25519 公钥（.pub 文件）。";
const operatorKeyReadFailed = "读取文件失败，请重新选择公钥文件。";
const operatorKeyCopied = "已复制运维公钥，可以粘贴到后台申请。";
const operatorKeySelected = "已选中公钥，请按 Ctrl+C 复制。";

let operatorKey = "";

function showKey(value) {
  operatorKey = value;
  const area = byId("operator-key-value");
  area.value = value;
  area.hidden = value === "";
  byId("copy-operator-key").disabled = value === "";
  byId("operator-key-message").textContent = value ? operatorKeyReady : operatorKeyHint;
  try {
    if (value) sessionStorage.setItem(operatorKeyStorage, value);
    else sessionStorage.removeItem(operatorKeyStorage);
  } catch {
    // Storage may be disabled; the key still shows for this page.
  }
}

function storedOperatorKey() {
  try {
    return sessionStorage.getItem(operatorKeyStorage) || "";
  } catch {
    return "";
  }
}

// A key in the fragment counts only when the page was opened directly (open-ui hands the
// address to the shell); from anywhere else it is dropped, so a link cannot plant a key.
function initialOperatorKey() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  if (!fragment.has(operatorKeyParameter)) return parseOperatorKey(storedOperatorKey());
  history.replaceState(history.state, "", location.pathname + location.search);
  if (document.documentElement.dataset.localLaunch === "true") {
    return parseOperatorKey(fragment.get(operatorKeyParameter));
  }
  return parseOperatorKey(storedOperatorKey());
}

async function takeKeyFile(input, chooser) {
  const file = input.files && input.files[0];
  input.value = "";
  if (!file) return;
  const message = byId("operator-key-message");
  if (!file.name.toLowerCase().endsWith(".pub") || file.size > operatorKeyLimit) {
    message.textContent = operatorKeyInvalidFile;
    return;
  }
  chooser.disabled = true;
  try {
    const key = parseOperatorKey(await file.text());
    if (key) showKey(key);
    else message.textContent = operatorKeyInvalidFile;
  } catch {
    message.textContent = operatorKeyReadFailed;
  } finally {
    chooser.disabled = false;
  }
}

async function copyOperatorKey() {
  if (!operatorKey) return;
  const message = byId("operator-key-message");
  try {
    await navigator.clipboard.writeText(operatorKey);
    message.textContent = operatorKeyCopied;
  } catch {
    const area = byId("operator-key-value");
    area.focus();
    area.select();
    message.textContent = operatorKeySelected;
  }
}

function setupOperatorKey() {
  const input = byId("operator-key-file");
  const chooser = byId("choose-operator-key");
  chooser.addEventListener("click", () => input.click());
  input.addEventListener("change", () => takeKeyFile(input, chooser));
  byId("copy-operator-key").addEventListener("click", copyOperatorKey);
  showKey(initialOperatorKey());
}

function startPage() {
  const trafficChart = createTrafficChart({ load: loadTraffic, renderSummary: renderTrafficSummary });
  setupOperatorKey();
  refreshStatus();
  setInterval(refreshStatus, statusInterval);
  trafficChart.refresh();
  setInterval(() => trafficChart.refresh(), trafficInterval);
}

// Loaded outside a page (the script tests) it only defines its functions.
if (typeof document !== "undefined") startPage();
