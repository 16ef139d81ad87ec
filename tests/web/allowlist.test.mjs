// The Allow-list page: a domain added from the page is written to the
// user's allowlist.rules and listed; its WebFetch permission lands in the
// agent's settings; an ask that fetches a URL is settled by "Always allow
// this domain"; a rule's detail view on the Rules page explains it; and the
// Rule triggers and By project pages show what the store holds.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

async function call(serve, method, p, body) {
  const res = await fetch(`${serve.url}${p}`, {
    method,
    headers: { "X-Brindlecot-Token": serve.token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, json: await res.json() };
}

const entry = (page, id) => page.locator(`[data-testid="allowlist-entry"][data-rule-id="${id}"]`);

export default {
  "a domain added with its subdomains is written and listed": async ({ page, serve, open }) => {
    await open("/allowlist");
    await page.getByRole("heading", { name: "Allow-list" }).waitFor();
    await page.getByTestId("allowlist-empty").waitFor();
    await page.getByRole("textbox", { name: "domains" }).fill("Example.com\n");
    await page.getByRole("checkbox", { name: "include subdomains" }).check();
    await page.getByRole("button", { name: "Add to allow-list" }).click();

    const row = entry(page, "allow-domain-wild-example-com");
    await row.waitFor();
    assert.match(await row.textContent(), /\*\.example\.com/);
    await page.getByTestId("batch-results").getByText("created").waitFor();
    const file = fs.readFileSync(path.join(serve.dataHome, "rules", "allowlist.rules"), "utf8");
    assert.match(file, /rule allow-domain-wild-example-com \{/);
    // What was committed leaves the box.
    assert.equal(await page.getByRole("textbox", { name: "domains" }).inputValue(), "");

    await row.getByRole("button", { name: "allow WebFetch of *.example.com" }).click();
    await row.getByText("WebFetch allowed").waitFor();
    const settings = JSON.parse(fs.readFileSync(path.join(serve.home, ".claude", "settings.json"), "utf8"));
    assert.deepEqual(settings.permissions.allow, ["WebFetch(domain:example.com)", "WebFetch(domain:*.example.com)"]);
  },

  "always allow this domain settles the ask and lists the domain": async ({ page, serve, open }) => {
    await open("/approvals");
    await page.getByTestId("no-approvals").waitFor();
    const asked = await call(serve, "POST", "/api/pending", {
      toolCall: { tool: "WebFetch", input: { url: "https://docs.example.org/guide" } },
    });
    assert.equal(asked.status, 200);
    const waited = call(serve, "GET", `/api/pending/${asked.json.id}/wait?timeout=30000`).then((r) => r.json);
    const card = page.locator(`[data-testid="approval"][data-id="${asked.json.id}"]`);
    await card.getByRole("button", { name: "Always allow this domain" }).click();
    assert.deepEqual(await waited, { status: "decided", decision: "allow" });
    await card.waitFor({ state: "detached" });
    assert.equal((await page.getByTestId("decided").textContent()).trim(), "Always allowed docs.example.org");

    const listed = await call(serve, "GET", "/api/json/allowlist");
    assert.ok(listed.json.entries.some((e) => e.display === "docs.example.org"), JSON.stringify(listed.json));
  },

  "a rule's detail view explains it and the category filter narrows the listing": async ({ page, serve, open }) => {
    const rules = path.join(serve.dataHome, "rules");
    fs.mkdirSync(rules, { recursive: true });
    fs.writeFileSync(
      path.join(rules, "x.rules"),
      'rule push-ask {\n  ASK execution\n  IF command CONTAINS "git push"\n  MESSAGE "Pushes."\n  PROMPT "Push now?"\n}\n' +
        'rule read-env {\n  DENY read\n  CATEGORY credential-access\n  IF path CONTAINS ".env"\n  MESSAGE "Secrets."\n}\n',
    );
    const synced = await call(serve, "POST", "/api/rules/sync-to-db", {});
    assert.equal(synced.status, 200);
    assert.deepEqual(synced.json.errors ?? [], [], JSON.stringify(synced.json));
    await open("/rules");
    await page.locator('[data-testid="rule"][data-rule-id="push-ask"]').waitFor();
    await page.getByRole("button", { name: "details of push-ask" }).click();
    const detail = page.getByTestId("rule-detail");
    assert.equal((await detail.getByTestId("rule-headline").textContent()).trim(), "Asks before allowing shell commands in x.rules");
    assert.equal(
      (await detail.getByTestId("rule-summary").textContent()).trim(),
      'This rule asks before allowing shell commands when the shell command contains "git push".',
    );
    await detail.getByTestId("rule-hints").getByText('Prompt: "Push now?"').waitFor();
    await detail.getByText("This rule has not fired yet.").waitFor();

    await page.getByRole("combobox", { name: "category filter" }).selectOption("credential-access");
    await page.locator('[data-testid="rule"][data-rule-id="push-ask"]').waitFor({ state: "detached" });
    await page.locator('[data-testid="rule"][data-rule-id="read-env"]').waitFor();
  },

  "recent triggers show their rates and enforcing rules are grouped by project": async ({ page, serve, open }) => {
    // The integrity guards record, on their next pass, the agent settings
    // an earlier case wrote: a pass of each now records whatever is still
    // to come, and the rows so far go, so that only this case's are counted.
    for (const guard of ["config-guard", "memory-guard"]) {
      assert.equal((await call(serve, "POST", `/api/${guard}/scan`, {})).status, 200);
    }
    const now = Math.floor(Date.now() / 1000);
    execFileSync("sqlite3", [
      path.join(serve.dataHome, "rules.db"),
      `DELETE FROM audit_log; INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp) VALUES ` +
        `('t1', 'Bash', '{"command":"rm -rf /"}', 'no-rm', 'block', ${now}), ` +
        `('t2', 'Read', '{}', NULL, 'allow', ${now - 600})`,
    ]);
    await open("/rule-triggers");
    await page.locator('[data-testid="trigger"][data-decision="block"]').waitFor();
    assert.equal(await page.getByTestId("trigger").count(), 2);
    assert.equal((await page.getByTestId("evals-60s").textContent()).trim(), "1");
    assert.equal((await page.getByTestId("evals-hour").textContent()).trim(), "2");

    const rules = path.join(serve.dataHome, "rules");
    fs.mkdirSync(rules, { recursive: true });
    fs.writeFileSync(path.join(rules, "deny.rules"), 'rule no-rm {\n  DENY execution\n  IF command CONTAINS "rm -rf"\n  MESSAGE "No."\n}\n');
    assert.equal((await call(serve, "POST", "/api/rules/sync-to-db", {})).status, 200);
    await open("/rules-by-project");
    const group = page.locator('[data-testid="project"][data-name="All projects"]');
    // The service is shared by the cases: earlier rules are listed too.
    const rule = group.getByTestId("project-rule").filter({ hasText: "no-rm" });
    await rule.waitFor();
    assert.match(await rule.textContent(), /^no-rmblockNo\.$/);
    assert.match(await group.textContent(), /\d+ block · \d+ ask · 0 force/);
  },
};
