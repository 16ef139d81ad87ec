// The audit settings page: the limits and usage with a prune, and a
// file-jsonl log sink saved and tested from its form.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

export function serveEnv({ home }) {
  return { ORV_AUDIT_SINK_DIR: path.join(home, "sinks") };
}

export default {
  "a file-jsonl sink saved and tested shows ok": async ({ page, serve, open }) => {
    await open("/settings/audit");
    await page.getByRole("heading", { name: "Audit log" }).waitFor();
    await page.getByTestId("usage-rows").getByText("0").waitFor();

    await page.getByTestId("new-sink-kind").selectOption("file-jsonl");
    await page.getByTestId("new-sink").click();
    await page.getByTestId("sink-id").fill("local");
    await page.getByTestId("sink-path").fill("web/out.jsonl");
    await page.getByTestId("sink-save").click();
    await page.locator('[data-testid="sink-row"][data-sink="local"]').waitFor();
    assert.match(await page.getByTestId("sink-status").first().textContent(), /never/);

    await page.getByTestId("sink-test").click();
    await page.getByTestId("test-outcome").getByText("ok", { exact: true }).waitFor();
    assert.match(await page.getByTestId("test-rendered").textContent(), /"tool": "Bash"/);
    const written = fs.readFileSync(path.join(serve.home, "sinks", "web", "out.jsonl"), "utf8");
    assert.equal(written.split("\n").length, 2);

    const stored = JSON.parse(fs.readFileSync(path.join(serve.dataHome, "log-sinks.json"), "utf8"));
    assert.equal(stored.sinks[0].id, "local");
    assert.equal(stored.sinks[0].path, "web/out.jsonl");
  },

  "a refused destination shows the server's reason and the prune its message": {
    // The refused save answers 400, which the browser reports on its console.
    allowConsole: [/status of 400/],
    run: async ({ page, open }) => {
    await open("/settings/audit");
    await page.getByTestId("new-sink").click();
    await page.getByTestId("sink-id").fill("meta");
    await page.getByTestId("sink-endpoint").fill("http://169.254.169.254/latest");
    await page.getByTestId("sink-save").click();
    await page.getByText("endpoint host '169.254.169.254' is blocked (link-local / cloud-metadata)").waitFor();

    await page.getByTestId("prune").click();
    await page.getByTestId("retention-message").getByText("Audit log is already within the target size.").waitFor();
    },
  },
};
