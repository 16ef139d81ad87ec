// Whether this machine and project are governed: the service's nine setup
// checks with what each found and the command that fixes it, and every AI
// client with its configuration files and whether they carry orv's wiring.
// Asked afresh when the page opens and on "Check again".
import type { Page } from "../page";
import { useResource } from "../api";

export interface SetupCheck {
  name: string;
  status: "ok" | "warn" | "fail" | "skip";
  detail: string;
  fix?: string;
}

interface Artifact {
  path: string;
  exists: boolean;
  size?: number;
  modified_at?: number;
  orv_wired: boolean;
}

interface AdapterSetup {
  id: string;
  detected: boolean;
  healthy: boolean;
  active: boolean;
  status: "ok" | "warn" | "skip";
  artifacts: Artifact[];
}

interface SetupStatus {
  summary: { ok: number; warn: number; fail: number; skip: number; overall: "ok" | "warn" | "fail" };
  cwd: string;
  checks: SetupCheck[];
  adapters: AdapterSetup[];
  active_adapter: string | null;
}

const STATUS_LABEL: Record<string, string> = { ok: "OK", warn: "Needs attention", fail: "Missing", skip: "Not in use" };

function wiring(a: Artifact): string {
  if (!a.exists) return "not present";
  return a.orv_wired ? "wired" : "present, not wired";
}

function Setup() {
  const res = useResource<SetupStatus>("/api/json/setup-status");
  const s = res.data;
  return (
    <section class="setup">
      <h1>Setup</h1>
      {res.error && <p class="error">{res.error.message}</p>}
      {s && (
        <>
          <p class="toolbar">
            <span class={`check-status check-${s.summary.overall}`} data-testid="setup-overall">
              {s.summary.overall === "ok" ? "Set up" : s.summary.overall === "warn" ? "Partly set up" : "Not set up"}
            </span>
            <span class="muted">
              {s.summary.ok} ok · {s.summary.warn} to look at · {s.summary.fail} missing · {s.summary.skip} not in use
              {s.cwd && ` · project ${s.cwd}`}
            </span>
            <button type="button" onClick={res.reload} disabled={res.loading}>
              Check again
            </button>
          </p>
          <table class="grid" data-testid="setup-checks">
            <thead>
              <tr>
                <th>Check</th>
                <th>Status</th>
                <th>Found</th>
                <th>Fix</th>
              </tr>
            </thead>
            <tbody>
              {s.checks.map((c) => (
                <tr key={c.name} data-check={c.name} data-status={c.status}>
                  <td>{c.name}</td>
                  <td class={`check-status check-${c.status}`}>{STATUS_LABEL[c.status] ?? c.status}</td>
                  <td>{c.detail}</td>
                  <td>{c.fix && <code>{c.fix}</code>}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <h2>AI clients</h2>
          <table class="grid" data-testid="setup-adapters">
            <thead>
              <tr>
                <th>Client</th>
                <th>Status</th>
                <th>Configuration files</th>
              </tr>
            </thead>
            <tbody>
              {s.adapters.map((a) => (
                <tr key={a.id} data-adapter={a.id} data-status={a.status}>
                  <td>
                    {a.id}
                    {a.active && <span class="muted"> (this client)</span>}
                    <div class="muted">
                      {a.detected ? "detected" : "not detected"}
                      {a.detected && (a.healthy ? ", healthy" : ", unhealthy")}
                    </div>
                  </td>
                  <td class={`check-status check-${a.status}`}>
                    {a.status === "ok" ? "Wired" : a.status === "warn" ? "Not wired" : "Not in use"}
                  </td>
                  <td>
                    {a.artifacts.length === 0 ? (
                      <span class="muted">no files to check</span>
                    ) : (
                      <ul class="artifacts">
                        {a.artifacts.map((f) => (
                          <li key={f.path}>
                            <code>{f.path}</code> <span class="muted">{wiring(f)}</span>
                          </li>
                        ))}
                      </ul>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </section>
  );
}

export const page: Page = { path: "/setup", title: "Setup", component: Setup };
