// The activity page over a seeded audit log (written with the sqlite3
// command-line shell into the service's store), and the overview's charts
// and blocked list over the same rows.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

function sql(serve, text) {
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", path.join(serve.dataHome, "rules.db"), text]);
}

// The blocked view lists only blocks whose rule still blocks: the rule
// goes into the service's rules folder (the project's when it has one).
function writeRule(serve) {
  const project = path.join(serve.home, "project", ".brindlecot", "rules");
  const dir = fs.existsSync(project) ? project : path.join(serve.dataHome, "rules");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "web.rules"), 'rule no-rm {\n  DENY execution\n  IF command CONTAINS "rm -rf"\n  MESSAGE "no"\n}\n');
}

function seed(serve) {
  writeRule(serve);
  const now = Math.floor(Date.now() / 1000);
  const rows = [];
  for (let i = 0; i < 4; i++) rows.push(`('a${i}','Bash','{"command":"ls ${i}"}',NULL,'allow',${now - 100 + i})`);
  for (let i = 0; i < 3; i++) rows.push(`('b${i}','Bash','{"command":"rm -rf /"}','no-rm','block',${now - 50 + i})`);
  rows.push(`('q0','Read','{"path":"/etc/shadow"}','ask-read','ask',${now - 10})`);
  sql(serve, `DELETE FROM audit_log; INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp) VALUES ${rows.join(",")};`);
  return now;
}

