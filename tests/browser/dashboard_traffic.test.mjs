// The traffic chart of the dashboard in headless Chromium: the agent forwards
// /traffic-history to the mock management server, whose answers the tests choose. The
// browser runs in New York time; bucket labels and the update time are Beijing time.
// Timed refreshes (every 15 s) are reached by moving the page's clock forward.
import assert from "node:assert/strict";
import { test } from "node:test";

import { closePage, openDashboardPage, texts, useDashboard, waitFor } from "./harness.mjs";
import { trafficDocument } from "./mock_management.mjs";

const KiB = 1024;
const retryText = "暂时无法读取服务器流量记录，稍后会自动重试。";
const notOffered = "当前服务器尚未提供设备流量历史。";
const disabledText = "设备或账号已停用，暂时无法查看流量。";

const env = useDashboard();

// A day of hourly buckets starting 2026-03-02 00:00 Beijing time (16:00 UTC the day
// before, 11:00 in New York): bucket i carries i KiB up and 2i KiB down; bucket 5 has
// no record.
const day = () => trafficDocument({
  count: 24, first: "2026-03-01T16:00:00Z", stepHours: 1,
  bytes: (i) => (i === 5 ? { observed: false } : { upload: i * KiB, download: 2 * i * KiB }),
  today: { upload: 5 * 1048576 + 512 * KiB, download: 3 * 1073741824 },
  sampledAt: "2026-03-02T15:04:05Z",
});
// Daily buckets from 2026-03-02 (Beijing), 7 or 30 of them.
const days = (count, bytes) => trafficDocument({
  count, first: "2026-03-01T16:00:00Z", stepHours: 24, bytes,
  today: { upload: 7 * KiB, download: 9 * KiB },
});

// The chart as shown.
function chart(page) {
  return page.evaluate(() => {
    const bars = [...document.querySelectorAll("#traffic-bars .traffic-bar")];
    return {
      shown: !document.getElementById("traffic-chart").hidden,
      message: document.getElementById("traffic-message").hidden ? null : document.getElementById("traffic-message").textContent,
      bars: bars.length,
      states: bars.map((b) => b.dataset.state),
      labels: bars.map((b) => b.getAttribute("aria-label")),
      titles: bars.map((b) => b.title),
      selected: bars.findIndex((b) => b.hasAttribute("data-selected")),
      axis: [...document.querySelectorAll("#traffic-axis > *")].map((e) => e.textContent),
      ticks: [...document.querySelectorAll("#traffic-labels > *")].map((e) => e.textContent),
      point: document.getElementById("traffic-point").textContent,
      updated: document.getElementById("traffic-updated").textContent,
      upload: document.getElementById("upload").textContent,
      download: document.getElementById("download").textContent,
      pressed: [...document.querySelectorAll("#traffic-ranges [data-range]")]
        .filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.dataset.range),
    };
  });
}

const barsShown = (page, n) => page.waitForFunction((count) => !document.getElementById("traffic-chart").hidden &&
  document.querySelectorAll("#traffic-bars .traffic-bar").length === count, n);
const messageShown = (page, text) => page.waitForFunction((t) => {
  const m = document.getElementById("traffic-message");
  return !m.hidden && m.textContent === t;
}, text);
const lastRange = () => env.server.requestsTo("traffic-history").at(-1)?.query.get("range");

