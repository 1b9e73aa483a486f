// The dashboard page in headless Chromium, served by the real agent, fed by the mock
// management server: the header, the mappings table with its badges, addresses and
// certificate blocks, markup from the server shown as text, the empty state and the
// state when /status cannot be reached.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";

import {
  agentStatus, beijingMinute, closePage, openDashboardPage, publishConfig, showViews, startAgent,
  useDashboard,
} from "./harness.mjs";
import { trafficDocument, view } from "./mock_management.mjs";

const day = 86400000;
const zeroTime = "0001-01-01T00:00:00Z";

const env = useDashboard();

// Opens the page as a typed address and waits until it shows `rowCount` rows.
async function openDashboard(rowCount) {
  const opened = await openDashboardPage(env);
  await opened.page.waitForFunction((n) => document.getElementById("state").textContent === "已连接服务器" &&
    document.querySelectorAll("#rows tr").length === n, rowCount);
  return opened;
}

// What the table shows, row by row.
function tableRows(page) {
  return page.evaluate(() => [...document.querySelectorAll("#rows tr")].map((tr) => {
    const cells = [...tr.children];
    const badge = cells[3].querySelector(".badge");
    const detail = cells[3].querySelector(".detail");
    const block = cells[2].querySelector(".certificate-info");
    return {
      cellCount: cells.length,
      name: cells[0].textContent,
      target: cells[1].textContent,
      entry: block ? cells[2].firstChild.textContent : cells[2].textContent,
      badge: badge.textContent,
      badgeState: badge.dataset.state,
      detail: detail ? detail.textContent : null,
      traffic: cells[4].textContent,
      connections: cells[5].textContent,
      certificate: block && {
        text: block.textContent,
        lines: [...block.children].map((line) => line.textContent),
        validity: block.querySelector("[data-validity]")?.dataset.validity ?? null,
        datetime: block.querySelector("time")?.getAttribute("datetime") ?? null,
        title: block.hasAttribute("title") ? block.title : null,
      },
    };
  }));
}

