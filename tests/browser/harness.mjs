// What the browser tests share: the built agent run against the mock management server
// with the stand-in frpc, headless Chromium driven by playwright-core, a page that keeps
// the console's errors, and real Ed25519 keys from ssh-keygen.
//
//   const env = useDashboard();                 // server, agent and browser for the file's tests
//   test("...", async () => {
//     const { page, problems } = await openDashboardPage(env);
//     ...
//     await closePage(page, problems);          // no script errors, then the page's context goes
//   });
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { MockManagement, deviceFile } from "./mock_management.mjs";

// Every agent still running goes with the test process, however that ends.
const running = new Set();
const killAgents = () => {
  for (const child of running) child.kill("SIGKILL");
};
process.on("exit", killAgents);
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(signal, () => {
    killAgents();
    process.exit(1);
  });
}

function requiredFile(variable, what) {
  const file = process.env[variable];
  if (!file) throw new Error(`${variable} is not set: it names ${what} (ctest sets it)`);
  if (!existsSync(file)) throw new Error(`${variable}=${file} does not exist: build ${what} first`);
  return file;
}

// Polls `probe` until it returns a truthy value, which it returns; fails after `timeout`.
export async function waitFor(probe, { timeout = 10000, interval = 50, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

// `mossgate-client run` on a dashboard port of its own (-listen 127.0.0.1:0) with its own
// data directory, trusting the server's CA. Ends with stop(), or when the test process
// exits however it exits.
export async function startAgent(server, dir) {
  const exe = requiredFile("MOSSGATE_CLIENT_EXE", "the agent executable");
  const frpc = requiredFile("MOSSGATE_FRPC_STANDIN", "the stand-in frpc");
  const data = join(dir, "data");
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, "device.json"), deviceFile(), { mode: 0o600 });
  const env = { ...process.env, SSL_CERT_FILE: server.caFile };
  for (const name of ["HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"]) {
    delete env[name];
  }
  const child = spawn(exe, ["run", "-data", data, "-server", server.url,
    "-listen", "127.0.0.1:0", "-frpc", frpc], { env, stdio: ["ignore", "ignore", "pipe"] });
  running.add(child);
  let log = "";
  let exited = null;
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => { log += chunk; });
  const ended = new Promise((resolve) => child.once("exit", (code, signal) => {
    exited = { code, signal };
    running.delete(child);
    resolve();
  }));
  const port = await waitFor(() => {
    if (exited) throw new Error(`the agent ended (${JSON.stringify(exited)}):\n${log}`);
    const m = /Client dashboard: http:\/\/127\.0\.0\.1:(\d+)/.exec(log);
    return m && m[1];
  }, { what: "the agent's dashboard line" });
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    log: () => log,
    async stop() {
      if (!exited) child.kill("SIGKILL");
      await ended;
    },
  };
}

// The agent's /status document, fetched from the test.
export async function agentStatus(agent) {
  const response = await fetch(`${agent.origin}/status`);
  return response.json();
}

// A mock server and an agent serving the dashboard, with their temporary folder; stop()
// ends all of it.
export async function startDashboard() {
  const dir = mkdtempSync(join(tmpdir(), "mossgate-browser-"));
  const server = await MockManagement.start(dir);
  let agent;
  const stop = async () => {
    if (agent) await agent.stop();
    await server.close();
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    agent = await startAgent(server, dir);
    // The agent has the configuration once its first report went out.
    await waitFor(() => server.requestsTo("report").length > 0, { what: "the agent's first report" });
  } catch (error) {
    await stop();
    throw error;
  }
  return { dir, server, agent, stop };
}

// The set-up of a test file whose tests share one mock server, one agent and one browser:
// hooks that start them before the file's first test and end them after its last. The
// object returned gets startDashboard()'s members (dir, server, agent) and `browser` in
// the first hook, which then runs `prepare(env)` for what the file adds (a `before` hook
// of the file's own may start before this one has finished).
export function useDashboard(prepare = () => {}) {
  const env = {};
  before(async () => {
    Object.assign(env, await startDashboard());
    env.browser = await launchBrowser();
    await prepare(env);
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.stop) await env.stop();
  });
  return env;
}

export async function launchBrowser() {
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch (error) {
    throw new Error(`playwright-core is not installed: run \`npm ci\` in the repository root (${error.message})`);
  }
  const executablePath = process.env.CHROMIUM || "/usr/bin/chromium";
  if (!existsSync(executablePath)) {
    throw new Error(`Chromium is not at ${executablePath}: install the Debian package chromium (tools/install-packages.sh) or set CHROMIUM`);
  }
  return chromium.launch({
    executablePath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-background-networking"],
  });
}

