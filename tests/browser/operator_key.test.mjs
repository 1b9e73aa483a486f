// The operator-key panel of the dashboard in headless Chromium, served by the real agent:
// the key in the address fragment (taken only when the page was opened directly, which
// the agent learns from Sec-Fetch-Site: none), the per-tab storage, the file chooser and
// the copy button. Keys are real, made by ssh-keygen.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  closePage, makeEd25519KeyWithPlusAndSlash, makeKey, openPage, queryEscape,
  statusLineFilled, useDashboard,
} from "./harness.mjs";

const storageKey = "frp.operator.publicKey";
const hint = "从开始菜单打开 Mossgate 客户端以读取默认公钥，或选择 Ed25519 的 .pub 文件。";
const ready = "将此公钥粘贴到后台的一次性 SSH 申请。";
const invalidFile = "请选择有效的 Ed25519 公钥（.pub 文件）。";

let keyA; // "ssh-ed25519 <base64>" with "+" and "/" in the base64
let keyB;
let lineA; // keyA's .pub line, with its comment
let lineB;
let rsaLine;
const env = useDashboard(({ dir }) => {
  lineA = makeEd25519KeyWithPlusAndSlash(dir);
  lineB = makeKey(dir, "ed25519", "second_key", "second@workstation");
  rsaLine = makeKey(dir, "rsa", "rsa_key");
  keyA = lineA.split(" ").slice(0, 2).join(" ");
  keyB = lineB.split(" ").slice(0, 2).join(" ");
});

// The panel as shown, and what the tab stores.
function panel(page) {
  return page.evaluate((name) => {
    const area = document.getElementById("operator-key-value");
    return {
      key: area.hidden ? null : area.value,
      copyEnabled: !document.getElementById("copy-operator-key").disabled,
      chooseEnabled: !document.getElementById("choose-operator-key").disabled,
      message: document.getElementById("operator-key-message").textContent,
      stored: sessionStorage.getItem(name),
      localLaunch: document.documentElement.dataset.localLaunch,
    };
  }, storageKey);
}

const noKey = { key: null, copyEnabled: false, chooseEnabled: true, message: hint, stored: null };
const showing = (key) => ({ key, copyEnabled: true, chooseEnabled: true, message: ready, stored: key });
const withoutLaunch = ({ localLaunch, ...rest }) => rest;

// A typed address: Chromium sends Sec-Fetch-Site: none, the agent serves the local-launch
// page. Waits until the panel has been set up (the status line has been filled by then).
async function typed(page, path) {
  await page.goto(`${env.agent.origin}${path}`);
  await statusLineFilled(page);
}

const fragment = (value) => `#operator-key=${value}`;

describe("a key in the address fragment", () => {
  test("a local launch takes it, stores it and removes it from the address", async () => {
    const baseline = await openPage(env.browser);
    await typed(baseline.page, "/?from=start-menu");
    const plainHistory = await baseline.page.evaluate(() => history.length);
    await baseline.context.close();

    const { context, page, problems } = await openPage(env.browser);
    await typed(page, `/?from=start-menu${fragment(queryEscape(keyA))}`);
    const shown = await panel(page);
    assert.equal(shown.localLaunch, "true");
    assert.deepEqual(withoutLaunch(shown), showing(keyA));
    assert.equal(page.url(), `${env.agent.origin}/?from=start-menu`);
    assert.equal(await page.evaluate(() => history.length), plainHistory, "the history entry is replaced");

    // Later visits in the same tab show the stored key; a new tab has none.
    await typed(page, "/?later=1");
    assert.deepEqual(withoutLaunch(await panel(page)), showing(keyA));
    await page.reload();
    await statusLineFilled(page);
    assert.deepEqual(withoutLaunch(await panel(page)), showing(keyA));
    const other = await context.newPage();
    await other.goto(`${env.agent.origin}/`);
    await statusLineFilled(other);
    assert.deepEqual(withoutLaunch(await panel(other)), noKey);
    await closePage(page, problems);
  });

  test("what a local launch does with each fragment", async () => {
    const cases = [
      { name: "a key with a comment", value: queryEscape(lineA.trim()), expect: () => showing(keyA) },
      { name: "another key among other parameters", value: `${queryEscape(keyB)}&view=compact`,
        before: "x=1&", expect: () => showing(keyB) },
      { name: "an empty value clears the stored key", value: "", expect: () => noKey },
      { name: "an RSA key clears the stored key", value: queryEscape(rsaLine.trim()), expect: () => noKey },
      { name: "67 base64 characters clear the stored key", value: queryEscape(keyA.slice(0, -1)), expect: () => noKey },
    ];
    const { page, problems } = await openPage(env.browser);
    for (const [i, c] of cases.entries()) {
      // A key stored first, so that clearing shows; a query of its own forces a load.
      await typed(page, `/?store=${i}${fragment(queryEscape(i % 2 ? keyB : keyA))}`);
      assert.equal((await panel(page)).stored, i % 2 ? keyB : keyA);
      await typed(page, `/?case=${i}#${c.before ?? ""}operator-key=${c.value}`);
      assert.deepEqual(withoutLaunch(await panel(page)), c.expect(), c.name);
      assert.equal(page.url(), `${env.agent.origin}/?case=${i}`, c.name);
    }
    await closePage(page, problems);
  });

  test("a page not opened directly ignores the fragment but removes it", async () => {
    const { page, problems } = await openPage(env.browser);
    await typed(page, `/${fragment(queryEscape(keyA))}`);
    assert.deepEqual(withoutLaunch(await panel(page)), showing(keyA));

    for (const value of [queryEscape(keyB), ""]) {
      // A navigation from the page itself: Sec-Fetch-Site is same-origin.
      await page.evaluate((target) => { location.assign(target); }, `/?from=page&v=${value.length}${fragment(value)}`);
      await page.waitForURL(`${env.agent.origin}/?from=page&v=${value.length}`);
      await statusLineFilled(page);
      const shown = await panel(page);
      assert.equal(shown.localLaunch, "false");
      assert.deepEqual(withoutLaunch(shown), showing(keyA), `fragment value "${value}"`);
    }
    await closePage(page, problems);
  });
});

