// The traffic chart: a stacked bar chart of the device's traffic history with range
// buttons, axis, tick labels and a detail line; and the byte formatter the page uses.
"use strict";

const trafficUnits = ["B", "KiB", "MiB", "GiB", "TiB"];

function trafficVolume(n) {
  if (n < 1024) return `${n} B`;
  const level = Math.min(4, Math.floor(Math.log(n) / Math.log(1024)));
  return `${(n / Math.pow(1024, level)).toFixed(1)} ${trafficUnits[level]}`;
}

const trafficRanges = { "24h": "近 24 小时", "7d": "近 7 天", "30d": "近 30 天" };
const trafficFormats = {
  day: new Intl.DateTimeFormat("zh-CN", { timeZone: "Asia/Shanghai", month: "numeric", day: "numeric" }),
  hour: new Intl.DateTimeFormat("zh-CN", { timeZone: "Asia/Shanghai", hour: "2-digit", hourCycle: "h23" }),
  clock: new Intl.DateTimeFormat("zh-CN", {
    timeZone: "Asia/Shanghai", hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23",
  }),
};
const trafficRetryText = "暂时无法更新流量统计，稍后自动重试。";
const trafficLoadingText = "正在读取流量统计…";
const trafficInterval = 15000;

function formatHour(date) {
  const hour = trafficFormats.hour.formatToParts(date).find((part) => part.type === "hour");
  return `${hour ? hour.value : ""}:00`;
}

