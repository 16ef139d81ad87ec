// The agents' sessions: a live graph of the last hour (a lane per session,
// a mark per evaluation coloured by its decision, the lifecycle events as
// ticks), the paged list of every session, and one session's detail at
// /sessions/<session key> (tools, latency buckets, its audit rows). The
// graph starts from the backfill and grows on "session-lifecycle"; the
// close button ends every session still open.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Page } from "../page";
import { api, useResource } from "../api";
import { useEvent, useStreamOpen } from "../events";
import { navigate } from "../router";
import { inputLength, inputPreview } from "../components/input-preview";

interface SessionEntry {
  session_key: string;
  session_id: string | null;
  client: string;
  agent_id: string;
  started_at: number;
  ended_at: number;
  duration_s: number;
  evals: number;
  allowed: number;
  blocked: number;
  asked: number;
  forced: number;
  top_tool: string | null;
  top_rule: string | null;
  is_active: boolean;
}

interface SessionList {
  sessions: SessionEntry[];
  total: number;
  limit: number;
  offset: number;
}

interface AuditRow {
  id: string;
  ts_ms: number;
  decision: string;
  tool: string;
  rule_id: string | null;
  input: string;
  duration_ns: number | null;
  rule_message: string | null;
}

interface Detail {
  session_key: string;
  summary: SessionEntry;
  tools: { top: { tool: string; hits: number }[]; other: number };
  rules: { rule_id: string; rule_message: string | null; hits: number }[];
  latency: { bucket: string; hits: number }[];
  audit: AuditRow[];
}

interface Burst {
  ts_ms: number;
  decision: string;
  tool: string;
  client: string;
  agent_id?: string;
  audit_id: string;
  input_preview: string;
}

interface Lifecycle {
  event: string;
  ts_ms: number;
  client: string;
  session_key: string;
}

interface Backfill {
  bursts: Burst[];
  lifecycle: Lifecycle[];
  since: number;
  until: number;
}

const PAGE_SIZE = 25;
const GRAPH_WINDOW_MS = 3_600_000;
const LATENCY_ORDER = ["<1ms", "1-10ms", "10-100ms", "100ms-1s", ">1s"];
const COLORS: Record<string, string> = {
  allow: "var(--ok)",
  block: "var(--bad)",
  force: "var(--bad)",
  ask: "var(--warn)",
  log: "var(--accent)",
  shadow: "var(--muted)",
};

function when(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString();
}