export default {
  "the activity feed lists seeded rows, a decision filter narrows them and the tail adds new ones": async ({ page, serve, open }) => {
    const now = seed(serve);
    await open("/activity");
    await page.getByRole("heading", { name: "Activity" }).waitFor();
    const rows = page.getByTestId("activity-row");
    await page.getByTestId("total").getByText("8 rows").waitFor();
    assert.equal(await rows.count(), 8);
    assert.equal(await rows.first().getAttribute("data-decision"), "ask");

    await page.getByTestId("filter-decision").selectOption("block");
    await page.getByTestId("total").getByText("3 rows").waitFor();
    assert.equal(await rows.count(), 3);
    for (const d of await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-decision")))) {
      assert.equal(d, "block");
    }

    // A row written now reaches the open page through the tail, when it
    // matches the filter in force.
    sql(serve, `INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp) VALUES
      ('b9','Write','{"path":"/x"}','no-write','block',${now}), ('a9','Bash','{}',NULL,'allow',${now});`);
    await page.getByTestId("total").getByText("4 rows").waitFor({ timeout: 10_000 });
    assert.equal(await rows.count(), 4);
    assert.match(await rows.first().textContent(), /no-write/);
  },

  // Rows the tail brings in push the older ones along the feed: the next
  // page must carry on where the table ends, neither repeating rows nor
  // leaving any out.
  "load more after the tail added rows repeats none and skips none": async ({ page, serve, open }) => {
    const now = Math.floor(Date.now() / 1000);
    const rows = [];
    for (let i = 0; i < 60; i++) rows.push(`('r${i}','Bash','{}',NULL,'allow',${now - 600 + i})`);
    sql(serve, `DELETE FROM audit_log; INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp) VALUES ${rows.join(",")};`);
    await open("/activity");
    const shown = page.getByTestId("activity-row");
    await page.getByTestId("total").getByText("60 rows").waitFor();
    assert.equal(await shown.count(), 50);

    sql(serve, `INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp) VALUES
      ('n0','Bash','{}',NULL,'allow',${now}), ('n1','Bash','{}',NULL,'allow',${now}), ('n2','Bash','{}',NULL,'allow',${now});`);
    await page.getByTestId("total").getByText("63 rows").waitFor({ timeout: 10_000 });
    await page.getByRole("button", { name: "Load more" }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="activity-row"]').length >= 63);
    await page.getByRole("button", { name: "Load more" }).waitFor({ state: "detached" });
    const ids = await shown.evaluateAll((els) => els.map((e) => e.getAttribute("data-id")));
    assert.equal(ids.length, 63);
    assert.equal(new Set(ids).size, 63, `repeated rows: ${ids.join(" ")}`);
  },

  // The first cursor of the tail is taken after a row was written: that row
  // must still reach the table, through the first page.
  "a row written while the page opens is shown": async ({ page, serve, open }) => {
    const now = seed(serve);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let arrived;
    const firstTail = new Promise((resolve) => (arrived = resolve));
    let first = true;
    await page.route("**/api/state/activity-tail*", async (route) => {
      if (first) {
        first = false;
        arrived();
        await held;
      }
      await route.continue();
    });
    await open("/activity");
    await firstTail;
    await page.waitForTimeout(500); // time for a first page read before the cursor
    sql(serve, `INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp) VALUES ('late','Bash','{}',NULL,'allow',${now});`);
    release();
    await page.getByTestId("total").getByText("9 rows").waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('[data-testid="activity-row"][data-id="late"]').count(), 1);
  },

  // An agent's call may carry a whole file: the tables show its beginning,
  // not megabytes laid out in one cell.
  "a huge input shows as its beginning in the feed and the blocked list": async ({ page, serve, open }) => {
    const now = seed(serve);
    const huge = `'{"content":"' || replace(hex(zeroblob(150000)), '00', 'ab') || '"}'`;
    sql(serve, `INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp) VALUES
      ('huge','Write',${huge},'no-rm','block',${now});`);
    await open("/activity");
    const cell = page.locator('[data-testid="activity-row"][data-id="huge"] td.input');
    await cell.waitFor();
    const text = await cell.textContent();
    assert.ok(text.length <= 1001 && text.startsWith('{"content":"abab') && text.endsWith("…"), `${text.length} characters shown`);
    assert.match(await cell.getAttribute("title"), /^300\D?014 characters$/);
    assert.equal(await page.locator('[data-testid="activity-row"][data-id="a0"] td.input').textContent(), '{"command":"ls 0"}');

    await open("/");
    const blocked = page.getByTestId("blocked-row").first().locator("td.input");
    await blocked.waitFor();
    assert.ok((await blocked.textContent()).length <= 1001);
  },

  // Two filter changes in quick succession: the answer to the first, late,
  // must not replace the table of the second.
  "a late answer for filters changed since is dropped": async ({ page, serve, open }) => {
    seed(serve);
    await open("/activity");
    await page.getByTestId("total").getByText("8 rows").waitFor();
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/api/state/activity?*", async (route) => {
      const q = new URL(route.request().url()).searchParams;
      if (q.get("tool") === "Bash" && !q.get("decision")) await held;
      await route.continue();
    });
    await page.getByRole("textbox").first().fill("Bash");
    await page.getByRole("textbox").first().press("Tab");
    await page.getByTestId("filter-decision").selectOption("block");
    await page.getByTestId("total").getByText("3 rows").waitFor();
    release();
    await page.waitForTimeout(1000);
    assert.equal((await page.getByTestId("total").textContent()).trim(), "3 rows");
    const decisions = await page.getByTestId("activity-row").evaluateAll((els) => els.map((e) => e.getAttribute("data-decision")));
    assert.deepEqual(decisions, ["block", "block", "block"]);
  },

  "the overview charts the windows and folds repeated blocks": async ({ page, serve, open }) => {
    seed(serve);
    await open("/");
    await page.getByRole("heading", { name: "Overview" }).waitFor();
    await page.getByTestId("window-all").locator("rect").first().waitFor();
    await page.getByTestId("top-rules").getByText("no-rm (block)").waitFor();
    const blocked = page.getByTestId("blocked-row");
    await blocked.first().waitFor();
    assert.equal(await blocked.count(), 1);
    assert.equal((await blocked.first().getByTestId("repeat").textContent()).trim(), "×3");
  },
};
