// The Approvals page: asks appear live from the event stream, and its
// buttons release the agent's waiting long poll.
import assert from "node:assert/strict";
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

// What the hook does: post the call, then wait for the person.
async function ask(serve, tool, input, extra = {}) {
  const { status, json } = await call(serve, "POST", "/api/pending", { toolCall: { tool, input }, ...extra });
  assert.equal(status, 200);
  const waited = call(serve, "GET", `/api/pending/${json.id}/wait?timeout=30000`).then((r) => r.json);
  return { id: json.id, waited };
}

async function openApprovals(page) {
  await page.getByRole("link", { name: "Approvals" }).click();
  await page.getByRole("heading", { name: "Approvals" }).waitFor();
  await page.getByTestId("no-approvals").waitFor();
  // Marks this document: a reload would lose it.
  await page.evaluate(() => (window.__sameDocument = true));
}

function card(page, id) {
  return page.locator(`[data-testid="approval"][data-id="${id}"]`);
}

function findFile(dir, name) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) {
      const hit = findFile(p, name);
      if (hit) return hit;
    }
  }
  return "";
}

export default {
  "an ask created through the API appears without a reload, with its rule, message and prompt": async ({ page, serve }) => {
    await openApprovals(page);
    const { id, waited } = await ask(
      serve,
      "Bash",
      { command: "rm -rf build" },
      { ruleId: "ask-rm", ruleMessage: "Deletes files", prompt: "Is the build folder disposable?" },
    );
    const c = card(page, id);
    await c.waitFor();
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    assert.equal((await c.getByTestId("approval-tool").textContent()).trim(), "Bash");
    assert.equal((await c.getByTestId("approval-input").textContent()).trim(), "command: rm -rf build");
    await c.getByText("ask-rm").waitFor();
    await c.getByText("Deletes files").waitFor();
    assert.equal((await c.getByTestId("approval-prompt").textContent()).trim(), "Is the build folder disposable?");
    // The header's pending count follows.
    await page.getByTestId("status-detail").getByText("1 pending").waitFor();

    await c.getByRole("button", { name: "Deny", exact: true }).click();
    assert.deepEqual(await waited, { status: "decided", decision: "block" });
    await c.waitFor({ state: "detached" });
    await page.getByTestId("no-approvals").waitFor();
    assert.equal((await page.getByTestId("decided").textContent()).trim(), "Denied: Bash");
  },

  "Approve allows and Deny blocks the waiting call, each its own": async ({ page, serve }) => {
    await openApprovals(page);
    const first = await ask(serve, "Read", { file_path: "/etc/hosts" });
    // A tool name with markup in it stays text, on the card and in the confirmation.
    const tool = `Write <img src=x> & "q" 'a'`;
    const second = await ask(serve, tool, { file_path: "/tmp/x", content: "a\nb" });
    await card(page, first.id).waitFor();
    await card(page, second.id).waitFor();
    // A multi-line input is shown whole, as JSON.
    assert.match(await card(page, second.id).getByTestId("approval-input").textContent(), /"content": "a\\nb"/);

    await card(page, first.id).getByRole("button", { name: "Approve" }).click();
    assert.deepEqual(await first.waited, { status: "decided", decision: "allow" });
    await card(page, first.id).waitFor({ state: "detached" });
    assert.equal(await card(page, second.id).count(), 1);

    assert.equal(await card(page, second.id).getByTestId("approval-tool").textContent(), tool);
    await card(page, second.id).getByRole("button", { name: "Deny", exact: true }).click();
    assert.deepEqual(await second.waited, { status: "decided", decision: "block" });
    await page.getByTestId("no-approvals").waitFor();
    assert.equal((await page.getByTestId("decided").textContent()).trim(), `Denied: ${tool}`);
    assert.equal(await page.locator("main img").count(), 0);
  },

  "Always allow releases the call, saves a standing rule and the approval leaves the list": async ({ page, serve }) => {
    await openApprovals(page);
    const { id, waited } = await ask(serve, "Bash", { command: "npm test" });
    const c = card(page, id);
    await c.getByRole("button", { name: "Always allow" }).click();
    assert.deepEqual(await waited, { status: "decided", decision: "allow" });
    await c.waitFor({ state: "detached" });
    assert.equal((await page.getByTestId("decided").textContent()).trim(), "Always Allowed: Bash — rule saved to autopilot.rules");
    const file = findFile(serve.home, "autopilot.rules");
    assert.ok(file, "autopilot.rules was written");
    assert.match(fs.readFileSync(file, "utf8"), /^rule autopilot-allow-65e03cf6 \{$/m);
    const { json } = await call(serve, "GET", "/api/json/pending");
    assert.deepEqual(json, []);
  },

  // The history lists past calls, a whole file's content included: its
  // cell shows the beginning only, while the card to decide on shows all.
  "a huge input is cut in the history, never on the card": async ({ page, serve }) => {
    await openApprovals(page);
    const content = "ab".repeat(150000);
    const { id, waited } = await ask(serve, "Write", { file_path: "/tmp/big", content });
    const c = card(page, id);
    await c.waitFor();
    assert.ok((await c.getByTestId("approval-input").textContent()).includes(content));
    await c.getByRole("button", { name: "Approve" }).click();
    assert.deepEqual(await waited, { status: "decided", decision: "allow" });
    const cell = page.locator(`[data-testid="history-row"][data-id="${id}"] td.input`);
    await cell.waitFor();
    const text = await cell.textContent();
    assert.ok(text.length <= 1001 && text.endsWith("…"), `${text.length} characters shown`);
    assert.match(await cell.getAttribute("title"), /characters$/);
  },
};