function duration(s: number): string {
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

function keyOfBurst(b: Burst): string {
  return `${b.client}:${b.agent_id || "solo"}`;
}

// Horizontal bars with a label and a count each.
function Bars({ items, testid }: { items: { label: string; count: number; color?: string }[]; testid: string }) {
  const labelW = 120;
  const width = 260;
  const rowH = 20;
  const max = Math.max(1, ...items.map((i) => i.count));
  return (
    <svg class="bars" data-testid={testid} viewBox={`0 0 ${labelW + width + 50} ${Math.max(1, items.length) * rowH}`} role="img">
      {items.map((it, i) => (
        <g key={it.label}>
          <text x={0} y={i * rowH + 14} font-size="12" fill="currentColor">
            {it.label.length > 16 ? `${it.label.slice(0, 15)}…` : it.label}
          </text>
          <rect x={labelW} y={i * rowH + 3} width={(it.count / max) * width} height={rowH - 6} fill={it.color ?? "var(--accent)"} />
          <text x={labelW + (it.count / max) * width + 4} y={i * rowH + 14} font-size="12" fill="currentColor">
            {it.count}
          </text>
        </g>
      ))}
    </svg>
  );
}

// The last hour: one lane per session, newest activity at the right.
function Graph({ onClosed }: { onClosed: () => void }) {
  const [data, setData] = useState<Backfill | null>(null);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState(false);
  // Reads overlap (the stream's opening, lifecycle events, the close): only
  // the latest one asked for is drawn, never an older one that came late.
  const latest = useRef(0);
  const load = async () => {
    const mine = ++latest.current;
    try {
      const d = await api<Backfill>("/api/json/graph/backfill?limit=2000");
      if (mine !== latest.current) return;
      setData(d);
      setError("");
    } catch (e) {
      if (mine === latest.current) setError((e as Error).message);
    }
  };
  useEffect(() => void load(), []);
  useStreamOpen(() => void load());
  // Lifecycle events are drawn at once; the evaluations that came with
  // them arrive with the next backfill.
  useEvent("session-lifecycle", (payload) => {
    const events = (payload as { events?: Lifecycle[] } | null)?.events ?? [];
    setData((d) => {
      if (!d || events.length === 0) return d;
      const until = Math.max(d.until, ...events.map((e) => e.ts_ms));
      return { ...d, lifecycle: [...d.lifecycle, ...events], until, since: until - GRAPH_WINDOW_MS };
    });
    void load();
    onClosed();
  });

  const closeAll = async () => {
    setBusy(true);
    try {
      const r = await api<{ closed: number }>("/api/json/graph/close-sessions", { method: "POST", body: { session_keys: [] } });
      setNote(r.closed === 0 ? "No session was open." : `Closed ${r.closed} ${r.closed === 1 ? "session" : "sessions"}.`);
      void load();
      onClosed();
    } catch (e) {
      setNote(`Could not close the sessions: ${(e as Error).message}`);
    } finally {
      setBusy(false);
    }
  };

  const lanes: string[] = [];
  if (data) {
    for (const k of [...data.bursts.map(keyOfBurst), ...data.lifecycle.map((l) => l.session_key)]) {
      if (!lanes.includes(k)) lanes.push(k);
    }
  }
  const labelW = 170;
  const width = 640;
  const laneH = 18;
  const span = data ? Math.max(1, data.until - data.since) : 1;
  const x = (ts: number) => labelW + Math.min(width, Math.max(0, ((ts - (data?.since ?? 0)) / span) * width));
  return (
    <div class="panel session-graph">
      <div class="toolbar">
        <h2>Last hour</h2>
        <button type="button" data-testid="close-sessions" disabled={busy} onClick={() => void closeAll()}>
          Close open sessions
        </button>
        {note && (
          <span class="muted" role="status" data-testid="close-note">
            {note}
          </span>
        )}
      </div>
      {error && <p class="error">The graph could not be loaded: {error}</p>}
      {data && lanes.length === 0 && <p class="muted">No agent activity in the last hour.</p>}
      {data && lanes.length > 0 && (
        <svg class="bars" data-testid="session-graph" viewBox={`0 0 ${labelW + width + 10} ${lanes.length * laneH + 18}`} role="img">
          <text x={labelW} y={lanes.length * laneH + 14} font-size="10" fill="var(--muted)">
            {new Date(data.since).toLocaleTimeString()}
          </text>
          <text x={labelW + width} y={lanes.length * laneH + 14} font-size="10" fill="var(--muted)" text-anchor="end">
            {new Date(data.until).toLocaleTimeString()}
          </text>
          {lanes.map((k, i) => (
            <g key={k} data-lane={k}>
              <text x={0} y={i * laneH + 13} font-size="11" fill="currentColor">
                {k.length > 26 ? `${k.slice(0, 25)}…` : k}
              </text>
              <line x1={labelW} x2={labelW + width} y1={i * laneH + 9} y2={i * laneH + 9} stroke="var(--border)" />
            </g>
          ))}
          {data.bursts.map((b) => (
            <circle key={b.audit_id} cx={x(b.ts_ms)} cy={lanes.indexOf(keyOfBurst(b)) * laneH + 9} r={3.5} fill={COLORS[b.decision] ?? "var(--ok)"}>
              <title>{`${new Date(b.ts_ms).toLocaleTimeString()} ${b.decision} ${b.tool}: ${b.input_preview}`}</title>
            </circle>
          ))}
          {data.lifecycle.map((l, i) => (
            <rect
              key={`${l.session_key}-${l.ts_ms}-${i}`}
              data-event={l.event}
              x={x(l.ts_ms) - 1}
              y={lanes.indexOf(l.session_key) * laneH + 1}
              width={2}
              height={laneH - 2}
              fill={l.event === "close" ? "var(--bad)" : "var(--text)"}
            >
              <title>{`${new Date(l.ts_ms).toLocaleTimeString()} ${l.event}`}</title>
            </rect>
          ))}
        </svg>
      )}
      <div class="legend">
        {Object.entries(COLORS).map(([d, c]) => (
          <span key={d}>
            <i style={{ background: c }} />
            {d}
          </span>
        ))}
      </div>
    </div>
  );
}

function SessionTable({ round }: { round: number }) {
  const [offset, setOffset] = useState(0);
  const [list, setList] = useState<SessionList | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    const ctl = new AbortController();
    api<SessionList>(`/api/json/sessions/list?limit=${PAGE_SIZE}&offset=${offset}`, { signal: ctl.signal }).then(
      (l) => {
        setList(l);
        setError("");
      },
      (e: Error) => {
        if (!ctl.signal.aborted) setError(e.message);
      },
    );
    return () => ctl.abort();
  }, [offset, round]);
  if (error) return <p class="error">The sessions could not be loaded: {error}</p>;
  if (!list) return null;
  if (list.total === 0) {
    return (
      <p class="muted" data-testid="no-sessions">
        No agent session has been recorded yet.
      </p>
    );
  }
  const last = Math.min(list.total, offset + list.sessions.length);
  return (
    <>
      <table class="grid" data-testid="sessions-table">
        <thead>
          <tr>
            <th>Client</th>
            <th>Agent</th>
            <th>Started</th>
            <th>Duration</th>
            <th>Calls</th>
            <th>Allowed</th>
            <th>Blocked</th>
            <th>Asked</th>
            <th>Forced</th>
            <th>Top tool</th>
            <th>Top rule</th>
            <th>Active</th>
          </tr>
        </thead>
        <tbody>
          {list.sessions.map((s) => (
            <tr key={`${s.session_key}|${s.session_id ?? ""}`} data-testid="session-row" data-key={s.session_key}>
              <td>{s.client}</td>
              <td>
                <a
                  href={`/sessions/${encodeURIComponent(s.session_key)}`}
                  onClick={(ev) => {
                    ev.preventDefault();
                    navigate(`/sessions/${encodeURIComponent(s.session_key)}`);
                  }}
                >
                  {s.agent_id}
                </a>
              </td>
              <td>{when(s.started_at)}</td>
              <td>{duration(s.duration_s)}</td>
              <td>{s.evals}</td>
              <td>{s.allowed}</td>
              <td>{s.blocked}</td>
              <td>{s.asked}</td>
              <td>{s.forced}</td>
              <td>{s.top_tool ?? ""}</td>
              <td>{s.top_rule ?? ""}</td>
              <td data-testid="session-active">{s.is_active ? "active" : "—"}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="toolbar">
        <button type="button" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE_SIZE))}>
          Newer
        </button>
        <span class="muted" data-testid="sessions-range">
          {offset + 1}–{last} of {list.total}
        </span>
        <button type="button" disabled={last >= list.total} onClick={() => setOffset(offset + PAGE_SIZE)}>
          Older
        </button>
      </div>
    </>
  );
}