test("every status label, an unknown status verbatim, addresses and counters", async () => {
  const labels = {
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
  const views = Object.keys(labels).map((status, i) => view({
    name: `svc-${status}`, status, local_port: 3000 + i, remote_port: 23000 + i, connections: i,
  }));
  views.push(
    view({ name: "unknown", status: "quarantined_by_admin", message: "等待管理员复核" }),
    view({ name: "ipv6 target", target: "fd00::12", local_port: 22, remote_port: 2201,
      upload: 1536, download: 3 * 1048576, connections: 4 }),
    view({ name: "own domain", domain: "ssh.example.net", remote_port: 2222 }),
    view({ name: "ipv6 domain", domain: "2001:db8::1", remote_port: 2223 }),
  );
  await showViews(env, views);
  const { page, problems } = await openDashboard(views.length);

  const rows = await tableRows(page);
  for (const [i, status] of Object.keys(labels).entries()) {
    assert.equal(rows[i].cellCount, 6);
    assert.equal(rows[i].name, `svc-${status}`);
    assert.equal(rows[i].badge, labels[status], status);
    assert.equal(rows[i].badgeState, status);
    assert.equal(rows[i].detail, null, "no detail line without a message");
    assert.equal(rows[i].target, `127.0.0.1:${3000 + i}`);
    assert.equal(rows[i].entry, `frp.example.com:${23000 + i}`, "an empty domain shows the server's host");
    assert.equal(rows[i].traffic, "0 B / 0 B");
    assert.equal(rows[i].connections, String(i));
  }
  const [unknown, ipv6, ownDomain, ipv6Domain] = rows.slice(9);
  assert.equal(unknown.badge, "quarantined_by_admin");
  assert.equal(unknown.badgeState, "quarantined_by_admin");
  assert.equal(unknown.detail, "等待管理员复核");
  assert.equal(ipv6.target, "[fd00::12]:22");
  assert.equal(ipv6.traffic, "1.5 KiB / 3.0 MiB");
  assert.equal(ownDomain.entry, "ssh.example.net:2222");
  assert.equal(ipv6Domain.entry, "[2001:db8::1]:2223");

  // 0 + 1 + ... + 8 from the labelled rows, 4 from the IPv6 one.
  assert.equal(await page.textContent("#connections"), "40");
  assert.equal(await page.textContent("#server"), "frp.example.com");
  assert.equal(await page.isVisible("#table"), true);
  assert.equal(await page.isVisible("#empty"), false);
  await closePage(page, problems);
});

test("the heading shows the alias, or 连接状态 when it is empty", async () => {
  await showViews(env, []);
  const { page, problems } = await openDashboard(0);
  assert.equal(await page.textContent("#device"), "连接状态");
  await publishConfig(env, { alias: "lab-pc-3", host: "tunnel.example.org" });
  await page.waitForFunction(() => document.getElementById("device").textContent === "lab-pc-3");
  assert.equal(await page.textContent("#server"), "tunnel.example.org");
  await publishConfig(env, { alias: "", host: "frp.example.com" });
  await page.waitForFunction(() => document.getElementById("device").textContent === "连接状态");
  await closePage(page, problems);
});

test("certificate blocks of web mappings, in Beijing time", async () => {
  const now = Date.now();
  // Whole minutes, half a day off a day boundary: the day counts do not depend on the
  // seconds between this line and the page's drawing.
  const at = (offset) => {
    const t = Math.floor((now + offset) / 60000) * 60000;
    return { ms: t, text: new Date(t).toISOString().replace(".000Z", "Z") };
  };
  const issued = at(-30 * day);
  const cases = [
    { name: "valid", certificate: { issuer: "Mossgate Test CA", not_before: issued.text, after: at(60.5 * day) },
      status: "证书有效 · 剩余 61 天", validity: "valid" },
    { name: "expiring", certificate: { issuer: "R11", not_before: issued.text, after: at(5.5 * day) },
      status: "证书即将到期 · 剩余 6 天", validity: "expiring" },
    { name: "last hours", certificate: { issuer: "R11", not_before: issued.text, after: at(2 * 3600000) },
      status: "证书即将到期 · 剩余不足 1 天", validity: "expiring" },
    { name: "expired", certificate: { issuer: "R11", not_before: at(-90 * day).text, after: at(-3 * day) },
      status: "证书已过期", validity: "expired" },
    { name: "pending", certificate: { issuer: "R11", not_before: at(2.5 * day).text, after: at(90.5 * day) },
      status: "证书尚未生效", validity: "pending" },
    { name: "no issuer", certificate: { issuer: "", not_before: issued.text, after: at(30.5 * day) },
      status: "证书有效 · 剩余 31 天", validity: "valid", issuer: "未知" },
    // The server left not_before out: the agent passes the zero time on.
    { name: "no start", certificate: { issuer: "R11", after: at(20.5 * day) },
      status: "证书有效 · 剩余 21 天", validity: "valid" },
    { name: "no certificate" },
    { name: "zero expiry", certificate: { issuer: "R11", not_before: issued.text, not_after: zeroTime } },
  ];
  const views = cases.map((c) => {
    const fields = { name: c.name, kind: "web", domain: `${c.name.replace(" ", "-")}.example.com`, status: "ready" };
    if (c.certificate) {
      const { after: expiry, ...rest } = c.certificate;
      fields.certificate = expiry ? { ...rest, not_after: expiry.text } : rest;
    }
    return view(fields);
  });
  await showViews(env, views);
  const served = (await agentStatus(env.agent)).mappings;
  const { page, problems } = await openDashboard(views.length);
  const rows = await tableRows(page);

  for (const [i, c] of cases.entries()) {
    const shown = rows[i];
    assert.equal(shown.entry, `https://${views[i].domain}`, c.name);
    assert.ok(shown.certificate, `${c.name}: a certificate block`);
    if (!c.status) {
      assert.equal(shown.certificate.text, "暂无证书信息", c.name);
      assert.deepEqual(shown.certificate.lines, [], c.name);
      continue;
    }
    const expiry = c.certificate.after;
    assert.deepEqual(shown.certificate.lines, [
      c.status,
      `到期 ${beijingMinute(expiry.ms)}（北京时间）`,
      `签发机构 ${c.issuer ?? c.certificate.issuer}`,
    ], c.name);
    assert.equal(shown.certificate.validity, c.validity, c.name);
    // The machine-readable expiry is the text the agent served, as it is.
    assert.equal(shown.certificate.datetime, served[i].certificate.not_after, c.name);
    const start = c.certificate.not_before;
    assert.equal(shown.certificate.title,
      start ? `证书有效期自 ${beijingMinute(Date.parse(start))}（北京时间）开始` : null, c.name);
  }
  // The zero start time reached the page as such, and made no "not yet valid" block.
  assert.equal(served[6].certificate.not_before, zeroTime);
  assert.ok(!rows.some((r) => r.certificate.text.includes("证书尚未生效") && r.name !== "pending"));
  await closePage(page, problems);
});

test("markup from the server is shown as text, never parsed", async () => {
  const markup = {
    name: "<img src=x onerror=\"window.__injected='name'\"><b>bold</b>",
    message: "<script>window.__injected='message'</script>&amp; done",
    status: "<u>odd</u>",
    domain: "<i>www</i>.example.com",
    issuer: "<em onmouseover=\"window.__injected='issuer'\">CA</em>",
    alias: "<svg onload=\"window.__injected='alias'\"></svg>lab",
  };
  const views = [
    view({ name: markup.name, status: markup.status, message: markup.message }),
    view({ name: "web", kind: "web", domain: markup.domain, certificate: {
      issuer: markup.issuer, not_before: new Date(Date.now() - day).toISOString(),
      not_after: new Date(Date.now() + 40.5 * day).toISOString(),
    } }),
  ];
  await showViews(env, views);
  await publishConfig(env, { alias: markup.alias });
  const { page, problems } = await openDashboard(2);
  await page.waitForFunction((alias) => document.getElementById("device").textContent === alias, markup.alias);
  const rows = await tableRows(page);
  assert.equal(rows[0].name, markup.name);
  assert.equal(rows[0].badge, markup.status);
  assert.equal(rows[0].detail, markup.message);
  assert.equal(rows[1].entry, `https://${markup.domain}`);
  assert.equal(rows[1].certificate.lines[2], `签发机构 ${markup.issuer}`);
  const parsed = await page.evaluate(() => ({
    elements: document.querySelectorAll(":is(#rows, #device) :is(img, b, script, u, i, em, svg)").length,
    injected: window.__injected ?? null,
  }));
  assert.deepEqual(parsed, { elements: 0, injected: null });
  await closePage(page, problems);
  await publishConfig(env, { alias: "" });
});

test("no mappings: the empty note, no table, 0 connections; rows bring the table back", async () => {
  await showViews(env, []);
  const { page, problems } = await openDashboard(0);
  assert.equal(await page.textContent("#connections"), "0");
  assert.equal(await page.isVisible("#empty"), true);
  assert.equal(await page.textContent("#empty"), "等待服务器同步映射。");
  assert.equal(await page.isVisible("#table"), false);

  await showViews(env, [view({ name: "one", connections: 2 })]);
  await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 1);
  assert.equal(await page.isVisible("#empty"), false);
  assert.equal(await page.isVisible("#table"), true);
  assert.equal(await page.textContent("#connections"), "2");

  await showViews(env, []);
  await page.waitForFunction(() => !document.getElementById("empty").hidden);
  assert.equal(await page.isVisible("#table"), false);
  assert.equal(await page.textContent("#connections"), "0");
  await closePage(page, problems);
});

