// Is governance in force? The tokenomics proof (verdict, reasons, each
// technique's probe and live hits, the AI clients' wiring) and the
// installation's observability report (store, audit fill, rule drift, the
// service's process, the daemon's log). Both are read-only; the service
// keeps the tokenomics report for 10 s, so reloading more often shows the
// same report.
import type { Page } from "../page";
import { useResource } from "../api";
import { useEvent } from "../events";

interface Probe {
  tool: string;
  input: Record<string, unknown>;
  actual: string;
  ruleId: string | null;
  pass: boolean;
  ms: number;
  error: string | null;
}

interface Technique {
  id: string;
  label: string;
  ruleId: string;
  expected: string;
  probe: Probe;
  live: { count: number; lastSeen: number | null };
}

interface Harness {
  id: string;
  observed: boolean;
  sessions: number;
  preToolHook: string;
  postToolHook: string;
  state: string;
  note?: string;
}

interface Tokenomics {
  generatedAt: number;
  windowSec: number;
  daemon: { up: boolean; rulesLoaded: number; source: string };
  verdict: "enforced" | "degraded" | "not_enforced";
  reasons: string[];
  techniques: Technique[];
  harnesses: Harness[];
  summary: {
    probesPassed: number;
    probesTotal: number;
    rulesWithLiveHits: number;
    observedHarnesses: number;
    wiredHarnesses: number;
  };
}

interface StoreReport {
  path: string;
  error?: string;
  file_size_bytes?: number;
  journal_mode?: string;
  synchronous?: string;
  cache_size_kb?: number;
  page_size?: number;
  page_count?: number;
  allocated_bytes?: number;
  wal_checkpoint?: { busy: number; log: number; checkpointed: number } | null;
  tables?: { name: string; row_count: number }[];
}

interface Observability {
  db: StoreReport;
  audit?: {
    total_rows: number;
    max_rows: number;
    utilization_pct: number;
    oldest_timestamp: number | null;
    newest_timestamp: number | null;
  };
  rules?: {
    file_count: number;
    file_rule_count: number;
    db_rule_count: number;
    db_enabled_count: number;
    drift_detected: boolean;
    drift_details: { only_in_files: string[]; only_in_db: string[] };
    rules_dir: string;
  };
  process: {
    pid: number;
    uptime_ms: number;
    memory_rss_mb: number;
    runtime: string;
    runtime_version: string;
    platform: string;
    arch: string;
  };
  flight_recorder: { path: string; file_size_bytes: number; approx_entries: number };
  daemon: "connected" | "disconnected";
}

const VERDICT: Record<Tokenomics["verdict"], { label: string; color: string }> = {
  enforced: { label: "Enforced", color: "var(--ok)" },
  degraded: { label: "Degraded", color: "var(--warn)" },
  not_enforced: { label: "Not enforced", color: "var(--bad)" },
};

function bytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MiB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GiB`;
}

function when(unixSeconds: number | null): string {
  return unixSeconds == null ? "—" : new Date(unixSeconds * 1000).toLocaleString();
}

function duration(ms: number): string {
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

function Facts({ rows }: { rows: [string, string][] }) {
  return (
    <dl class="facts">
      {rows.map(([k, v]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

// The audit log's fill against its nominal size as a half-circle gauge;
// past 100 % the arc stays full and the number tells the rest.
function FillGauge({ pct }: { pct: number }) {
  const r = 50;
  const frac = Math.max(0, Math.min(1, pct / 100));
  const angle = Math.PI * (1 - frac);
  const x = 60 + r * Math.cos(angle);
  const y = 60 - r * Math.sin(angle);
  const color = pct >= 100 ? "var(--bad)" : pct >= 80 ? "var(--warn)" : "var(--ok)";
  return (
    <svg viewBox="0 0 120 70" width="180" role="meter" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100} aria-label="audit log fill">
      <path d="M 10 60 A 50 50 0 0 1 110 60" fill="none" stroke="var(--border)" stroke-width="10" />
      {frac > 0 && <path d={`M 10 60 A 50 50 0 0 1 ${x.toFixed(2)} ${y.toFixed(2)}`} fill="none" stroke={color} stroke-width="10" />}
      <text x="60" y="58" text-anchor="middle" font-size="16" fill="currentColor" data-testid="audit-fill">
        {`${pct}%`}
      </text>
    </svg>
  );
}

function TokenomicsCard({ data }: { data: Tokenomics }) {
  const v = VERDICT[data.verdict] ?? { label: data.verdict, color: "var(--muted)" };
  const s = data.summary;
  return (
    <div class="panel" data-testid="tokenomics">
      <h2>Token-saving rules</h2>
      <p>
        <strong data-testid="tokenomics-verdict" data-verdict={data.verdict} style={{ color: v.color }}>
          {v.label}
        </strong>{" "}
        <span class="muted">
          · {s.probesPassed}/{s.probesTotal} probes pass · {s.rulesWithLiveHits} rules with live hits ·{" "}
          {s.wiredHarnesses}/{s.observedHarnesses} observed clients wired · daemon {data.daemon.up ? "up" : "down"} (
          {data.daemon.source}, {data.daemon.rulesLoaded} rules) · as of {when(data.generatedAt)}
        </span>
      </p>
      {data.reasons.length > 0 && (
        <ul data-testid="tokenomics-reasons">
          {data.reasons.map((r, i) => (
            <li key={i}>{r}</li>
          ))}
        </ul>
      )}
      <table class="grid" data-testid="techniques">
        <thead>
          <tr>
            <th>Technique</th>
            <th>Rule</th>
            <th>Expected</th>
            <th>Probe</th>
            <th>Live (24 h)</th>
          </tr>
        </thead>
        <tbody>
          {data.techniques.map((t) => (
            <tr key={t.id} data-testid="technique" data-pass={String(t.probe.pass)}>
              <td title={t.label}>{t.id}</td>
              <td>
                <code>{t.ruleId}</code>
              </td>
              <td>{t.expected}</td>
              <td title={t.probe.error ?? `${t.probe.tool} ${JSON.stringify(t.probe.input)}`}>
                {t.probe.pass ? "✓" : "✗"} {t.probe.actual}
                {t.probe.ruleId && t.probe.ruleId !== t.ruleId ? ` by ${t.probe.ruleId}` : ""}{" "}
                <span class="muted">{t.probe.ms.toFixed(1)} ms</span>
              </td>
              <td>
                {t.live.count}
                {t.live.lastSeen != null && <span class="muted"> · {when(t.live.lastSeen)}</span>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <table class="grid" data-testid="harnesses">
        <thead>
          <tr>
            <th>Client</th>
            <th>Calls (24 h)</th>
            <th>Pre-tool hook</th>
            <th>Post-tool hook</th>
            <th>State</th>
          </tr>
        </thead>
        <tbody>
          {data.harnesses.map((h) => (
            <tr key={h.id} data-testid="harness">
              <td title={h.note}>{h.id}</td>
              <td>{h.observed ? h.sessions : "—"}</td>
              <td>{h.preToolHook}</td>
              <td>{h.postToolHook}</td>
              <td>{h.state}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function DriftList({ title, ids, testid }: { title: string; ids: string[]; testid: string }) {
  return (
    <div data-testid={testid}>
      <h3 style={{ fontSize: "0.9rem", margin: "0.5rem 0 0.25rem" }}>
        {title} ({ids.length})
      </h3>
      {ids.length === 0 ? (
        <p class="muted">none</p>
      ) : (
        <ul>
          {ids.map((id, i) => (
            <li key={i}>
              <code>{id}</code>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function ObservabilityReport({ data }: { data: Observability }) {
  const d = data.db;
  const cp = d.wal_checkpoint;
  return (
    <div class="panels" data-testid="observability">
      <div class="panel">
        <h2>Store</h2>
        {d.error ? (
          <p class="error">
            {d.error} ({d.path})
          </p>
        ) : (
          <Facts
            rows={[
              ["File", `${d.path} (${bytes(d.file_size_bytes ?? 0)})`],
              ["Journal", `${d.journal_mode} · synchronous ${d.synchronous}`],
              ["Pages", `${d.page_count} × ${d.page_size} B = ${bytes(d.allocated_bytes ?? 0)}`],
              ["Cache", `${d.cache_size_kb} KiB`],
              ["Last checkpoint", cp ? `${cp.checkpointed} of ${cp.log} frames${cp.busy ? " (busy)" : ""}` : "failed"],
              ...(d.tables ?? []).map((t): [string, string] => [t.name, t.row_count < 0 ? "unreadable" : String(t.row_count)]),
            ]}
          />
        )}
      </div>
      {data.audit && (
        <div class="panel">
          <h2>Audit log</h2>
          <FillGauge pct={data.audit.utilization_pct} />
          <Facts
            rows={[
              ["Rows", `${data.audit.total_rows} of ${data.audit.max_rows}`],
              ["Oldest", when(data.audit.oldest_timestamp)],
              ["Newest", when(data.audit.newest_timestamp)],
            ]}
          />
        </div>
      )}
      {data.rules && (
        <div class="panel" data-testid="rule-drift">
          <h2>Rule drift {data.rules.drift_detected ? "⚠" : "✓"}</h2>
          <Facts
            rows={[
              ["Rules folder", data.rules.rules_dir || "not set"],
              ["In files", `${data.rules.file_rule_count} rules in ${data.rules.file_count} files`],
              ["In the store", `${data.rules.db_rule_count} rules, ${data.rules.db_enabled_count} enabled`],
            ]}
          />
          <DriftList title="Only in the files" ids={data.rules.drift_details.only_in_files} testid="only-in-files" />
          <DriftList title="Only in the store" ids={data.rules.drift_details.only_in_db} testid="only-in-db" />
        </div>
      )}
      <div class="panel">
        <h2>Process</h2>
        <Facts
          rows={[
            ["PID", String(data.process.pid)],
            ["Up for", duration(data.process.uptime_ms)],
            ["Memory", `${data.process.memory_rss_mb} MiB`],
            ["Built with", `${data.process.runtime} ${data.process.runtime_version}`],
            ["Platform", `${data.process.platform}/${data.process.arch}`],
            ["Daemon", data.daemon],
          ]}
        />
      </div>
      <div class="panel">
        <h2>Flight recorder</h2>
        <Facts
          rows={[
            ["Daemon log", data.flight_recorder.path],
            ["Size", bytes(data.flight_recorder.file_size_bytes)],
            ["Entries", `about ${data.flight_recorder.approx_entries}`],
          ]}
        />
      </div>
    </div>
  );
}

function HealthPage() {
  const tokenomics = useResource<Tokenomics>("/api/json/tokenomics/enforcement");
  const obs = useResource<Observability>("/api/json/observability");
  useEvent("rules-changed", () => tokenomics.reload());
  return (
    <section>
      <h1>Health</h1>
      {tokenomics.error ? (
        <p class="error">{tokenomics.error.message}</p>
      ) : tokenomics.data ? (
        <TokenomicsCard data={tokenomics.data} />
      ) : (
        <p class="muted">Proving the token-saving rules…</p>
      )}
      <p>
        <button type="button" onClick={() => obs.reload()}>
          Refresh report
        </button>
      </p>
      {obs.error ? (
        <p class="error">{obs.error.message}</p>
      ) : obs.data ? (
        <ObservabilityReport data={obs.data} />
      ) : (
        <p class="muted">Loading…</p>
      )}
    </section>
  );
}

export const page: Page = { path: "/health", title: "Health", component: HealthPage };