function createTrafficChart({ load, renderSummary, onStatus }) {
  const element = (id) => document.getElementById(id);
  const ranges = element("traffic-ranges");
  const message = element("traffic-message");
  const chart = element("traffic-chart");
  const axis = element("traffic-axis");
  const bars = element("traffic-bars");
  const labels = element("traffic-labels");
  const point = element("traffic-point");
  const updated = element("traffic-updated");

  let range = "24h";
  let nextRefresh = 0;
  let request = 0;
  let chosen = "";
  let shown = false;

  const status = (kind) => { if (onStatus) onStatus(kind, trafficRanges[range]); };

  function bucketLabel(bucket) {
    const at = new Date(bucket.at);
    const day = trafficFormats.day.format(at);
    return range === "24h" ? `${day} ${formatHour(at)}` : day;
  }

  function showMessage(text) {
    message.textContent = text;
    message.hidden = false;
  }

  function clearChart(text) {
    chart.hidden = true;
    bars.replaceChildren();
    point.textContent = "";
    showMessage(text);
    shown = false;
  }

  function choose(button, bucket) {
    const previous = bars.querySelector("[data-selected]");
    if (previous) previous.removeAttribute("data-selected");
    button.setAttribute("data-selected", "");
    chosen = bucket.at;
    point.textContent = bucket.observed
      ? `${bucketLabel(bucket)}\u3000上传 ${trafficVolume(bucket.upload)}\u3000下载 ${trafficVolume(bucket.download)}`
      : `${bucketLabel(bucket)}\u3000无记录`;
  }

  function renderChart(buckets) {
    const hadFocus = bars.contains(document.activeElement);
    const total = (bucket) => bucket.upload + bucket.download;
    const scale = buckets.reduce((largest, bucket) => Math.max(largest, total(bucket)), 0);

    const axisLabels = scale > 0
      ? [trafficVolume(scale), trafficVolume(Math.floor(scale / 2)), "0 B"]
      : ["—", "—", "0 B"];
    axis.replaceChildren(...axisLabels.map((text) => {
      const label = document.createElement("span");
      label.textContent = text;
      return label;
    }));

    const items = [];
    const buttons = [];
    for (const bucket of buckets) {
      const sum = total(bucket);
      const button = document.createElement("button");
      button.type = "button";
      button.className = "traffic-bar";
      button.dataset.at = bucket.at;
      button.dataset.state = !bucket.observed ? "missing" : sum > 0 ? "measured" : "zero";
      const text = bucket.observed
        ? `${bucketLabel(bucket)}，上传 ${trafficVolume(bucket.upload)}，下载 ${trafficVolume(bucket.download)}`
        : `${bucketLabel(bucket)}，无记录`;
      button.setAttribute("aria-label", text);
      button.title = text;
      const stack = document.createElement("span");
      stack.className = "traffic-stack";
      stack.setAttribute("aria-hidden", "true");
      if (sum > 0) {
        stack.style.height = `${(sum / scale) * 100}%`;
        const download = document.createElement("span");
        download.className = "download-color";
        download.style.height = `${(bucket.download / sum) * 100}%`;
        const upload = document.createElement("span");
        upload.className = "upload-color";
        upload.style.height = `${(bucket.upload / sum) * 100}%`;
        stack.append(download, upload);
      }
      button.append(stack);
      const pick = () => choose(button, bucket);
      button.addEventListener("pointerenter", pick);
      button.addEventListener("focus", pick);
      button.addEventListener("click", pick);
      const item = document.createElement("li");
      item.append(button);
      items.push(item);
      buttons.push(button);
    }
    bars.replaceChildren(...items);

    const n = buckets.length;
    const positions = [...new Set([0, Math.round((n - 1) / 3), Math.round((2 * (n - 1)) / 3), n - 1])];
    labels.replaceChildren(...positions.filter((i) => i >= 0 && i < n).map((i) => {
      const label = document.createElement("span");
      const at = new Date(buckets[i].at);
      label.textContent = range === "24h" ? formatHour(at) : trafficFormats.day.format(at);
      label.style.left = n > 1 ? `${(i / (n - 1)) * 100}%` : "50%";
      return label;
    }));

    if (n === 0) return;
    let index = buckets.findIndex((bucket) => bucket.at === chosen);
    if (index < 0) index = n - 1;
    choose(buttons[index], buckets[index]);
    if (hadFocus) buttons[index].focus({ preventScroll: true });
  }

  function render(doc) {
    const sampled = new Date(doc.sampled_at);
    updated.textContent = !Number.isNaN(sampled.getTime()) && sampled.getUTCFullYear() > 1
      ? `更新于 ${trafficFormats.clock.format(sampled)}`
      : "";
    renderSummary(doc, trafficRanges[range]);
    message.hidden = true;
    chart.hidden = false;
    renderChart(doc.buckets || []);
    shown = true;
  }

  async function refresh(force = false) {
    const now = Date.now();
    if (!force && now < nextRefresh) return;
    nextRefresh = now + trafficInterval;
    const mine = ++request;
    try {
      const doc = await load(range);
      if (mine === request) render(doc);
    } catch (failure) {
      if (mine !== request) return;
      const text = failure && failure.status && failure.message ? failure.message : trafficRetryText;
      if (failure && failure.status === 401) {
        chosen = "";
        updated.textContent = "";
        clearChart(text);
        renderSummary(undefined, trafficRanges[range]);
      }
      if (!shown) status("unavailable");
      showMessage(text);
    }
  }

  function reset() {
    request++;
    chosen = "";
    updated.textContent = "";
    clearChart(trafficLoadingText);
    renderSummary(undefined, trafficRanges[range]);
    status("loading");
    nextRefresh = 0;
  }

  function select(key) {
    if (key === range || !(key in trafficRanges)) return;
    range = key;
    chosen = "";
    for (const button of ranges.querySelectorAll("[data-range]")) {
      button.setAttribute("aria-pressed", button.dataset.range === key ? "true" : "false");
    }
    clearChart(trafficLoadingText);
    status("loading");
    refresh(true);
  }

  ranges.addEventListener("click", (event) => {
    const button = event.target.closest("[data-range]");
    if (button && ranges.contains(button)) select(button.dataset.range);
  });

  return { refresh, reset };
}
