// The dashboard page: polls /status and fills the state, the server, the tiles and the
// mappings table; drives the traffic chart of traffic.js.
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

const trafficChart = createTrafficChart({ load: loadTraffic, renderSummary: renderTrafficSummary });

refreshStatus();
setInterval(refreshStatus, statusInterval);
trafficChart.refresh();
setInterval(() => trafficChart.refresh(), trafficInterval);
