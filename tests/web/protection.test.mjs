// The Protection page: the mode switch reaches the command line, the page
// follows changes made elsewhere, and the other switches land in their
// files and change what the rules answer.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const binary = process.env.ORV_BINARY || path.join(root, "build", "orv");

// `orv <args>` against the test's home, as a person at its terminal.
function orv(serve, args) {
  const env = { ...process.env, HOME: serve.home, BRINDLECOT_TEST_DIR: serve.home };
  delete env.BRINDLECOT_HOME;
  return new Promise((resolve, reject) => {
    execFile(binary, args, { env, cwd: path.join(serve.home, "project"), timeout: 20_000 }, (err, stdout, stderr) => {
      if (err && err.code === undefined) reject(err);
      else resolve({ code: err ? err.code : 0, stdout, stderr });
    });
  });
}

async function call(serve, method, p, body) {
  const res = await fetch(`${serve.url}${p}`, {
    method,
    headers: { "X-Brindlecot-Token": serve.token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, json: await res.json() };
}

async function openProtection(page) {
  await page.getByRole("link", { name: "Protection" }).click();
  await page.getByRole("heading", { name: "Protection", level: 1 }).waitFor();
  await page.getByTestId("mode-current").waitFor();
  await page.evaluate(() => (window.__sameDocument = true));
}

const text = async (loc) => (await loc.textContent()).trim();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The file's content once it equals want (or what it holds after 5 s).
async function fileBecomes(file, want) {
  let got = "";
  for (const deadline = Date.now() + 5000; Date.now() < deadline; await sleep(50)) {
    got = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
    if (got === want) break;
  }
  return got;
}

async function tryCall(page, input) {
  const box = page.getByTestId("dry-run");
  await box.getByLabel("tool input").fill(JSON.stringify(input));
  await box.getByRole("button", { name: "Try" }).click();
}

export default {
  "soft for one hour is what `orv mode` reports, with its re-arm time": async ({ page, serve }) => {
    await openProtection(page);
    assert.equal(await text(page.getByTestId("mode-current")), "on");
    const panel = page.getByTestId("mode-panel");
    await panel.getByLabel(/^Soft/).check();
    await panel.getByLabel("mode duration").selectOption({ label: "1 hour" });
    await panel.getByRole("button", { name: "Apply" }).click();
    await page.getByTestId("mode-current").getByText("soft").waitFor();
    await page.getByTestId("mode-rearm").waitFor();
    assert.match(await text(page.getByTestId("mode-set")), / by dashboard$/);
    // The header's mode follows.
    await page.getByTestId("status-detail").getByText("mode soft").waitFor();

    const shown = await orv(serve, ["mode", "--json"]);
    assert.equal(shown.code, 0, shown.stderr);
    const rec = JSON.parse(shown.stdout);
    assert.equal(rec.mode, "soft");
    assert.equal(rec.setBy, "dashboard");
    assert.equal(rec.rearmAt - rec.setAt, 3_600_000);
    const plain = await orv(serve, ["mode"]);
    assert.match(plain.stdout, /^ORV: SOFT \(rearms On at \d\d:\d\d\)\n$/);

    // A change made elsewhere shows without a reload; "on" has no re-arm.
    assert.equal((await call(serve, "POST", "/api/json/mode", { mode: "on" })).status, 200);
    await page.getByTestId("mode-current").getByText("on").waitFor();
    await page.getByTestId("mode-rearm").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    assert.equal(JSON.parse((await orv(serve, ["mode", "--json"])).stdout).mode, "on");
  },

  "Rirav az Odude arms with its layers, the dry run refuses what it names, and disarming lets it pass": async ({ page, serve }) => {
    await openProtection(page);
    await tryCall(page, { command: "rm -rf /tmp/x" });
    assert.equal(await text(page.getByTestId("dry-run-decision")), "allow");

    const sleep = page.getByTestId("sleep-mode");
    await sleep.getByLabel("arm duration").selectOption({ label: "1 hour" });
    await sleep.getByRole("button", { name: "Arm" }).click();
    await sleep.getByText("Armed", { exact: true }).waitFor();
    await sleep.getByText(/, until /).waitFor();
    assert.equal(await sleep.locator('[data-layer="rules"]').getAttribute("data-on"), "true");
    assert.equal(await sleep.locator('[data-layer="failClosed"]').getAttribute("data-on"), "true");
    // Arming switches the self-protection shield on; its panel follows.
    await page.getByTestId("self-protection-state").getByText("Shield up").waitFor();
    assert.ok(fs.existsSync(path.join(serve.dataHome, "fail-closed")));

    await tryCall(page, { command: "rm -rf /tmp/x" });
    await page.getByTestId("dry-run-decision").getByText("block").waitFor();
    assert.equal(await text(page.getByTestId("dry-run-rule")), "orv_sleep_destructive_fs");

    await sleep.getByRole("button", { name: "Disarm" }).click();
    await sleep.getByText("Not armed").waitFor();
    await tryCall(page, { command: "rm -rf /tmp/x" });
    await page.getByTestId("dry-run-decision").getByText("allow").waitFor();
  },

  "ask mode, session banner and self-protection land in their files; bad dry-run input is refused": {
    allowConsole: [/status of 400/],
    run: async ({ page, serve }) => {
    await openProtection(page);
    const cfg = path.join(serve.home, "project", ".brindlecot", "config.toml");
    await page.getByLabel("ask mode").selectOption("tty");
    assert.equal(await fileBecomes(cfg, '[hook]\nask_mode = "tty"\n'), '[hook]\nask_mode = "tty"\n');

    const banner = page.getByLabel("session banner");
    await banner.waitFor();
    assert.equal(await banner.isChecked(), true);
    await banner.click();
    const both = '[hook]\nsession_banner = false\nask_mode = "tty"\n';
    assert.equal(await fileBecomes(cfg, both), both);
    // The switch shows what the service holds.
    await page.waitForFunction(() => document.querySelector('[aria-label="session banner"]')?.checked === false);

    const shield = page.getByTestId("self-protection");
    await shield.getByRole("button", { name: "Switch off" }).or(shield.getByRole("button", { name: "Switch on" })).waitFor();
    if (await shield.getByRole("button", { name: "Switch off" }).count()) {
      await shield.getByRole("button", { name: "Switch off" }).click();
      await shield.getByText("Shield down").waitFor();
    }
    await shield.getByRole("button", { name: "Switch on" }).click();
    await shield.getByText("Shield up").waitFor();
    await shield.getByText("3 rules").waitFor();
    assert.equal((await call(serve, "GET", "/api/json/self-protection")).json.enabled, true);

    const box = page.getByTestId("dry-run");
    await box.getByLabel("tool input").fill("{not json");
    await box.getByRole("button", { name: "Try" }).click();
    assert.equal(await text(page.getByTestId("dry-run-error")), "The input is not JSON.");
    await tryCall(page, ["a list"]);
    await page.getByTestId("dry-run-error").getByText("toolCall.input: expected object").waitFor();
    },
  },
};
