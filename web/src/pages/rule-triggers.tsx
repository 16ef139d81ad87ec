// The rules at work: the most recent evaluations, newest first, with how
// many there were in the last minute and the last hour. It reads the list
// again every few seconds and whenever the service announces new activity.
import { useEffect } from "preact/hooks";
import type { Page } from "../page";
import { useResource } from "../api";
import { useEvent } from "../events";
import { when } from "../components/rule-detail";

interface Trigger {
  id: string;
  timestamp: number;
  tool: string;
  input: string;
  ruleId: string | null;
  decision: string;
  durationMs: number | null;
  rulesEvaluated: number | null;
}

interface Triggers {
  rows: Trigger[];
  evalsLast60s: number;
  evalsLastHour: number;
  generatedAt: number;
}

const REFRESH_MS = 5000;
const ROWS = 50;

function RuleTriggers() {
  const recent = useResource<Triggers>(`/api/json/rule-triggers/recent?limit=${ROWS}`);
  const { reload } = recent;
  useEvent("activity-updated", reload);
  useEffect(() => {
    const t = setInterval(reload, REFRESH_MS);
    return () => clearInterval(t);
  }, [reload]);
  const d = recent.data;
  return (
    <section class="rule-triggers">
      <h1>Rule triggers</h1>
      {recent.error && <p class="error">The recent evaluations could not be loaded: {recent.error.message}</p>}
      {d && (
        <>
          <p class="toolbar" data-testid="trigger-rates">
            <span>
              <strong data-testid="evals-60s">{d.evalsLast60s}</strong> in the last minute
            </span>
            <span>
              <strong data-testid="evals-hour">{d.evalsLastHour}</strong> in the last hour
            </span>
          </p>
          {d.rows.length === 0 && <p>No tool call has been evaluated yet.</p>}
          {d.rows.length > 0 && (
            <table class="rule-table">
              <thead>
                <tr>
                  <th>When</th>
                  <th>Tool</th>
                  <th>Decision</th>
                  <th>Rule</th>
                  <th>Time (ms)</th>
                  <th>Rules checked</th>
                  <th>Input</th>
                </tr>
              </thead>
              <tbody>
                {d.rows.map((r) => (
                  <tr key={r.id} data-testid="trigger" data-decision={r.decision}>
                    <td>{when(r.timestamp)}</td>
                    <td>
                      <code>{r.tool}</code>
                    </td>
                    <td>{r.decision}</td>
                    <td>{r.ruleId ? <code>{r.ruleId}</code> : "—"}</td>
                    <td>{r.durationMs ?? "—"}</td>
                    <td>{r.rulesEvaluated ?? "—"}</td>
                    <td>
                      <code>{r.input}</code>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
    </section>
  );
}

export const page: Page = { path: "/rule-triggers", title: "Rule triggers", component: RuleTriggers };