test("a day: bars, axis, Beijing-time ticks, the chosen bar, tiles and update time", async () => {
  env.server.traffic = () => ({ json: day() });
  const { page, problems } = await openDashboardPage(env);
  await barsShown(page, 24);
  assert.equal(lastRange(), "24h");

  const shown = await chart(page);
  assert.equal(shown.message, null, "the message is hidden under a chart");
  assert.deepEqual(shown.pressed, ["24h"]);
  assert.equal(shown.states[0], "zero");
  assert.equal(shown.states[5], "missing");
  assert.deepEqual(new Set(shown.states.filter((_, i) => i !== 0 && i !== 5)), new Set(["measured"]));
  // The largest total: 23 KiB + 46 KiB.
  assert.deepEqual(shown.axis, ["69.0 KiB", "34.5 KiB", "0 B"]);
  assert.deepEqual(shown.ticks, ["00:00", "08:00", "15:00", "23:00"]);
  assert.equal(shown.labels[1], "3/2 01:00，上传 1.0 KiB，下载 2.0 KiB");
  assert.equal(shown.titles[1], shown.labels[1]);
  assert.equal(shown.labels[5], "3/2 05:00，无记录");
  assert.equal(shown.selected, 23, "the last bar is chosen");
  assert.equal(shown.point, "3/2 23:00\u3000上传 23.0 KiB\u3000下载 46.0 KiB");
  assert.equal(shown.upload, "5.5 MiB");
  assert.equal(shown.download, "3.0 GiB");
  assert.equal(shown.updated, "更新于 23:04:05");

  // Stacks: height against the largest total, download over upload by share.
  const stack = await page.evaluate(() => {
    const bar = document.querySelectorAll("#traffic-bars .traffic-bar")[23].querySelector(".traffic-stack");
    return { height: bar.style.height, parts: [...bar.children].map((s) => [s.className, s.style.height]) };
  });
  assert.deepEqual(stack.parts.map(([name]) => name), ["download-color", "upload-color"]);
  assert.equal(stack.height, "100%");
  assert.equal(parseFloat(stack.parts[0][1]).toFixed(2), "66.67");

  await page.hover("#traffic-bars li:nth-child(6) .traffic-bar");
  assert.equal(await page.textContent("#traffic-point"), "3/2 05:00\u3000无记录");
  await page.focus("#traffic-bars li:nth-child(3) .traffic-bar");
  assert.equal(await page.textContent("#traffic-point"), "3/2 02:00\u3000上传 2.0 KiB\u3000下载 4.0 KiB");
  await closePage(page, problems);
});

test("7 and 30 days: day labels at their positions, an all-zero range", async () => {
  env.server.traffic = (range) => ({
    json: range === "7d"
      ? days(7, (i) => ({ upload: (i + 1) * 1048576, download: 1536 * (i + 1) }))
      : range === "30d"
        ? days(30, (i) => (i % 2 ? { observed: false } : {}))
        : day(),
  });
  const { page, problems } = await openDashboardPage(env);
  await barsShown(page, 24);

  await page.click("#traffic-ranges [data-range='7d']");
  await barsShown(page, 7);
  assert.equal(lastRange(), "7d");
  let shown = await chart(page);
  assert.deepEqual(shown.pressed, ["7d"]);
  assert.deepEqual(shown.ticks, ["3/2", "3/4", "3/6", "3/8"]);
  assert.equal(shown.selected, 6);
  assert.equal(shown.point, "3/8\u3000上传 7.0 MiB\u3000下载 10.5 KiB");
  assert.equal(shown.labels[0], "3/2，上传 1.0 MiB，下载 1.5 KiB");
  assert.equal(shown.upload, "7.0 KiB");

  await page.click("#traffic-ranges [data-range='30d']");
  await barsShown(page, 30);
  assert.equal(lastRange(), "30d");
  shown = await chart(page);
  assert.deepEqual(shown.pressed, ["30d"]);
  assert.deepEqual(shown.ticks, ["3/2", "3/12", "3/21", "3/31"]);
  assert.deepEqual(shown.axis, ["—", "—", "0 B"]);
  assert.equal(shown.states[0], "zero");
  assert.equal(shown.states[1], "missing");
  assert.equal(shown.selected, 29);
  assert.equal(shown.point, "3/31\u3000无记录");
  assert.equal(shown.updated, "", "no update time without sampled_at");

  // Clicking the pressed range again loads nothing.
  const asked = env.server.requestsTo("traffic-history").length;
  await page.click("#traffic-ranges [data-range='30d']");
  await page.click("#traffic-ranges [data-range='24h']");
  await barsShown(page, 24);
  assert.equal(env.server.requestsTo("traffic-history").length, asked + 1);
  await closePage(page, problems);
});

