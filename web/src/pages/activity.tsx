import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { Page } from "../page";
import { api, useResource } from "../api";
import { inputLength, inputPreview } from "../components/input-preview";

// One row of the feed (/api/state/activity) or of the tail.
interface AuditRow {
  rowid?: number;
  id: string;
  tool: string;
  input: string | null;
  rule_id: string | null;
  decision: string;
  timestamp: number; // Unix seconds
  client: string | null;
  source_file?: string | null;
}

interface FeedPage {
  rows: AuditRow[];
  total: number;
  limit: number;
  offset: number;
  nextOffset: number | null;
}

interface Tail {
  rows: AuditRow[];
  maxId: number;
}

interface Degraded {
  degraded: boolean;
  since?: number;
  reason?: string;
}

interface Filters {
  decision: string;
  tool: string;
  client: string;
  rule_id: string;
}

const DECISIONS = ["allow", "block", "ask", "log", "shadow", "force"];
const PAGE_SIZE = 50;
const TAIL_EVERY_MS = 2000;

function query(f: Filters, offset: number): string {
  const q = new URLSearchParams({ envelope: "1", limit: String(PAGE_SIZE), offset: String(offset) });
  for (const [k, v] of Object.entries(f)) if (v.trim()) q.set(k, v.trim());
  return `/api/state/activity?${q}`;
}

// A tail row belongs in the table when the feed's own filters would list it.
function matches(row: AuditRow, f: Filters): boolean {
  if (row.tool.startsWith("__")) return false;
  if (f.decision && row.decision !== f.decision) return false;
  if (f.tool.trim() && row.tool !== f.tool.trim()) return false;
  if (f.client.trim() && row.client !== f.client.trim()) return false;
  if (f.rule_id.trim() && row.rule_id !== f.rule_id.trim()) return false;
  return true;
}

// The rows of more that the table does not show yet.
function notIn(shown: AuditRow[], more: AuditRow[]): AuditRow[] {
  const ids = new Set(shown.map((r) => r.id));
  return more.filter((r) => !ids.has(r.id));
}

function when(ts: number): string {
  return new Date(ts * 1000).toLocaleString();
}

function DaemonLog() {
  const log = useResource<{ lines: string[]; path: string; error?: string }>("/api/json/evald-log");
  if (!log.data) return null;
  const lines = log.data.lines.slice(-20);
  return (
    <details class="daemon-log">
      <summary>Daemon log ({log.data.path || "unreadable"})</summary>
      {log.data.error && <p class="error">{log.data.error}</p>}
      <pre data-testid="daemon-log">{lines.length ? lines.join("\n") : "(empty)"}</pre>
    </details>
  );
}