describe("the file chooser", () => {
  const chooseFile = async (page, file) => {
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#choose-operator-key")]);
    assert.equal(chooser.isMultiple(), false);
    await chooser.setFiles({ name: file.name, mimeType: "application/octet-stream", buffer: Buffer.from(file.text) });
  };
  const padTo = (text, size) => text.trimEnd() + " ".repeat(size - Buffer.byteLength(text.trimEnd()) - 1) + "\n";
  // A key line whose comment of three-byte characters makes the file `size` bytes long,
  // though far fewer than 4096 characters.
  const wideComment = (text, size) => {
    const head = `${text.trimEnd()} `;
    const room = size - Buffer.byteLength(head);
    return head + "键".repeat(Math.floor(room / 3)) + "x".repeat(room % 3);
  };

  test("valid files are taken, others refused with the current key kept", async () => {
    const { page, problems } = await openPage(env.browser);
    await typed(page, "/");
    assert.deepEqual(withoutLaunch(await panel(page)), noKey);
    const accept = await page.getAttribute("#operator-key-file", "accept");
    assert.equal(accept, ".pub");

    await chooseFile(page, { name: "id_ed25519.pub", text: lineA });
    await page.waitForFunction((key) => document.getElementById("operator-key-value").value === key, keyA);
    assert.deepEqual(withoutLaunch(await panel(page)), showing(keyA));

    const refused = [
      { name: "id_ed25519.txt", text: lineB },
      { name: "id_ed25519.pub.bak", text: lineB },
      { name: "big.pub", text: padTo(lineB, 4097) },
      { name: "wide.pub", text: wideComment(lineB, 4097) },
      { name: "id_rsa.pub", text: rsaLine },
      { name: "two.pub", text: `${lineB}${lineB}` },
      { name: "options.pub", text: `no-pty ${lineB}` },
      { name: "empty.pub", text: "" },
    ];
    for (const file of refused) {
      await page.evaluate(() => { document.getElementById("operator-key-message").textContent = ""; });
      await chooseFile(page, file);
      await page.waitForFunction(() => document.getElementById("operator-key-message").textContent !== "");
      assert.deepEqual(withoutLaunch(await panel(page)), { ...showing(keyA), message: invalidFile }, file.name);
    }

    // The suffix in any letter case, and a file of exactly 4096 bytes.
    const taken = [
      { name: "ID_ED25519.PUB", text: lineB, key: keyB },
      { name: "exact.pub", text: padTo(lineA, 4096), key: keyA },
      { name: "wide-exact.pub", text: wideComment(lineB, 4096), key: keyB },
    ];
    for (const { key, ...file } of taken) {
      assert.equal(Buffer.byteLength(file.text) <= 4096, true);
      await chooseFile(page, file);
      await page.waitForFunction((k) => document.getElementById("operator-key-value").value === k, key);
      assert.deepEqual(withoutLaunch(await panel(page)), showing(key), file.name);
    }
    await closePage(page, problems);
  });
});

describe("the copy button", () => {
  test("copies the key when the clipboard may be written", async () => {
    const { context, page, problems } = await openPage(env.browser);
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.agent.origin });
    await typed(page, `/${fragment(queryEscape(lineA.trim()))}`);
    await page.click("#copy-operator-key");
    await page.waitForFunction(() => document.getElementById("operator-key-message").textContent ===
      "已复制运维公钥，可以粘贴到后台申请。");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), keyA);
    await closePage(page, problems);
  });

  test("selects the key for Ctrl+C when the clipboard is refused", async () => {
    const { context, page, problems } = await openPage(env.browser);
    // Refuse clipboard writes to this origin in this context (for as long as the session
    // that says so stays attached).
    const pageSession = await context.newCDPSession(page);
    const { targetInfo } = await pageSession.send("Target.getTargetInfo");
    const browserSession = await env.browser.newBrowserCDPSession();
    await browserSession.send("Browser.setPermission", {
      permission: { name: "clipboard-write" }, setting: "denied",
      origin: env.agent.origin, browserContextId: targetInfo.browserContextId,
    });
    await typed(page, `/${fragment(queryEscape(keyB))}`);

    await page.click("#copy-operator-key");
    await page.waitForFunction(() => document.getElementById("operator-key-message").textContent ===
      "已选中公钥，请按 Ctrl+C 复制。");
    const selection = await page.evaluate(() => {
      const area = document.getElementById("operator-key-value");
      return { focused: document.activeElement === area, start: area.selectionStart, end: area.selectionEnd, length: area.value.length };
    });
    assert.deepEqual(selection, { focused: true, start: 0, end: keyB.length, length: keyB.length });
    await closePage(page, problems);
    await browserSession.detach();
  });
});