test("when /status cannot be reached the page says so and keeps the table", async () => {
  // An agent of this test's own, ended half-way.
  const dir = join(env.dir, "failing-agent");
  mkdirSync(dir);
  const agent = await startAgent(env.server, dir);
  try {
    const views = [view({ name: "kept", connections: 3, upload: 2048 })];
    await showViews({ server: env.server, agent }, views);
    const { page, problems } = await openDashboardPage(env, { agent });
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 1 &&
      !document.getElementById("traffic-chart").hidden);
    await agent.stop();

    await page.waitForFunction(() => document.getElementById("state").textContent === "暂时无法连接本地服务，正在重试");
    const rows = await tableRows(page);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].name, "kept");
    assert.equal(rows[0].traffic, "2.0 KiB / 0 B");
    assert.equal(await page.textContent("#connections"), "3");
    assert.equal(await page.isVisible("#table"), true);

    // The traffic chart cannot load either: no HTTP status, so the general retry text;
    // the chart of the earlier answer was cleared by the range change.
    await page.click("#traffic-ranges [data-range='7d']");
    await page.waitForFunction(() => document.getElementById("traffic-message").textContent ===
      "暂时无法更新流量统计，稍后自动重试。");
    assert.equal(await page.isVisible("#traffic-chart"), false);
    await closePage(page, problems);
  } finally {
    await agent.stop();
  }
});

