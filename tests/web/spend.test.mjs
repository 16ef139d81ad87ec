// The Spend page: a daily cap set in the editor is stored, survives a
// reload, and is drawn as the cap of the day's spend bar; ledger rows
// written into the service's store show as spend against it. The plan's
// usage comes from a stand-in for the vendor's usage endpoint on loopback.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const TOKEN = "oauth-token-of-the-test";
const asked = [];
const vendor = http.createServer((req, res) => {
  asked.push({ url: req.url, auth: req.headers.authorization });
  const at = (s) => new Date(Date.now() + s * 1000).toISOString();
  res.setHeader("Content-Type", "application/json");
  res.end(
    JSON.stringify({
      five_hour: { utilization: 42.25, resets_at: at(90) },
      seven_day: { utilization: 7, resets_at: at(3 * 3600 - 30) },
    }),
  );
});
await new Promise((resolve) => vendor.listen(0, "127.0.0.1", resolve));

export function serveEnv({ home }) {
  fs.mkdirSync(path.join(home, ".claude"), { recursive: true });
  fs.writeFileSync(path.join(home, ".claude", ".credentials.json"), JSON.stringify({ claudeAiOauth: { accessToken: TOKEN } }));
  return { ORV_USAGE_API_URL: `http://127.0.0.1:${vendor.address().port}` };
}

function sql(serve, text) {
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", path.join(serve.dataHome, "rules.db"), text]);
}

export default {
  "a daily cap set on the page is kept across a reload and drawn against the day's spend": async ({ page, serve, open }) => {
    await open("/spend");
    await page.getByRole("heading", { name: "Spend", exact: true }).waitFor();
    const daily = page.getByTestId("cap-global-dailyUsd");
    await daily.waitFor();
    assert.equal(await daily.inputValue(), "");

    await daily.fill("12.5");
    await page.getByTestId("budget-save").click();
    await page.getByTestId("budget-status").getByText("Saved.").waitFor();
    const stored = JSON.parse(fs.readFileSync(path.join(serve.dataHome, "budget.json"), "utf8"));
    assert.equal(stored.global.dailyUsd, 12.5);

    // Spend recorded meanwhile, then the page anew.
    const now = Math.floor(Date.now() / 1000);
    sql(serve, `CREATE TABLE IF NOT EXISTS cost_ledger (id TEXT PRIMARY KEY, ts INTEGER NOT NULL, client TEXT,
      tool TEXT NOT NULL, capability TEXT NOT NULL, decision TEXT NOT NULL, usd REAL NOT NULL);
      INSERT INTO cost_ledger VALUES ('c1', ${now - 5}, 'claude-code', 'Bash', 'exec', 'allow', 3.25);`);
    await page.reload();
    await page.getByTestId("cap-global-dailyUsd").waitFor();
    assert.equal(await page.getByTestId("cap-global-dailyUsd").inputValue(), "12.5");
    const bar = page.locator('[data-scope="global"]').getByTestId("spend-dailyUsd");
    await bar.waitFor();
    assert.equal((await bar.getByTestId("spend-text").textContent()).trim(), "$3.25 of $12.50");
    // The client with spend and no caps has its own scope.
    await page.locator('[data-scope="claude-code"]').getByText("$3.25 (no cap)").first().waitFor();
  },

  "the plan's session and week usage show as gauges with the minutes to reset": async ({ page, open }) => {
    await open("/spend");
    const session = page.getByTestId("gauge-session");
    await session.getByText("42.3%").waitFor();
    // The service may answer from its cache of a fetch made a little earlier
    // (the first case opened the page too), so the minutes left may be one less.
    assert.match(await session.textContent(), /resets in [12] min/);
    const week = page.getByTestId("gauge-week");
    await week.getByText("7%").waitFor();
    assert.match(await week.textContent(), /resets in (3 h 0|2 h 59|2 h 58) min/);
    assert.ok(asked.length >= 1);
    assert.equal(asked[0].url, "/api/oauth/usage");
    assert.equal(asked[0].auth, `Bearer ${TOKEN}`);
    assert.ok(!(await page.content()).includes(TOKEN));
  },
};
