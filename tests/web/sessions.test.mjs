// The Sessions page over a seeded audit log (written with the sqlite3
// command-line shell into the service's store): the list, one session's
// detail with its audit rows, the last-hour graph and its close button;
// the approvals page's decided history; the resource-limit settings.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";

function sql(serve, text) {
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", path.join(serve.dataHome, "rules.db"), text]);
}

const SID = "3f2a9c1b-0d4e-4f6a-8b7c-112233445566";

function seed(serve) {
  const now = Math.floor(Date.now() / 1000);
  const rows = [
    `('s0','__session','{"event":"start","cwd":"/p"}',NULL,'allow',${now - 120},'claude-code','${SID}')`,
    `('s1','Bash','{"command":"ls -la"}',NULL,'allow',${now - 110},'claude-code','${SID}')`,
    `('s2','Bash','{"command":"rm -rf build"}','no-rm','block',${now - 100},'claude-code','${SID}')`,
    `('s3','Read','{"file_path":"/etc/hosts"}',NULL,'allow',${now - 90},'claude-code','${SID}')`,
    `('c1','Edit','{"file_path":"main.go"}',NULL,'allow',${now - 60},'codex','cafe0001-aaaa')`,
    `('old','Bash','{"command":"make"}',NULL,'allow',${now - 90000},'cursor','beef0002')`,
  ];
  sql(
    serve,
    `DELETE FROM audit_log; INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp, client, session_id) VALUES ${rows.join(",")};`,
  );
}

