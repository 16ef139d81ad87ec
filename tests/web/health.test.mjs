// The health page over a seeded audit log (written with the sqlite3
// command-line shell into the service's store): the tokenomics verdict the
// service reports, the audit log's fill gauge, the rule drift lists, and
// today's counters in the header.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";

function sql(serve, text) {
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", path.join(serve.dataHome, "rules.db"), text]);
}

// 12,345 rows in all: 12,342 from long ago and three of today.
function seed(serve) {
  const now = Math.floor(Date.now() / 1000);
  sql(
    serve,
    `DELETE FROM audit_log;
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12342)
     INSERT INTO audit_log (id, tool, input, decision, timestamp)
       SELECT 'old-' || i, 'Bash', '{}', 'allow', 1700000000 + i FROM n;
     INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp) VALUES
       ('t1','Bash','{"command":"ls"}',NULL,'allow',${now - 3}),
       ('t2','Bash','{"command":"rm -rf /"}','no-rm','block',${now - 2}),
       ('t3','Read','{"path":"/etc/shadow"}','ask-read','ask',${now - 1});
     INSERT OR REPLACE INTO rules (id, priority, severity, decision, target, groups, message, enabled)
       VALUES ('store-only', 50, 'warning', 'log', 'any', '[]', 'm', 1);`,
  );
}

export default {
  "the health page shows the tokenomics verdict, the audit fill and the drift": async ({ page, serve, open }) => {
    seed(serve);
    await open("/health");
    await page.getByRole("heading", { name: "Health" }).waitFor();

    const verdict = page.getByTestId("tokenomics-verdict");
    await verdict.waitFor();
    const report = await (await fetch(`${serve.url}/api/json/tokenomics/enforcement`, { headers: { "X-Brindlecot-Token": serve.token } })).json();
    assert.equal(await verdict.getAttribute("data-verdict"), report.verdict);
    assert.equal((await verdict.textContent()).trim(), { enforced: "Enforced", degraded: "Degraded", not_enforced: "Not enforced" }[report.verdict]);
    assert.equal(await page.getByTestId("technique").count(), 16);
    assert.equal(await page.getByTestId("harness").count(), 10);
    // No token-saving rules are installed: the reasons say why.
    await page.getByTestId("tokenomics-reasons").getByText("zero tokenomics-technique rules have live audit hits").waitFor();

    assert.equal((await page.getByTestId("audit-fill").textContent()).trim(), "24.7%");
    await page.getByTestId("only-in-db").getByText("store-only").waitFor();

    await page.getByTestId("today-counters").getByText("today 3 evaluated · 1 blocked · 1 asked").waitFor();
  },
};