// A page in a context of its own, in New York time (the page must show Beijing time
// whatever the browser's zone). `problems` collects the console's errors and uncaught
// exceptions; a Content-Security-Policy violation is reported on the console as well.
export async function openPage(browser, contextOptions = {}) {
  const context = await browser.newContext({
    timezoneId: "America/New_York",
    viewport: { width: 1100, height: 900 },
    ...contextOptions,
  });
  const page = await context.newPage();
  const problems = { console: [], pageErrors: [] };
  page.on("console", (message) => {
    if (message.type() === "error") problems.console.push(message.text());
  });
  page.on("pageerror", (error) => problems.pageErrors.push(String(error && error.stack || error)));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return { context, page, problems };
}

// A page of its own (openPage) on the dashboard of `agent` (the file's agent by default) at
// `path`; `beforeLoad(page)` runs before the page is loaded (to install a clock, say).
export async function openDashboardPage(env, { agent = env.agent, path = "/", beforeLoad } = {}) {
  const opened = await openPage(env.browser);
  if (beforeLoad) await beforeLoad(opened.page);
  await opened.page.goto(`${agent.origin}${path}`);
  return opened;
}

// Waits until the page has read the agent's status once: the status line no longer says
// that it is reading (the page's panels are set up by then).
export function statusLineFilled(page) {
  return page.waitForFunction(() => document.getElementById("state").textContent !== "正在读取本地服务状态");
}

// The end of a test's page: no script errors in it, then its context closed.
export async function closePage(page, problems) {
  assertNoScriptErrors(problems);
  await page.context().close();
}

// No uncaught exception, no CSP violation and no console error other than the browser's
// own note on a request that failed (the page shows those failures as texts; a test
// checks the texts).
export function assertNoScriptErrors(problems) {
  assert.deepEqual(problems.pageErrors, [], "uncaught exceptions in the page");
  const errors = problems.console.filter((text) => !text.startsWith("Failed to load resource:"));
  assert.deepEqual(errors, [], "console errors (script errors or CSP violations)");
}

// The texts of the elements matching `selector`.
export function texts(page, selector) {
  return page.locator(selector).allTextContents();
}

// Real OpenSSH keys made with ssh-keygen in `dir`: the .pub line ("type base64 comment").
export function makeKey(dir, type, name, comment = "operator@workstation") {
  const file = join(dir, name);
  rmSync(file, { force: true });
  rmSync(`${file}.pub`, { force: true });
  execFileSync("ssh-keygen", ["-q", "-t", type, "-N", "", "-C", comment, "-f", file],
    { stdio: ["ignore", "ignore", "pipe"] });
  return readFileSync(`${file}.pub`, "utf8");
}

// An Ed25519 key whose base64 holds both "+" and "/" (so escaping them is exercised),
// as its .pub line.
export function makeEd25519KeyWithPlusAndSlash(dir) {
  for (let i = 0; i < 300; i++) {
    const line = makeKey(dir, "ed25519", "escaped_key");
    const base64 = line.split(" ")[1];
    if (base64.includes("+") && base64.includes("/")) return line;
  }
  throw new Error("ssh-keygen gave no Ed25519 key with both + and / in 300 tries");
}

// The key as open-ui puts it into the address: query escaping, a blank as "+".
export function queryEscape(text) {
  let out = "";
  for (const byte of Buffer.from(text, "utf8")) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9\-._~]/.test(c)) out += c;
    else if (c === " ") out += "+";
    else out += `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return out;
}

// Has the server answer reports with `views` and waits until the agent serves them.
export async function showViews({ server, agent }, views) {
  server.views = views;
  const ids = views.map((v) => v.id).join(",");
  await waitFor(async () => (await agentStatus(agent)).mappings.map((m) => m.id).join(",") === ids,
    { what: "the agent to serve the new rows" });
}

// Publishes a configuration and waits until the agent serves its revision.
export async function publishConfig({ server, agent }, fields) {
  server.publish(fields);
  const revision = server.snapshot.revision;
  await waitFor(async () => (await agentStatus(agent)).revision === revision,
    { what: `the agent to apply revision ${revision}` });
}

// A time as the page shows it: "YYYY-MM-DD hh:mm" in Beijing time (UTC+8, no daylight
// saving), worked out without Intl.
export function beijingMinute(milliseconds) {
  const d = new Date(milliseconds + 8 * 3600000);
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())} ` +
    `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
}
