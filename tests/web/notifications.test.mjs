// The Notifications page: a saved Slack channel and token show as
// configured, the token itself never comes back to the page, and the
// shell shows the desktop app's update notice when the service announces it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

// Slack calls go to a port nothing listens on: tests never leave the machine.
export function serveEnv({ closedPort }) {
  return { ORV_SLACK_API_URL: `http://127.0.0.1:${closedPort}/api` };
}

function configFile(serve) {
  return path.join(serve.home, "project", ".brindlecot", "config.toml");
}

async function openNotifications(page) {
  await page.getByRole("link", { name: "Notifications" }).click();
  await page.getByRole("heading", { name: "Notifications" }).waitFor();
  await page.getByTestId("slack-status").waitFor();
}

export default {
  "a saved channel and token show as configured, the token write-only": {
    // The refusals below are answers the page shows.
    allowConsole: [/status of 400 \(Bad Request\)/],
    run: async ({ page, serve, open }) => {
      fs.mkdirSync(path.dirname(configFile(serve)), { recursive: true });
      await openNotifications(page);
      assert.equal(await page.getByTestId("slack-status").getAttribute("data-configured"), "no");

      // Test without a token answers what is missing.
      await page.getByRole("button", { name: "Test Slack" }).click();
      await page.getByTestId("test-result").getByText("No Slack bot token set").waitFor();

      await page.getByLabel("Slack", { exact: true }).check();
      await page.getByLabel(/^Bot token/).fill("xoxb-web-secret-1");
      await page.getByLabel(/^Channel/).fill("C-web");
      await page.getByRole("button", { name: "Save" }).click();
      await page.getByTestId("save-result").getByText("Saved.").waitFor();
      await page.locator('[data-testid="slack-status"][data-configured="yes"]').waitFor();
      assert.equal(await page.getByTestId("bot-token-state").getAttribute("data-set"), "yes");

      const toml = fs.readFileSync(configFile(serve), "utf8");
      assert.match(toml, /channel = "C-web"/);
      assert.doesNotMatch(toml, /xoxb-web-secret-1/);

      // After a reload the page shows what the service kept, never the token.
      await open("/notifications");
      await page.locator('[data-testid="slack-status"][data-configured="yes"]').waitFor();
      assert.equal(await page.getByLabel(/^Channel/).inputValue(), "C-web");
      assert.equal(await page.getByLabel(/^Bot token/).inputValue(), "");
      assert.ok(!(await page.content()).includes("xoxb-web-secret-1"));

      // A bad webhook shows the service's refusal.
      await page.getByLabel("Discord", { exact: true }).check();
      await page.getByLabel(/^Webhook URL/).fill("http://discord.example/hook");
      await page.getByRole("button", { name: "Save" }).click();
      await page.getByTestId("save-result").getByText("Discord requires an https:// webhook URL").waitFor();
    },
  },

  "the desktop app's update notice appears when the service announces it": async ({ page, serve }) => {
    await openNotifications(page);
    // The page hears events once its stream is open: announce until it does.
    const notice = page.getByTestId("desktop-update").getByText("Version 2.4.0 of the desktop app is ready");
    for (let i = 0; i < 20 && !(await notice.isVisible()); i++) {
      const res = await fetch(`${serve.url}/api/notify-desktop-update`, {
        method: "POST",
        headers: { "X-Brindlecot-Token": serve.token, "Content-Type": "application/json" },
        body: JSON.stringify({ hash: "abc123", version: "2.4.0" }),
      });
      assert.equal(res.status, 200);
      await notice.waitFor({ timeout: 500 }).catch(() => {});
    }
    await notice.waitFor();
    await page.getByRole("button", { name: "Dismiss" }).click();
    await page.getByTestId("desktop-update").waitFor({ state: "detached" });
  },
};
