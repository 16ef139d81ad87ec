// The Spend page: a daily cap set in the editor is stored, survives a
// reload, and is drawn as the cap of the day's spend bar; ledger rows
// written into the service's store show as spend against it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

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
};
