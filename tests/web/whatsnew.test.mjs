// The release notes page and the offer to reload after the service has
// installed another web bundle over the air.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

// Bundle updates on, from an update server that is not there: the service
// keeps its built-in app and reports what the cache records.
export function serveEnv({ home, closedPort }) {
  return {
    ORV_SPA_OTA_URL: `http://127.0.0.1:${closedPort}`,
    ORV_SPA_OTA_PUBKEY: "11".repeat(32),
    ORV_SPA_OTA_CACHE_DIR: path.join(home, "spa-cache"),
  };
}

export default {
  "What's new shows the release notes built into the program": async ({ page, serve }) => {
    const res = await fetch(`${serve.url}/api/json/changelog?limit=0`, {
      headers: { "X-Brindlecot-Token": serve.token },
    });
    const { entries } = await res.json();
    assert.ok(entries.length > 0);
    await page.getByRole("link", { name: "What's new" }).click();
    await page.getByRole("heading", { name: "What's new" }).waitFor();
    const releases = page.getByTestId("release");
    await releases.first().waitFor();
    assert.equal(await releases.count(), entries.length);
    const first = entries[0];
    const heading = (await releases.first().getByRole("heading", { level: 2 }).textContent()).trim();
    assert.equal(heading, `${first.version} ${first.date}`);
    for (const s of first.sections ?? []) {
      await releases.first().getByRole("heading", { level: 3, name: s.title }).waitFor();
    }
    // Markup in the notes is shown as text, never as elements.
    const code = releases.first().locator("code", { hasText: "--limit <n>" });
    assert.equal(await code.count(), 1);
    assert.equal(await releases.first().locator("n").count(), 0);
  },

  "another bundle installed over the air is offered for a reload": async ({ page, serve }) => {
    await page.getByTestId("status").and(page.locator('[data-status="ok"]')).waitFor();
    assert.equal(await page.getByTestId("spa-update").count(), 0);
    const cache = path.join(serve.home, "spa-cache");
    fs.mkdirSync(cache, { recursive: true });
    fs.writeFileSync(path.join(cache, "current-digest.txt"), "ab".repeat(32) + "\n");
    fs.writeFileSync(path.join(cache, "current-version.txt"), "2.0.0\n");
    try {
      const offer = page.getByTestId("spa-update");
      await offer.waitFor({ timeout: 15_000 });
      assert.match(await offer.textContent(), /new version of the dashboard \(2\.0\.0\) is installed/);
      await offer.getByRole("button", { name: "Reload" }).click();
      await page.waitForLoadState("load");
      await page.getByTestId("status").and(page.locator('[data-status="ok"]')).waitFor();
      // The reloaded page runs what is installed: nothing more to offer.
      assert.equal(await page.getByTestId("spa-update").count(), 0);
    } finally {
      fs.rmSync(cache, { recursive: true, force: true });
    }
  },
};
