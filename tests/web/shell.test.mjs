// The web app's shell: the status header from /api/health, the terms
// notice, the view of a service that stopped answering.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

export default {
  "the header shows the service's health, asked with the page's token": async ({ page, serve, open }) => {
    const asked = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/health");
    await open("/");
    const req = await asked;
    assert.equal(req.headers()["x-brindlecot-token"], serve.token);
    const health = await (await fetch(`${serve.url}/api/health`)).json();
    const status = page.getByTestId("status");
    await status.and(page.locator('[data-status="ok"]')).waitFor();
    assert.equal((await status.textContent()).trim(), "Healthy");
    const detail = await page.getByTestId("status-detail").textContent();
    assert.match(detail, new RegExp(`mode ${health.mode} · ${health.rules} rules · 0 pending · v${health.version}`));
    // The app's navigation reaches its pages without a reload.
    await page.getByRole("link", { name: "Overview" }).click();
    await page.getByRole("heading", { name: "Overview" }).waitFor();
  },

  "pages wait behind the terms notice until the terms are accepted": async ({ page, serve, open }) => {
    const wizard = path.join(serve.dataHome, "wizard.json");
    const accepted = fs.readFileSync(wizard, "utf8");
    fs.rmSync(wizard);
    try {
      await open("/rules");
      assert.equal(new URL(page.url()).pathname, "/wizard");
      await page.getByTestId("terms").getByText("orv init --accept-terms").waitFor();
    } finally {
      fs.writeFileSync(wizard, accepted);
    }
    await page.getByRole("button", { name: "Reload" }).click();
    await page.waitForURL(`${serve.url}/`);
    await page.getByTestId("status").and(page.locator('[data-status="ok"]')).waitFor();
  },

  // Last: it stops the service.
  "a service that stops answering gets a view of its own": {
    allowConsole: [/ERR_CONNECTION_REFUSED/],
    run: async ({ page, serve }) => {
      await page.getByTestId("status").and(page.locator('[data-status="ok"]')).waitFor();
      await serve.stop();
      await page.getByTestId("unreachable").waitFor({ timeout: 15_000 });
      assert.equal((await page.getByTestId("status").textContent()).trim(), "Unreachable");
    },
  },
};
