import type { Page } from "../page";
import { useHealth } from "../health";

function Overview() {
  const state = useHealth();
  if (state.kind !== "ok") return <h1>Overview</h1>;
  const h = state.health;
  const rows: [string, string][] = [
    ["Governance mode", h.mode],
    ["Enabled rules", String(h.rules)],
    ["Pending approvals", String(h.pending)],
    ["Last evaluation", h.lastEval ? new Date(h.lastEval).toLocaleString() : "none yet"],
    ["Version", h.updateAvailable ? `${h.version} (${h.latestVersion} available)` : h.version],
  ];
  return (
    <section>
      <h1>Overview</h1>
      <dl class="facts">
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

export const page: Page = { path: "/", title: "Overview", component: Overview };
