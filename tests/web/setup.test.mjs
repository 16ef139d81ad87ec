// The setup page's checklist and client wiring, the protection strip above
// every page, and the welcome wizard that records the terms.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

export default {
  "a fresh project shows its init files missing, with the fix": async ({ page, open }) => {
    await open("/setup");
    const row = page.locator('[data-check="Init files"]');
    await row.waitFor();
    assert.equal(await row.getAttribute("data-status"), "fail");
    await row.getByText("0/6 project files present").waitFor();
    await row.getByText("Run: orv init").waitFor();
    assert.equal(await page.locator("[data-testid=setup-checks] tbody tr").count(), 9);
    assert.equal(await page.getByTestId("setup-overall").textContent(), "Not set up");
    // Every client but the generic one, each with its files.
    await page.locator('[data-adapter="claude-code"]').getByText(".claude/settings.json").first().waitFor();
    assert.equal(await page.locator('[data-adapter="generic"]').count(), 0);
    // The protection verdict shows on this page as on every other.
    const strip = page.getByTestId("protection");
    await strip.waitFor();
    assert.match(await strip.getAttribute("data-state"), /^(protected|attention|offline)$/);
    await page.getByRole("link", { name: "Overview" }).click();
    await page.getByTestId("protection").waitFor();
  },

  "accepting the terms in the wizard records the profile and opens the dashboard": async ({ page, serve, open }) => {
    const wizard = path.join(serve.dataHome, "wizard.json");
    fs.writeFileSync(wizard, JSON.stringify({ installedBy: "init" }) + "\n");
    await open("/rules");
    assert.equal(new URL(page.url()).pathname, "/wizard");
    const accept = page.getByRole("button", { name: "Accept and open the dashboard" });
    await accept.waitFor();
    assert.equal(await accept.isDisabled(), true);
    await page.getByLabel(/Observe/).check();
    await page.getByLabel(/I accept the orv terms of use/).check();
    await accept.click();
    await page.waitForURL(`${serve.url}/`);
    await page.getByTestId("status").and(page.locator('[data-status="ok"]')).waitFor();
    const saved = JSON.parse(fs.readFileSync(wizard, "utf8"));
    assert.equal(saved.termsAccepted, true);
    assert.equal(saved.termsVersion, "2026-06-13");
    assert.equal(saved.profile, "observe");
    assert.equal(saved.installedBy, "init");
    assert.match(saved.termsAcceptedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    // Accepted, pages open without the detour.
    await open("/rules");
    assert.equal(new URL(page.url()).pathname, "/rules");
  },
};
