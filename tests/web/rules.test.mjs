// The Rules page: a rule switched off from the page changes its file and
// its store row; the listing follows edits made elsewhere.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const RULE = `rule r1 {
  LOG execution
  IF command CONTAINS "curl"
  MESSAGE "Blocks curl."
}
`;

const rulesFile = (home) => path.join(home, "project", ".brindlecot", "rules", "x.rules");

// The service takes the project's rules folder when it exists at its start.
export function serveEnv({ home }) {
  fs.mkdirSync(path.dirname(rulesFile(home)), { recursive: true });
  return {};
}

function setup(serve) {
  const file = rulesFile(serve.home);
  fs.writeFileSync(file, RULE);
  return file;
}

// The store row as the evaluators read it.
function storeRow(serve, id) {
  const db = path.join(serve.dataHome, "rules.db");
  const out = execFileSync("sqlite3", ["-json", db, `SELECT id, decision, enabled FROM rules WHERE id = '${id}'`], {
    encoding: "utf8",
  });
  return out.trim() ? JSON.parse(out)[0] : undefined;
}

async function post(serve, route, body) {
  const res = await fetch(`${serve.url}${route}`, {
    method: "POST",
    headers: { "X-Brindlecot-Token": serve.token, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return res.json();
}

export default {
  "switching a rule off from the page changes the file and the store row": async ({ page, serve, open }) => {
    const file = setup(serve);
    await open("/rules");
    await page.getByRole("heading", { name: "Rules", exact: true }).waitFor();
    await page.getByRole("button", { name: "Sync to store" }).click();
    const synced = await (async () => {
      for (let i = 0; i < 100; i++) {
        const row = storeRow(serve, "r1");
        if (row) return row;
        await new Promise((r) => setTimeout(r, 50));
      }
    })();
    assert.deepEqual(synced, { id: "r1", decision: "log", enabled: 1 });

    const rule = page.locator('[data-testid="rule"][data-rule-id="r1"]');
    await rule.waitFor();
    assert.match(await rule.textContent(), /Blocks curl\./);
    const toggle = rule.getByRole("checkbox", { name: "enable r1" });
    assert.equal(await toggle.isChecked(), true);
    await toggle.click();
    await rule.getByText("off", { exact: true }).waitFor();
    assert.match(fs.readFileSync(file, "utf8"), /^rule r1 \{\n  enabled false\n/);
    assert.equal(storeRow(serve, "r1").enabled, 0);

    // A decision from the menu reaches the file and the store as well.
    await rule.getByRole("combobox", { name: "decision of r1" }).selectOption("block");
    for (let i = 0; i < 100 && storeRow(serve, "r1").decision !== "block"; i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(storeRow(serve, "r1").decision, "block");
    assert.match(fs.readFileSync(file, "utf8"), /\n  DENY execution\n/);

    // An edit made elsewhere announces "rules-changed" and the page follows.
    const answer = await post(serve, "/api/rules/set-enabled", { ruleId: "r1", enabled: true });
    assert.equal(answer.changed, true);
    await rule.getByRole("checkbox", { name: "enable r1" }).and(page.locator(":checked")).waitFor();
  },

  "a refused change is shown and the selection acts on every chosen rule": {
    // The refused request is logged by the browser as a failed load.
    allowConsole: [/status of 400/],
    run: async ({ page, serve, open }) => {
    const file = setup(serve);
    fs.writeFileSync(file, RULE + RULE.replace("r1", "r2"));
    await post(serve, "/api/rules/sync-to-db", {});
    await open("/rules");
    const rows = page.getByTestId("rule");
    await rows.nth(1).waitFor();
    await page.getByRole("checkbox", { name: "select r1" }).check();
    await page.getByRole("checkbox", { name: "select r2" }).check();
    await page.getByTestId("selection").getByRole("button", { name: "Disable" }).click();
    await page.getByRole("checkbox", { name: "enable r2" }).and(page.locator(":not(:checked)")).waitFor();
    assert.equal(storeRow(serve, "r1").enabled, 0);
    assert.equal(storeRow(serve, "r2").enabled, 0);

    // Deleting asks first; the rule goes from the file and the store.
    await page.getByRole("button", { name: "delete r2" }).click();
    await page.getByRole("button", { name: "Confirm delete" }).click();
    await page.locator('[data-testid="rule"][data-rule-id="r2"]').waitFor({ state: "detached" });
    assert.doesNotMatch(fs.readFileSync(file, "utf8"), /rule r2/);
    assert.equal(storeRow(serve, "r2"), undefined);

    // The folder field refuses a relative path with the service's words.
    await page.getByRole("textbox", { name: "rules folder" }).fill("rel");
    await page.getByRole("button", { name: "Use folder" }).click();
    assert.equal(
      (await page.getByTestId("rules-message").textContent()).trim(),
      "path must be an absolute directory",
    );
    },
  },
};
