// The approvals page's history: the latest decided asks (from the
// dashboard, the chat bridges and the daemon's own ask records), newest
// first. Re-read whenever a pending approval changes.
import type { JSX } from "preact";
import { useResource } from "../api";
import { useEvent, useStreamOpen } from "../events";
import { inputLength, inputPreview } from "./input-preview";

interface DecidedApproval {
  id: string;
  tool: string;
  input: string;
  rule_id: string;
  rule_message: string;
  prompt: string | null;
  decision: string;
  source: string | null;
  created_at: number;
  resolved_at: number | null;
}

const LABELS: Record<string, string> = { allow: "approved", block: "denied", ask: "asked" };

function when(seconds: number | null): string {
  return seconds === null ? "—" : new Date(seconds * 1000).toLocaleString();
}

export function ApprovalsHistory(): JSX.Element | null {
  const list = useResource<DecidedApproval[]>("/api/json/approvals");
  useEvent("pending-changed", () => list.reload());
  useStreamOpen(() => list.reload());
  if (list.error) {
    return (
      <p class="error" data-testid="approvals-history-error">
        The decided approvals could not be loaded: {list.error.message}
      </p>
    );
  }
  if (!list.data) return null;
  return (
    <section class="approvals-history">
      <h2>Decided</h2>
      {list.data.length === 0 ? (
        <p class="muted" data-testid="no-history">
          No approval has been decided yet.
        </p>
      ) : (
        <table class="grid" data-testid="approvals-history">
          <thead>
            <tr>
              <th>Decided</th>
              <th>Decision</th>
              <th>Tool</th>
              <th>Rule</th>
              <th>By</th>
              <th>Input</th>
            </tr>
          </thead>
          <tbody>
            {list.data.map((a) => (
              <tr key={a.id} data-testid="history-row" data-id={a.id} data-decision={a.decision}>
                <td>{when(a.resolved_at)}</td>
                <td>
                  <span class={`decision decision-${a.decision}`}>{LABELS[a.decision] ?? a.decision}</span>
                </td>
                <td>{a.tool}</td>
                <td title={a.rule_message || undefined}>{a.rule_id}</td>
                <td>{a.source ?? ""}</td>
                <td class="input" title={inputLength(a.input)}>
                  <code>{inputPreview(a.input)}</code>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
