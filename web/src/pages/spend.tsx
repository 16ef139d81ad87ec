// What the agents cost and may cost: the budget editor (mode, warning
// fraction, caps over all clients and per client), each scope's spend
// against its caps with the warning mark, the token totals and rate from
// the local token database, and the plan's usage limits. The service only
// stores and reports; the comparisons drawn here are the page's own. The
// budget is re-read when the service announces "budget-changed" (another
// tab saved it).
import { useEffect, useState } from "preact/hooks";
import type { Page } from "../page";
import { api, useResource } from "../api";
import { useEvent, useStreamOpen } from "../events";

const CAP_WINDOWS = ["session", "hourly", "daily", "weekly", "monthly"] as const;
type CapWindow = (typeof CAP_WINDOWS)[number];
const WINDOW_LABEL: Record<CapWindow, string> = {
  session: "Session",
  hourly: "Hour",
  daily: "Day",
  weekly: "Week",
  monthly: "Month",
};
const MODES = ["off", "warn", "enforce", "monitor"];

type Caps = Record<string, number | null>;
interface BudgetConfig {
  mode: string;
  warnAtPct: number;
  global: Caps;
  perClient: Record<string, Caps>;
  updatedAt: number;
}
interface ScopeSnapshot {
  scope: "global" | "client";
  client: string | null;
  caps: Caps;
  spend: Record<string, number>;
}
interface Snapshot {
  mode: string;
  warnAtPct: number;
  generatedAt: number;
  global: ScopeSnapshot;
  clients: ScopeSnapshot[];
}
interface BudgetReply {
  config: BudgetConfig;
  snapshot: Snapshot | null;
  error?: string;
}

interface Totals {
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheWrite5mTokens: number;
  cacheWrite1hTokens: number;
  totalTokens: number;
  costUsd: number;
}
interface RateBucket {
  windowSec: number;
  messages: number;
  tokens: number;
  cost: number;
  tokensPerMinute: number;
  costPerHour: number;
  activeSessions: number;
}
interface ModelRow extends Totals {
  model: string;
}
interface TokenUsage {
  source: string;
  totals: Totals;
  rate: RateBucket[];
  byModel: ModelRow[];
}
interface UsageLimit {
  sessionPct: number | null;
  weekPct: number | null;
  sessionResetMin: number | null;
  weekResetMin: number | null;
}

const usd = (n: number) => `$${n.toFixed(n !== 0 && Math.abs(n) < 0.01 ? 4 : 2)}`;
const int = (n: number) => Math.round(n).toLocaleString("en-US");

// ---- the editor ----

// The editor's text per cap key ("dailyUsd" → "12.5"); empty means no cap.
type CapTexts = Record<string, string>;

function capKeys(): string[] {
  return CAP_WINDOWS.flatMap((w) => [`${w}Usd`, `${w}Calls`]);
}

function toTexts(caps: Caps | undefined): CapTexts {
  const t: CapTexts = {};
  for (const k of capKeys()) {
    const v = caps?.[k];
    t[k] = v === null || v === undefined ? "" : String(v);
  }
  return t;
}

// Texts to the posted caps: blank is no cap; anything else goes as typed
// and the service keeps it only when it is a positive number.
function fromTexts(t: CapTexts): Record<string, string | null> {
  const caps: Record<string, string | null> = {};
  for (const k of capKeys()) caps[k] = t[k]?.trim() ? t[k].trim() : null;
  return caps;
}