test("a dashboard with mappings of several states and a day of traffic", async () => {
  const hourly = [3, 2, 1, 1, 1, 2, 6, 14, 22, 25, 24, 21, 19, 23, 26, 24, 20, 16, 12, 10, 9, 8, 6, 4];
  env.server.traffic = () => ({
    json: trafficDocument({
      count: 24, first: "2026-12-14T07:00:00Z", stepHours: 1,
      bytes: (i) => ({ upload: hourly[i] * 9 * 1048576, download: hourly[i] * 31 * 1048576, observed: i !== 3 }),
      today: { upload: Math.round(1.2 * 1073741824), download: Math.round(4.3 * 1073741824) },
      sampledAt: "2026-12-15T06:08:22Z",
    }),
  });
  const soon = Date.now();
  const views = [
    view({ name: "内网门户", kind: "web", domain: "portal.lab.example.com", target: "192.168.10.20",
      local_port: 443, remote_port: 443, upload: 48 * 1048576, download: 612 * 1048576, connections: 5,
      certificate: { issuer: "R11", not_before: new Date(soon - 20 * day).toISOString(),
        not_after: new Date(soon + 70.5 * day).toISOString() } }),
    view({ name: "SSH 跳板", target: "192.168.10.5", local_port: 22, remote_port: 22022,
      upload: 3 * 1048576, download: 11 * 1048576, connections: 1 }),
    view({ name: "打印服务", target: "192.168.10.31", local_port: 9100, remote_port: 29100,
      status: "target_down", message: "dial tcp 192.168.10.31:9100: connect: connection refused" }),
    view({ name: "测试数据库", target: "fd00:10::7", local_port: 5432, remote_port: 25432, status: "disabled" }),
  ];
  await showViews(env, views);
  await publishConfig(env, { alias: "lab-pc-3" });
  const { page, problems } = await openDashboard(views.length);
  await page.waitForFunction(() => document.getElementById("device").textContent === "lab-pc-3" &&
    document.querySelectorAll("#traffic-bars .traffic-bar").length === 24);
  assert.equal(await page.textContent("#upload"), "1.2 GiB");
  assert.equal(await page.textContent("#download"), "4.3 GiB");
  assert.equal(await page.textContent("#traffic-updated"), "更新于 14:08:22");
  assert.equal(await page.textContent("#connections"), "6");
  const shot = process.env.MOSSGATE_SCREENSHOT;
  if (shot) {
    mkdirSync(dirname(shot), { recursive: true });
    await page.screenshot({ path: shot, fullPage: true });
  }
  await closePage(page, problems);
  await publishConfig(env, { alias: "" });
});