test("a slow 7-day answer that ends after a later 30-day one is dropped", async () => {
  env.server.traffic = (range) => (range === "7d"
    ? { json: days(7, () => ({ upload: 1, download: 1 })), delayMs: 2500 }
    : range === "30d" ? { json: days(30, () => ({ upload: 5, download: 5 })) } : { json: day() });
  const { page, problems } = await openDashboardPage(env);
  await barsShown(page, 24);

  const slowAnswer = page.waitForEvent("requestfinished", (r) => r.url().includes("range=7d"));
  await page.click("#traffic-ranges [data-range='7d']");
  await waitFor(() => lastRange() === "7d", { what: "the 7-day request at the server" });
  assert.equal((await chart(page)).message, "正在读取流量统计…");
  await page.click("#traffic-ranges [data-range='30d']");
  await barsShown(page, 30);
  await slowAnswer;
  // Two round trips through the page's event loop after the body arrived.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  const shown = await chart(page);
  assert.equal(shown.bars, 30);
  assert.deepEqual(shown.pressed, ["30d"]);
  assert.deepEqual(shown.ticks, ["3/2", "3/12", "3/21", "3/31"]);
  assert.equal(env.server.requestsTo("traffic-history").filter((r) => r.query.get("range") === "7d").at(-1).answered, true);
  await closePage(page, problems);
});

test("failed refreshes: the message over the kept chart, a kept choice, 401 clears", async () => {
  env.server.traffic = () => ({ json: day() });
  const { page, problems } = await openDashboardPage(env, { beforeLoad: (page) => page.clock.install() });
  await barsShown(page, 24);

  // A timed refresh of the same range keeps the bar the user chose. The pointer leaves
  // the chart first: a new bar appearing under it would be chosen by that alone.
  await page.hover("#traffic-bars li:nth-child(9) .traffic-bar");
  await page.mouse.move(0, 0);
  const asked = () => env.server.requestsTo("traffic-history").length;
  let before = asked();
  await page.evaluate(() => { document.querySelector("#traffic-bars .traffic-bar").dataset.old = "1"; });
  await page.clock.fastForward(15000);
  await page.waitForFunction(() => document.querySelectorAll("#traffic-bars .traffic-bar").length === 24 &&
    !document.querySelector("#traffic-bars .traffic-bar").dataset.old);
  assert.equal(asked(), before + 1);
  let shown = await chart(page);
  assert.equal(shown.selected, 8);
  assert.equal(shown.point, "3/2 08:00\u3000上传 8.0 KiB\u3000下载 16.0 KiB");

  // Error documents: the agent's text, over the chart that stays.
  const failures = [
    [{ status: 500, json: { error: "server text that must not show" } }, retryText],
    [{ status: 404, json: { error: "no such thing" } }, notOffered],
    [{ json: { ...day(), buckets: day().buckets.slice(1) } }, retryText],
  ];
  for (const [answer, text] of failures) {
    env.server.traffic = () => answer;
    before = asked();
    await page.clock.fastForward(15000);
    await messageShown(page, text);
    assert.equal(asked(), before + 1);
    shown = await chart(page);
    assert.equal(shown.shown, true, text);
    assert.equal(shown.bars, 24, text);
    assert.equal(shown.upload, "5.5 MiB", text);
    assert.equal(shown.updated, "更新于 23:04:05", text);
  }

  // 401: the chart, the tiles, the update time and the choice go.
  env.server.traffic = () => ({ status: 401, json: { error: "disabled" } });
  await page.clock.fastForward(15000);
  await messageShown(page, disabledText);
  shown = await chart(page);
  assert.equal(shown.shown, false);
  assert.equal(shown.bars, 0);
  assert.equal(shown.point, "");
  assert.equal(shown.updated, "");
  assert.equal(shown.upload, "—");
  assert.equal(shown.download, "—");

  // Back again: the last bar is chosen, the earlier choice was forgotten.
  env.server.traffic = () => ({ json: day() });
  await page.clock.fastForward(15000);
  await barsShown(page, 24);
  shown = await chart(page);
  assert.equal(shown.message, null);
  assert.equal(shown.selected, 23);
  assert.equal(shown.upload, "5.5 MiB");
  await closePage(page, problems);
});

test("a first load that fails shows the message and no chart", async () => {
  env.server.traffic = () => ({ status: 404, json: {} });
  const { page, problems } = await openDashboardPage(env);
  await messageShown(page, notOffered);
  const shown = await chart(page);
  assert.equal(shown.shown, false);
  assert.equal(shown.upload, "—");
  assert.deepEqual(await texts(page, "#traffic-axis > *"), []);
  await closePage(page, problems);
});