function CapsTable({ id, texts, onChange }: { id: string; texts: CapTexts; onChange: (t: CapTexts) => void }) {
  return (
    <table class="grid caps" data-testid={`caps-${id}`}>
      <thead>
        <tr>
          <th>Window</th>
          <th>USD cap</th>
          <th>Call cap</th>
        </tr>
      </thead>
      <tbody>
        {CAP_WINDOWS.map((w) => (
          <tr key={w}>
            <td>{WINDOW_LABEL[w]}</td>
            {(["Usd", "Calls"] as const).map((kind) => {
              const key = `${w}${kind}`;
              return (
                <td key={kind}>
                  <input
                    type="text"
                    inputMode={kind === "Usd" ? "decimal" : "numeric"}
                    size={10}
                    placeholder="no cap"
                    aria-label={`${id} ${WINDOW_LABEL[w]} ${kind === "Usd" ? "USD" : "calls"} cap`}
                    data-testid={`cap-${id}-${key}`}
                    value={texts[key] ?? ""}
                    onInput={(e) => onChange({ ...texts, [key]: (e.target as HTMLInputElement).value })}
                  />
                </td>
              );
            })}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

interface Draft {
  mode: string;
  warnAtPct: string;
  global: CapTexts;
  clients: [string, CapTexts][];
}

function draftOf(c: BudgetConfig): Draft {
  return {
    mode: c.mode,
    warnAtPct: String(c.warnAtPct),
    global: toTexts(c.global),
    clients: Object.entries(c.perClient).map(([name, caps]) => [name, toTexts(caps)]),
  };
}

function Editor({ config, onSaved }: { config: BudgetConfig; onSaved: (r: BudgetReply) => void }) {
  const [draft, setDraft] = useState<Draft>(() => draftOf(config));
  const [newClient, setNewClient] = useState("");
  const [status, setStatus] = useState<{ text: string; error: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  // A save elsewhere (or here) brings a new stored budget.
  useEffect(() => setDraft(draftOf(config)), [config.updatedAt]);

  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setStatus(null);
    const perClient: Record<string, Record<string, string | null>> = {};
    for (const [name, texts] of draft.clients) perClient[name] = fromTexts(texts);
    try {
      const reply = await api<BudgetReply>("/api/json/budget", {
        method: "POST",
        body: { mode: draft.mode, warnAtPct: draft.warnAtPct, global: fromTexts(draft.global), perClient },
      });
      const dropped = draft.clients.map(([n]) => n).filter((n) => !(n in reply.config.perClient));
      setStatus({
        text: dropped.length ? `Saved. Left out (no valid cap or name): ${dropped.join(", ")}` : "Saved.",
        error: false,
      });
      onSaved(reply);
    } catch (err) {
      setStatus({ text: `Could not save: ${(err as Error).message}`, error: true });
    } finally {
      setBusy(false);
    }
  };

  const addClient = () => {
    const name = newClient.trim();
    if (!name || draft.clients.some(([n]) => n === name)) return;
    setDraft({ ...draft, clients: [...draft.clients, [name, toTexts(undefined)]] });
    setNewClient("");
  };

  return (
    <form onSubmit={save} data-testid="budget-editor">
      <div class="filters">
        <label>
          Mode{" "}
          <select value={draft.mode} data-testid="budget-mode" onChange={(e) => setDraft({ ...draft, mode: (e.target as HTMLSelectElement).value })}>
            {MODES.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
        <label>
          Warn at (fraction of a cap){" "}
          <input
            type="text"
            inputMode="decimal"
            size={5}
            data-testid="budget-warn"
            value={draft.warnAtPct}
            onInput={(e) => setDraft({ ...draft, warnAtPct: (e.target as HTMLInputElement).value })}
          />
        </label>
      </div>
      <h3>All clients</h3>
      <CapsTable id="global" texts={draft.global} onChange={(t) => setDraft({ ...draft, global: t })} />
      {draft.clients.map(([name, texts], i) => (
        <div key={name} data-testid="client-caps" data-client={name}>
          <h3>
            <code>{name}</code>{" "}
            <button type="button" class="danger" onClick={() => setDraft({ ...draft, clients: draft.clients.filter((_, j) => j !== i) })}>
              Remove
            </button>
          </h3>
          <CapsTable
            id={name}
            texts={texts}
            onChange={(t) => setDraft({ ...draft, clients: draft.clients.map((c, j) => (j === i ? [name, t] : c)) })}
          />
        </div>
      ))}
      <div class="toolbar">
        <input
          type="text"
          placeholder="client id, e.g. claude-code"
          data-testid="new-client"
          value={newClient}
          onInput={(e) => setNewClient((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              addClient();
            }
          }}
        />
        <button type="button" onClick={addClient} data-testid="add-client">
          Add client caps
        </button>
        <button type="submit" class="btn-ok" disabled={busy} data-testid="budget-save">
          Save budget
        </button>
        {status && (
          <span class={status.error ? "error" : "muted"} data-testid="budget-status">
            {status.text}
          </span>
        )}
      </div>
    </form>
  );
}

// ---- spend against caps ----

// One bar per capped window: spend over cap, the warning fraction marked;
// windows without a cap show the spend alone.
function ScopeBars({ scope, warnAt }: { scope: ScopeSnapshot; warnAt: number }) {
  const rows: { key: string; label: string; spent: number; cap: number | null; money: boolean }[] = [];
  for (const w of CAP_WINDOWS) {
    for (const kind of ["Usd", "Calls"] as const) {
      const key = `${w}${kind}`;
      rows.push({
        key,
        label: `${WINDOW_LABEL[w]} ${kind === "Usd" ? "USD" : "calls"}`,
        spent: scope.spend[key] ?? 0,
        cap: scope.caps[key] ?? null,
        money: kind === "Usd",
      });
    }
  }
  const shown = rows.filter((r) => r.cap !== null || r.spent > 0);
  const name = scope.client ?? "All clients";
  if (shown.length === 0) {
    return (
      <div class="panel" data-testid="spend-scope" data-scope={scope.client ?? "global"}>
        <h2>{name}</h2>
        <p class="muted">No caps and no spend.</p>
      </div>
    );
  }
  const labelW = 110;
  const barW = 220;
  const rowH = 24;
  const fmt = (r: (typeof rows)[number], n: number) => (r.money ? usd(n) : int(n));
  return (
    <div class="panel" data-testid="spend-scope" data-scope={scope.client ?? "global"}>
      <h2>{name}</h2>
      <svg class="bars" viewBox={`0 0 ${labelW + barW + 150} ${shown.length * rowH}`} role="img" aria-label={`Spend of ${name}`}>
        {shown.map((r, i) => {
          const y = i * rowH;
          const frac = r.cap ? Math.min(r.spent / r.cap, 1) : 0;
          const ratio = r.cap ? r.spent / r.cap : 0;
          const color = !r.cap ? "var(--muted)" : ratio >= 1 ? "var(--bad)" : ratio >= warnAt ? "var(--warn)" : "var(--ok)";
          const text = r.cap === null ? `${fmt(r, r.spent)} (no cap)` : `${fmt(r, r.spent)} of ${fmt(r, r.cap)}`;
          return (
            <g key={r.key} data-testid={`spend-${r.key}`}>
              <text x={0} y={y + 16} font-size="12" fill="currentColor">
                {r.label}
              </text>
              <rect x={labelW} y={y + 4} width={barW} height={rowH - 8} fill="var(--border)" />
              {r.cap !== null && <rect x={labelW} y={y + 4} width={frac * barW} height={rowH - 8} fill={color} />}
              {r.cap !== null && (
                <line x1={labelW + warnAt * barW} x2={labelW + warnAt * barW} y1={y + 1} y2={y + rowH - 1} stroke="var(--text)" stroke-width="2" stroke-dasharray="3 2">
                  <title>warning at {Math.round(warnAt * 100)} %</title>
                </line>
              )}
              <text x={labelW + barW + 6} y={y + 16} font-size="12" fill="currentColor" data-testid="spend-text">
                {text}
              </text>
            </g>
          );
        })}
      </svg>
    </div>
  );
}

// ---- tokens ----

function RateChart({ rate }: { rate: RateBucket[] }) {
  const max = Math.max(1, ...rate.map((b) => b.tokensPerMinute));
  const colW = 70;
  const h = 120;
  return (
    <svg
      viewBox={`0 0 ${rate.length * colW} ${h + 40}`}
      width={rate.length * colW * 1.5}
      role="img"
      aria-label="Tokens per minute"
      data-testid="rate-chart"
    >
      {rate.map((b, i) => {
        const bh = (b.tokensPerMinute / max) * h;
        return (
          <g key={b.windowSec}>
            <rect x={i * colW + 12} y={h - bh + 14} width={colW - 24} height={bh} fill="var(--accent)">
              <title>
                {int(b.tokens)} tokens, {b.messages} messages, {usd(b.cost)} ({usd(b.costPerHour)}/h), {b.activeSessions} sessions
              </title>
            </rect>
            <text x={i * colW + colW / 2} y={h - bh + 10} font-size="11" text-anchor="middle" fill="currentColor">
              {int(b.tokensPerMinute)}/min
            </text>
            <text x={i * colW + colW / 2} y={h + 30} font-size="11" text-anchor="middle" fill="currentColor">
              last {b.windowSec >= 3600 ? `${b.windowSec / 3600} h` : `${b.windowSec / 60} min`}
            </text>
          </g>
        );
      })}
    </svg>
  );
}

function Tokens({ data }: { data: TokenUsage }) {
  if (data.source !== "tokens.sqlite") {
    return <p class="muted" data-testid="tokens-unavailable">No token database found (~/.brindlecot/tokens.sqlite).</p>;
  }
  const t = data.totals;
  const facts: [string, string][] = [
    ["Total tokens", int(t.totalTokens)],
    ["Input / output", `${int(t.inputTokens)} / ${int(t.outputTokens)}`],
    ["Cache read / write 5m / write 1h", `${int(t.cacheReadTokens)} / ${int(t.cacheWrite5mTokens)} / ${int(t.cacheWrite1hTokens)}`],
    ["Cost", usd(t.costUsd)],
  ];
  return (
    <>
      <dl class="facts" data-testid="token-totals">
        {facts.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      <RateChart rate={data.rate} />
      <table class="grid" data-testid="by-model">
        <thead>
          <tr>
            <th>Model</th>
            <th>Input</th>
            <th>Output</th>
            <th>Cache read</th>
            <th>Total</th>
            <th>Cost</th>
          </tr>
        </thead>
        <tbody>
          {data.byModel.map((m) => (
            <tr key={m.model}>
              <td>{m.model}</td>
              <td>{int(m.inputTokens)}</td>
              <td>{int(m.outputTokens)}</td>
              <td>{int(m.cacheReadTokens)}</td>
              <td>{int(m.totalTokens)}</td>
              <td>{usd(m.costUsd)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

// ---- plan usage ----

function Gauge({ label, pct, resetMin, id }: { label: string; pct: number | null; resetMin: number | null; id: string }) {
  const r = 44;
  const len = Math.PI * r;
  const frac = pct === null ? 0 : Math.max(0, Math.min(pct, 100)) / 100;
  const color = frac >= 0.9 ? "var(--bad)" : frac >= 0.7 ? "var(--warn)" : "var(--ok)";
  const reset =
    resetMin === null ? "" : resetMin >= 60 ? `resets in ${Math.floor(resetMin / 60)} h ${resetMin % 60} min` : `resets in ${resetMin} min`;
  return (
    <figure class="gauge" data-testid={`gauge-${id}`}>
      <svg viewBox="0 0 110 70" width="180" role="img" aria-label={`${label} usage`}>
        <path d={`M 11 60 A ${r} ${r} 0 0 1 99 60`} fill="none" stroke="var(--border)" stroke-width="10" />
        {pct !== null && (
          <path d={`M 11 60 A ${r} ${r} 0 0 1 99 60`} fill="none" stroke={color} stroke-width="10" stroke-dasharray={`${frac * len} ${len}`} />
        )}
        <text x="55" y="58" font-size="16" text-anchor="middle" fill="currentColor">
          {pct === null ? "–" : `${pct}%`}
        </text>
      </svg>
      <figcaption>
        {label}
        {reset && <span class="muted"> · {reset}</span>}
      </figcaption>
    </figure>
  );
}

function Spend() {
  const budget = useResource<BudgetReply>("/api/json/budget");
  const tokens = useResource<TokenUsage>("/api/json/token-usage");
  const limit = useResource<UsageLimit>("/api/json/usage-limit");
  const [saved, setSaved] = useState<BudgetReply | null>(null);
  useEvent("budget-changed", () => budget.reload());
  useStreamOpen(() => budget.reload());
  // The reply of a save is the newest state until the re-read arrives.
  const reply = saved && budget.data && saved.config.updatedAt > budget.data.config.updatedAt ? saved : budget.data;
  const snap = reply?.snapshot ?? null;

  return (
    <section class="spend">
      <h1>Spend</h1>
      <div class="panels">
        <div class="panel">
          <h2>Budget</h2>
          {budget.error && <p class="error">Could not load the budget: {budget.error.message}</p>}
          {reply ? <Editor config={reply.config} onSaved={setSaved} /> : !budget.error && <p class="muted">Loading…</p>}
        </div>
      </div>
      <h2>Spend against caps</h2>
      {reply?.error && <p class="muted">{reply.error}</p>}
      {snap && (
        <div class="panels" data-testid="spend">
          <ScopeBars scope={snap.global} warnAt={snap.warnAtPct} />
          {snap.clients.map((c) => (
            <ScopeBars key={c.client} scope={c} warnAt={snap.warnAtPct} />
          ))}
        </div>
      )}
      <div class="panels">
        <div class="panel">
          <h2>Tokens</h2>
          {tokens.data ? <Tokens data={tokens.data} /> : tokens.error ? <p class="error">{tokens.error.message}</p> : <p class="muted">Loading…</p>}
        </div>
        <div class="panel">
          <h2>Plan usage</h2>
          {limit.data ? (
            limit.data.sessionPct === null && limit.data.weekPct === null ? (
              <p class="muted" data-testid="plan-unavailable">No plan usage (no Claude Code sign-in found, or the vendor did not answer).</p>
            ) : (
              <div class="toolbar">
                <Gauge id="session" label="5-hour session" pct={limit.data.sessionPct} resetMin={limit.data.sessionResetMin} />
                <Gauge id="week" label="7-day week" pct={limit.data.weekPct} resetMin={limit.data.weekResetMin} />
              </div>
            )
          ) : (
            <p class="muted">Loading…</p>
          )}
        </div>
      </div>
    </section>
  );
}

export const page: Page = { path: "/spend", title: "Spend", component: Spend };
