// One rule looked at closely: what it does in plain words (headline,
// summary, one line per condition group, hints) and when it last fired
// (its newest audit rows); and the category filter of the rules listing,
// whose choices come from the service's catalogue.
import { useResource } from "../api";
import { inputLength, inputPreview } from "./input-preview";

interface Explanation {
  ruleId: string;
  file: string | null;
  enabled: boolean;
  decision: string;
  target: string;
  headline: string;
  summary: string;
  conditions: string[];
  hints: string[];
}

interface AuditRow {
  id: string;
  tool: string;
  input: string | null;
  decision: string;
  timestamp: number;
}

export interface Category {
  id: string;
  title: string;
  description: string;
  icon: string;
  color: string;
  order: number;
}

const AUDIT_ROWS = 25;

export function when(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString();
}

export function RuleDetail({ ruleId, onClose }: { ruleId: string; onClose: () => void }) {
  const id = encodeURIComponent(ruleId);
  const explain = useResource<Explanation>(`/api/json/rule-explain?ruleId=${id}`);
  const audit = useResource<{ total: number; rows: AuditRow[] }>(`/api/json/rule-audit?ruleId=${id}&limit=${AUDIT_ROWS}`);
  const e = explain.data;
  return (
    <aside class="rule-detail" data-testid="rule-detail" data-rule-id={ruleId} aria-label={`rule ${ruleId}`}>
      <header class="toolbar">
        <h2>
          <code>{ruleId}</code>
        </h2>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </header>
      {explain.error && <p class="error">The rule could not be explained: {explain.error.message}</p>}
      {e && (
        <>
          <p class="headline" data-testid="rule-headline">
            <strong>{e.headline}</strong>
            {e.file && (
              <>
                {" "}
                in <code>{e.file}</code>
              </>
            )}
          </p>
          <p data-testid="rule-summary">{e.summary}</p>
          {e.conditions.length > 0 && (
            <ul class="conditions">
              {e.conditions.map((c, i) => (
                <li key={i}>{c}</li>
              ))}
            </ul>
          )}
          {e.hints.length > 0 && (
            <ul class="hints" data-testid="rule-hints">
              {e.hints.map((h, i) => (
                <li key={i}>{h}</li>
              ))}
            </ul>
          )}
        </>
      )}
      <h3>Recent audit rows{audit.data ? ` (${audit.data.total} in all)` : ""}</h3>
      {audit.error && <p class="error">The audit rows could not be loaded: {audit.error.message}</p>}
      {audit.data && audit.data.rows.length === 0 && <p>This rule has not fired yet.</p>}
      {audit.data && audit.data.rows.length > 0 && (
        <table class="rule-table">
          <thead>
            <tr>
              <th>When</th>
              <th>Tool</th>
              <th>Decision</th>
              <th>Input</th>
            </tr>
          </thead>
          <tbody>
            {audit.data.rows.map((r) => (
              <tr key={r.id} data-testid="rule-audit-row">
                <td>{when(r.timestamp)}</td>
                <td>
                  <code>{r.tool}</code>
                </td>
                <td>{r.decision}</td>
                <td title={inputLength(r.input ?? "")}>
                  <code>{inputPreview(r.input ?? "")}</code>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </aside>
  );
}

// "" is every category.
export function CategoryFilter({ value, onChange }: { value: string; onChange: (id: string) => void }) {
  const list = useResource<{ categories: Category[] }>("/api/json/rules/categories");
  return (
    <label>
      Category{" "}
      <select
        aria-label="category filter"
        value={value}
        onChange={(ev) => onChange((ev.currentTarget as HTMLSelectElement).value)}
      >
        <option value="">All categories</option>
        {list.data?.categories.map((c) => (
          <option key={c.id} value={c.id} title={c.description}>
            {c.icon} {c.title}
          </option>
        ))}
      </select>
    </label>
  );
}