export default {
  "the sessions list shows the seeded sessions and one opened shows its audit rows": async ({ page, serve, open }) => {
    seed(serve);
    await open("/sessions");
    await page.getByRole("heading", { name: "Sessions", exact: true }).waitFor();
    const rows = page.getByTestId("session-row");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 3);
    assert.equal(await rows.first().getAttribute("data-key"), "codex:cafe0001");
    const claude = page.locator('[data-testid="session-row"][data-key="claude-code:3f2a9c1b"]');
    assert.match(await claude.textContent(), /claude-code.*3f2a9c1b/);
    assert.equal((await claude.getByTestId("session-active").textContent()).trim(), "active");
    // The graph draws the last hour's sessions in lanes.
    await page.locator('[data-testid="session-graph"] [data-lane="claude-code:3f2a9c1b"]').waitFor();
    assert.equal(await page.locator('[data-testid="session-graph"] circle').count(), 4);

    await claude.getByRole("link", { name: "3f2a9c1b" }).click();
    await page.getByTestId("session-detail").waitFor();
    assert.equal(new URL(page.url()).pathname, "/sessions/claude-code%3A3f2a9c1b");
    const audit = page.getByTestId("session-audit-row");
    await audit.first().waitFor();
    assert.deepEqual(await audit.evaluateAll((els) => els.map((e) => e.getAttribute("data-id"))), ["s1", "s2", "s3"]);
    assert.match(await audit.nth(1).textContent(), /block.*Bash.*no-rm.*rm -rf build/);
    assert.match(await page.getByTestId("session-evals").textContent(), /^3 \(2 allowed, 1 blocked/);
    await page.getByTestId("session-tools").getByText("Bash").waitFor();
    await page.getByTestId("session-latency").getByText(">1s").waitFor();

    await page.getByRole("link", { name: "All sessions" }).click();
    await page.getByTestId("sessions-table").waitFor();
  },

  "closing the open sessions marks them closed on the graph and in the list": async ({ page, serve, open }) => {
    seed(serve);
    await open("/sessions");
    await page.getByTestId("session-graph").waitFor();
    await page.getByTestId("close-sessions").click();
    assert.equal((await page.getByTestId("close-note").textContent()).trim(), "Closed 2 sessions.");
    await page.locator('[data-testid="session-graph"] rect[data-event="close"]').first().waitFor();
    const claude = page.locator('[data-testid="session-row"][data-key="claude-code:3f2a9c1b"]');
    await claude.getByTestId("session-active").getByText("—").waitFor();
    await page.getByTestId("close-sessions").click();
    await page.getByTestId("close-note").getByText("No session was open.").waitFor();
  },

  // The graph reads the backfill again on each lifecycle event: a first
  // read that answers late must not draw over the newer one.
  "a late backfill does not draw over a newer one": async ({ page, serve, open }) => {
    seed(serve);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let first = true;
    // The first read is answered at once by the service, and handed to the
    // page only after the newer one.
    await page.route("**/api/json/graph/backfill*", async (route) => {
      if (!first) return route.continue();
      first = false;
      const answer = await route.fetch();
      await held;
      await route.fulfill({ response: answer });
    });
    await open("/sessions");
    await page.getByTestId("sessions-table").waitFor();
    const now = Math.floor(Date.now() / 1000);
    sql(serve, `INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp, client, session_id) VALUES
      ('n1','Bash','{}',NULL,'allow',${now},'gemini','feed0003');`);
    const lifecycle = { event: "start", ts_ms: now * 1000, client: "gemini", session_id: "feed0003", agent_id: "feed0003", session_key: "gemini:feed0003" };
    const res = await fetch(`${serve.url}/api/notify-eval`, {
      method: "POST",
      headers: { "X-Brindlecot-Token": serve.token, "Content-Type": "application/json" },
      body: JSON.stringify({ lifecycle: [lifecycle] }),
    });
    assert.equal(res.status, 200);
    const lane = page.locator('[data-testid="session-graph"] [data-lane="gemini:feed0003"]');
    await page.locator('[data-testid="session-graph"] circle').nth(4).waitFor();
    release();
    await page.waitForTimeout(1000);
    assert.equal(await page.locator('[data-testid="session-graph"] circle').count(), 5);
    assert.equal(await lane.count(), 1);
  },

  "the approvals page lists decided approvals with their inputs masked": async ({ page, serve, open }) => {
    const now = Math.floor(Date.now() / 1000);
    sql(
      serve,
      `DELETE FROM pending_approvals; INSERT INTO pending_approvals (id, tool, input, rule_id, rule_message, prompt, decision, source, created_at, resolved_at) VALUES
       ('h1','Bash','{"command":"curl -H ''Authorization: Bearer abcdefghij0123456789''"}','ask-curl','asks',NULL,'block','dashboard',${now - 50},${now - 40}),
       ('h2','Read','{"file_path":"/etc/hosts"}','ask-read','asks',NULL,'allow',NULL,${now - 30},${now - 20});`,
    );
    await open("/approvals");
    const rows = page.getByTestId("history-row");
    await rows.first().waitFor();
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-id"))), ["h2", "h1"]);
    const masked = await rows.nth(1).textContent();
    assert.match(masked, /Bearer \[REDACTED_SECRET\]/);
    assert.doesNotMatch(masked, /abcdefghij/);
  },

  "the resource limits are shown, saved and refused with the service's reason": {
    allowConsole: [/status of 400/],
    run: async ({ page, serve, open }) => {
      await open("/settings/limits");
      await page.getByRole("heading", { name: "Resource limits" }).waitFor();
      const cpu = page.getByTestId("limit-cpu");
      await page.waitForFunction(() => document.querySelector('[data-testid="limit-cpu"]')?.value === "90");
      assert.equal(await page.getByTestId("limit-memory").inputValue(), "512");

      await cpu.fill("75");
      await page.getByTestId("limit-action").selectOption("log");
      await page.getByRole("button", { name: "Save" }).click();
      await page.getByTestId("limits-saved").waitFor();
      const res = await fetch(`${serve.url}/api/json/limits`, { headers: { "X-Brindlecot-Token": serve.token } });
      assert.deepEqual((await res.json()).config, { cpuLimitPct: 75, memoryLimitMb: 512, breachAction: "log" });

      await cpu.fill("150");
      await page.getByRole("button", { name: "Save" }).click();
      assert.equal((await page.getByTestId("limits-error").textContent()).trim(), "cpu_limit_pct must be 0–100");
    },
  },
};