// The audit feed: filtered, paged by nextOffset, with new rows from the
// tail prepended as they arrive.
function Activity() {
  const [filters, setFilters] = useState<Filters>({ decision: "", tool: "", client: "", rule_id: "" });
  const [rows, setRows] = useState<AuditRow[]>([]);
  const [total, setTotal] = useState(0);
  const [next, setNext] = useState<number | null>(null);
  const [error, setError] = useState<string>("");
  const [loaded, setLoaded] = useState(false);
  const degraded = useResource<Degraded>("/api/state/activity-degraded");
  const maxId = useRef<number | null>(null);
  const filtersRef = useRef(filters);
  filtersRef.current = filters;
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  // The tail's cursor is taken before the first page is read: a row written
  // between a first page and a later cursor would be in neither. Taken the
  // other way round, such a row is in both, and shown once.
  const cursor = useRef<{ taken: Promise<void>; take: () => void } | null>(null);
  if (cursor.current === null) {
    let take = () => {};
    const taken = new Promise<void>((resolve) => (take = resolve));
    cursor.current = { taken, take };
  }

  // Each first page starts a new generation: an answer that comes back
  // after the filters changed again belongs to filters no longer shown.
  const generation = useRef(0);

  const load = useCallback(async (f: Filters, offset: number) => {
    const mine = offset === 0 ? ++generation.current : generation.current;
    try {
      await cursor.current?.taken;
      const page = await api<FeedPage>(query(f, offset));
      if (mine !== generation.current) return;
      // A later page starts where the feed stood when it was asked for: rows
      // the tail brought in since push the older ones along, so the page
      // can repeat rows the table already shows.
      setRows((old) => (offset === 0 ? page.rows : [...old, ...notIn(old, page.rows)]));
      setTotal(page.total);
      setNext(page.nextOffset);
      setError("");
    } catch (e) {
      if (mine === generation.current) setError((e as Error).message);
    } finally {
      if (mine === generation.current) setLoaded(true);
    }
  }, []);

  useEffect(() => {
    load(filters, 0);
  }, [filters, load]);

  // The tail: the cursor starts at the newest row, then each round brings
  // what was written since.
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const round = async () => {
      try {
        // The first round only takes the cursor: its rows are the feed's.
        const after = maxId.current ?? 0;
        const limit = maxId.current === null ? 1 : 200;
        const t = await api<Tail>(`/api/state/activity-tail?after=${after}&limit=${limit}`);
        if (maxId.current !== null) {
          const wanted = t.rows.filter((r) => matches(r, filtersRef.current));
          // A feed page loaded after the cursor was taken holds some of
          // these already.
          const fresh = notIn(rowsRef.current, wanted);
          if (fresh.length) {
            setRows((old) => [...notIn(old, fresh), ...old]);
            setTotal((n) => n + fresh.length);
            // The next page's offset counts from the newest row.
            setNext((o) => (o === null ? o : o + fresh.length));
          }
        }
        maxId.current = t.maxId;
      } catch {
        // the shell shows a service that stopped answering
      }
      cursor.current?.take();
      if (!stopped) timer = setTimeout(round, TAIL_EVERY_MS);
    };
    round();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, []);

  const set = (k: keyof Filters) => (ev: Event) =>
    setFilters((f) => ({ ...f, [k]: (ev.target as HTMLInputElement | HTMLSelectElement).value }));

  return (
    <section class="activity">
      <h1>Activity</h1>
      {degraded.data?.degraded && (
        <p class="notice" data-testid="degraded" role="alert">
          Audit rows may be missing since {new Date(degraded.data.since ?? 0).toLocaleString()}:{" "}
          {degraded.data.reason}
        </p>
      )}
      <form class="filters" onSubmit={(e) => e.preventDefault()}>
        <label>
          Decision{" "}
          <select data-testid="filter-decision" value={filters.decision} onChange={set("decision")}>
            <option value="">any</option>
            {DECISIONS.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
        </label>
        <label>
          Tool <input value={filters.tool} onChange={set("tool")} size={12} />
        </label>
        <label>
          Client <input value={filters.client} onChange={set("client")} size={12} />
        </label>
        <label>
          Rule <input value={filters.rule_id} onChange={set("rule_id")} size={16} />
        </label>
        <span class="muted" data-testid="total">
          {total} {total === 1 ? "row" : "rows"}
        </span>
      </form>
      {error && <p class="error">{error}</p>}
      <table class="grid" data-testid="activity-table">
        <thead>
          <tr>
            <th>Time</th>
            <th>Decision</th>
            <th>Tool</th>
            <th>Rule</th>
            <th>Client</th>
            <th>Input</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.id} data-testid="activity-row" data-id={r.id} data-decision={r.decision}>
              <td>{when(r.timestamp)}</td>
              <td>
                <span class={`decision decision-${r.decision}`}>{r.decision}</span>
              </td>
              <td>{r.tool}</td>
              <td title={r.source_file ?? undefined}>{r.rule_id ?? ""}</td>
              <td>{r.client ?? ""}</td>
              <td class="input" title={inputLength(r.input ?? "")}>
                <code>{inputPreview(r.input ?? "")}</code>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {loaded && rows.length === 0 && <p class="muted">No audit rows match.</p>}
      {next !== null && <button onClick={() => load(filters, next)}>Load more</button>}
      <DaemonLog />
    </section>
  );
}

export const page: Page = { path: "/activity", title: "Activity", component: Activity };
