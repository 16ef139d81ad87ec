// Which project's rules enforce what: the rules that block, ask or force
// under the current governance mode, grouped by the project whose rule
// folder they come from, with the mode, guardrails level and daemon state
// they are read under. Reloaded when the rules or the mode change.
import type { Page } from "../page";
import { useResource } from "../api";
import { useEvent } from "../events";

interface ProjectRule {
  id: string;
  decision: string;
  message: string;
  substitute: string | null;
}

interface Project {
  name: string;
  root: string;
  counts: { block: number; ask: number; force: number };
  rules: ProjectRule[];
}

interface ByProject {
  mode: string;
  guardrail_level: string;
  daemon: { status: string };
  projects: Project[];
}

function RulesByProject() {
  const data = useResource<ByProject>("/api/json/rules-by-project");
  useEvent("rules-changed", data.reload);
  useEvent("mode-changed", data.reload);
  const d = data.data;
  return (
    <section class="rules-by-project">
      <h1>Rules by project</h1>
      {data.error && <p class="error">The rules could not be loaded: {data.error.message}</p>}
      {d && (
        <>
          <p class="toolbar" data-testid="posture">
            <span>
              Mode <strong>{d.mode}</strong>
            </span>
            <span>
              Guardrails <strong>{d.guardrail_level}</strong>
            </span>
            <span>
              Daemon <strong>{d.daemon.status}</strong>
            </span>
          </p>
          {d.projects.length === 0 && (
            <p data-testid="no-projects">
              {d.mode === "off" || d.mode === "audit"
                ? `In ${d.mode} mode no rule blocks, asks or forces.`
                : "No enabled rule blocks, asks or forces."}
            </p>
          )}
          {d.projects.map((p) => (
            <article key={`${p.name}\u0000${p.root}`} data-testid="project" data-name={p.name}>
              <h2>
                {p.name} {p.root && <code class="muted">{p.root}</code>}
              </h2>
              <p class="counts">
                {p.counts.block} block · {p.counts.ask} ask · {p.counts.force} force
              </p>
              <table class="rule-table">
                <tbody>
                  {p.rules.map((r) => (
                    <tr key={r.id} data-testid="project-rule">
                      <td>
                        <code>{r.id}</code>
                      </td>
                      <td>{r.decision}</td>
                      <td>{r.message}</td>
                      <td>{r.substitute && <code>{r.substitute}</code>}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </article>
          ))}
        </>
      )}
    </section>
  );
}

export const page: Page = { path: "/rules-by-project", title: "By project", component: RulesByProject };