function SessionDetail({ sessionKey }: { sessionKey: string }) {
  const d = useResource<Detail>(`/api/json/sessions/detail?session_key=${encodeURIComponent(sessionKey)}`);
  const back = (
    <p>
      <a
        href="/sessions"
        onClick={(ev) => {
          ev.preventDefault();
          navigate("/sessions");
        }}
      >
        All sessions
      </a>
    </p>
  );
  if (d.error) {
    return (
      <section class="sessions">
        <h1>Session {sessionKey}</h1>
        {back}
        <p class="error" data-testid="session-error">
          {d.error.message}
        </p>
      </section>
    );
  }
  if (!d.data) return null;
  const s = d.data.summary;
  const tools: { label: string; count: number; color?: string }[] = d.data.tools.top.map((t) => ({ label: t.tool, count: t.hits }));
  if (d.data.tools.other > 0) tools.push({ label: "other", count: d.data.tools.other, color: "var(--muted)" });
  const latency = LATENCY_ORDER.map((b) => ({ label: b, count: d.data?.latency.find((l) => l.bucket === b)?.hits ?? 0 }));
  return (
    <section class="sessions" data-testid="session-detail">
      <h1>Session {sessionKey}</h1>
      {back}
      <dl class="facts">
        <div>
          <dt>Client</dt>
          <dd>{s.client}</dd>
        </div>
        <div>
          <dt>Session id</dt>
          <dd>{s.session_id ?? "(none)"}</dd>
        </div>
        <div>
          <dt>Started</dt>
          <dd>{when(s.started_at)}</dd>
        </div>
        <div>
          <dt>Duration</dt>
          <dd>{duration(s.duration_s)}</dd>
        </div>
        <div>
          <dt>Calls</dt>
          <dd data-testid="session-evals">
            {s.evals} ({s.allowed} allowed, {s.blocked} blocked, {s.asked} asked, {s.forced} forced)
          </dd>
        </div>
        <div>
          <dt>State</dt>
          <dd>{s.is_active ? "active" : "inactive"}</dd>
        </div>
      </dl>
      <div class="panels">
        <div class="panel">
          <h2>Tools</h2>
          <Bars items={tools} testid="session-tools" />
        </div>
        <div class="panel">
          <h2>Latency</h2>
          <Bars items={latency} testid="session-latency" />
        </div>
        {d.data.rules.length > 0 && (
          <div class="panel">
            <h2>Rules</h2>
            <Bars items={d.data.rules.map((r) => ({ label: r.rule_id, count: r.hits }))} testid="session-rules" />
          </div>
        )}
      </div>
      <h2>Audit rows</h2>
      <table class="grid" data-testid="session-audit">
        <thead>
          <tr>
            <th>Time</th>
            <th>Decision</th>
            <th>Tool</th>
            <th>Rule</th>
            <th>Input</th>
          </tr>
        </thead>
        <tbody>
          {d.data.audit.map((r) => (
            <tr key={r.id} data-testid="session-audit-row" data-id={r.id}>
              <td>{new Date(r.ts_ms).toLocaleString()}</td>
              <td>
                <span class={`decision decision-${r.decision}`}>{r.decision}</span>
              </td>
              <td>{r.tool}</td>
              <td title={r.rule_message ?? undefined}>{r.rule_id ?? ""}</td>
              <td class="input" title={inputLength(r.input)}>
                <code>{inputPreview(r.input)}</code>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

function Sessions({ path }: { path: string }) {
  const [round, setRound] = useState(0);
  const rest = path.replace(/^\/sessions\/?/, "");
  if (rest) {
    let key = rest;
    try {
      key = decodeURIComponent(rest);
    } catch {
      // a hand-typed address with a stray "%": taken as it stands
    }
    return <SessionDetail key={key} sessionKey={key} />;
  }
  return (
    <section class="sessions">
      <h1>Sessions</h1>
      <Graph onClosed={() => setRound((n) => n + 1)} />
      <h2>All sessions</h2>
      <SessionTable round={round} />
    </section>
  );
}

export const page: Page = { path: "/sessions", title: "Sessions", component: Sessions };
