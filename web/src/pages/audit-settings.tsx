import { useEffect, useState } from "preact/hooks";
import type { Page } from "../page";
import { api, useResource } from "../api";

// GET /api/json/audit-config
interface AuditConfig {
  maxRows: number;
  absoluteMaxRows: number;
  minRetentionHours: number;
  maxBytes: number | null;
}
interface Range {
  min: number;
  max: number;
}
interface ConfigReply {
  config: AuditConfig;
  defaults: AuditConfig;
  usage: { rows: number; oldestTimestampSec: number | null; newestTimestampSec: number | null; bytes: number | null };
  limits: Record<keyof AuditConfig, Range>;
}
interface PruneReply {
  ok: boolean;
  pruned_count?: number;
  remaining_count?: number;
  message?: string;
  error?: string;
}

// GET /api/json/audit-sinks
type Kind = "http-json" | "splunk-hec" | "datadog" | "file-jsonl";
interface Auth {
  type: "none" | "bearer" | "basic" | "header";
  token?: string;
  username?: string;
  password?: string;
  name?: string;
  value?: string;
}
interface Sink {
  id: string;
  name: string;
  type: Kind;
  enabled: boolean;
  auth: Auth;
  batch: { maxEvents: number; maxBytes: number; intervalMs: number };
  retry: { maxAttempts: number; baseMs: number; maxMs: number };
  filter: { decisions?: string[]; tools?: string[]; clients?: string[]; maxAgeSeconds?: number };
  payload: { template: unknown; contentType?: string; extra?: Record<string, unknown> };
  endpoint?: string;
  path?: string;
  region?: string;
}
interface Cursor {
  sink_id: string;
  last_rowid: number;
  last_sent_at: number;
  last_status: string | null;
  last_error: string | null;
  dropped_count: number;
}
interface SinksReply {
  sinks: Sink[];
  status: Cursor[];
  starterTemplates: Record<Kind, unknown>;
  sinkTypes: Kind[];
}
interface TestReply {
  result: { ok: boolean; status: number; error?: string };
  rendered: unknown;
}

const CONFIG_FIELDS: { key: keyof AuditConfig; label: string; step: string }[] = [
  { key: "maxRows", label: "Target rows", step: "1" },
  { key: "absoluteMaxRows", label: "Absolute row cap", step: "1" },
  { key: "minRetentionHours", label: "Minimum retention (hours)", step: "any" },
  { key: "maxBytes", label: "Size budget (bytes, empty for none)", step: "1" },
];

function when(sec: number | null): string {
  return sec === null || sec === 0 ? "—" : new Date(sec * 1000).toLocaleString();
}

function bytes(n: number | null): string {
  if (n === null) return "unknown";
  if (n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

function Retention() {
  const cfg = useResource<ConfigReply>("/api/json/audit-config");
  const [form, setForm] = useState<Record<string, string>>({});
  const [message, setMessage] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!cfg.data) return;
    const c = cfg.data.config;
    setForm({
      maxRows: String(c.maxRows),
      absoluteMaxRows: String(c.absoluteMaxRows),
      minRetentionHours: String(c.minRetentionHours),
      maxBytes: c.maxBytes === null ? "" : String(c.maxBytes),
    });
  }, [cfg.data]);

  const save = async (e: Event) => {
    e.preventDefault();
    const body: Record<string, number | null> = {};
    for (const f of CONFIG_FIELDS) {
      const v = (form[f.key] ?? "").trim();
      body[f.key] = v === "" ? null : Number(v);
    }
    setError("");
    try {
      await api("/api/json/audit-config", { method: "POST", body });
      setMessage("Saved.");
      cfg.reload();
    } catch (err) {
      setError((err as Error).message);
    }
  };
  const prune = async () => {
    setBusy(true);
    setError("");
    try {
      const r = await api<PruneReply>("/api/json/audit/prune", { method: "POST" });
      setMessage(r.message ?? "");
      cfg.reload();
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  if (cfg.error) return <p class="error">{cfg.error.message}</p>;
  if (!cfg.data) return <p class="muted">Loading…</p>;
  const { usage, limits } = cfg.data;
  return (
    <section class="panel" data-testid="retention">
      <h2>Retention</h2>
      <dl class="facts" data-testid="usage">
        <dt>Rows</dt>
        <dd data-testid="usage-rows">{usage.rows.toLocaleString()}</dd>
        <dt>Oldest</dt>
        <dd>{when(usage.oldestTimestampSec)}</dd>
        <dt>Newest</dt>
        <dd>{when(usage.newestTimestampSec)}</dd>
        <dt>Size</dt>
        <dd>{bytes(usage.bytes)}</dd>
      </dl>
      <form onSubmit={save}>
        {CONFIG_FIELDS.map((f) => (
          <label key={f.key}>
            {f.label}{" "}
            <input
              type="number"
              data-testid={`cfg-${f.key}`}
              min={limits[f.key].min}
              max={limits[f.key].max}
              step={f.step}
              value={form[f.key] ?? ""}
              onInput={(e) => setForm({ ...form, [f.key]: (e.target as HTMLInputElement).value })}
            />{" "}
            <span class="muted">
              {limits[f.key].min.toLocaleString()} – {limits[f.key].max.toLocaleString()}
            </span>
          </label>
        ))}
        <div class="toolbar">
          <button type="submit">Save limits</button>
          <button type="button" onClick={prune} disabled={busy} data-testid="prune">
            Prune now
          </button>
        </div>
      </form>
      {message && (
        <p class="notice" data-testid="retention-message">
          {message}
        </p>
      )}
      {error && <p class="error">{error}</p>}
    </section>
  );
}

function emptySink(kind: Kind, templates: Record<Kind, unknown> | undefined): Sink {
  return {
    id: "",
    name: "",
    type: kind,
    enabled: true,
    auth: { type: "none" },
    batch: { maxEvents: 100, maxBytes: 1_000_000, intervalMs: 30_000 },
    retry: { maxAttempts: 5, baseMs: 1000, maxMs: 60_000 },
    filter: {},
    payload: { template: templates?.[kind] ?? {} },
    ...(kind === "file-jsonl" ? { path: "" } : { endpoint: "" }),
  };
}

function list(text: string): string[] | undefined {
  const items = text.split(",").map((s) => s.trim()).filter(Boolean);
  return items.length ? items : undefined;
}

function NumberField(props: { label: string; value: number; onChange: (n: number) => void; testid?: string }) {
  return (
    <label>
      {props.label}{" "}
      <input
        type="number"
        data-testid={props.testid}
        value={props.value}
        onInput={(e) => props.onChange(Number((e.target as HTMLInputElement).value))}
      />
    </label>
  );
}

// The form of one sink; secrets are write-only: the list shows them empty,
// and an empty one keeps what is stored for the same endpoint.
function SinkForm(props: { initial: Sink; templates?: Record<Kind, unknown>; onSaved: () => void; onCancel: () => void }) {
  const [s, setS] = useState<Sink>(props.initial);
  const [tpl, setTpl] = useState(JSON.stringify(props.initial.payload.template, null, 2));
  const [error, setError] = useState("");
  const [test, setTest] = useState<TestReply | null>(null);
  const isFile = s.type === "file-jsonl";

  const build = (): Sink | null => {
    let template: unknown;
    try {
      template = JSON.parse(tpl);
    } catch {
      setError("The template is not valid JSON.");
      return null;
    }
    const out: Sink = { ...s, payload: { ...s.payload, template } };
    if (isFile) delete out.endpoint;
    else delete out.path;
    return out;
  };
  const save = async (e: Event) => {
    e.preventDefault();
    const sink = build();
    if (!sink) return;
    setError("");
    try {
      await api("/api/json/audit-sinks", { method: "POST", body: sink });
      props.onSaved();
    } catch (err) {
      setError((err as Error).message);
    }
  };
  const runTest = async () => {
    const sink = build();
    if (!sink) return;
    setError("");
    setTest(null);
    try {
      setTest(await api<TestReply>("/api/json/audit-sinks/test", { method: "POST", body: sink }));
    } catch (err) {
      setError((err as Error).message);
    }
  };
  const auth = (patch: Partial<Auth>) => setS({ ...s, auth: { ...s.auth, ...patch } });
  const text = (k: "id" | "name" | "endpoint" | "path" | "region") => (e: Event) =>
    setS({ ...s, [k]: (e.target as HTMLInputElement).value });

  return (
    <form class="panel sink-form" data-testid="sink-form" onSubmit={save}>
      <h3>{props.initial.id ? `Edit ${props.initial.id}` : `New ${s.type} sink`}</h3>
      <label>
        Id <input data-testid="sink-id" value={s.id} onInput={text("id")} disabled={!!props.initial.id} required />
      </label>
      <label>
        Name <input value={s.name} onInput={text("name")} />
      </label>
      <label>
        <input type="checkbox" checked={s.enabled} onChange={(e) => setS({ ...s, enabled: (e.target as HTMLInputElement).checked })} />{" "}
        Enabled
      </label>
      {isFile ? (
        <label>
          File (inside the sink folder) <input data-testid="sink-path" value={s.path ?? ""} onInput={text("path")} />
        </label>
      ) : (
        <label>
          Endpoint <input data-testid="sink-endpoint" type="url" value={s.endpoint ?? ""} onInput={text("endpoint")} size={40} />
        </label>
      )}
      {s.type === "datadog" && (
        <label>
          Region <input value={s.region ?? ""} onInput={text("region")} />
        </label>
      )}
      {!isFile && (
        <fieldset>
          <legend>Authentication</legend>
          <select value={s.auth.type} data-testid="sink-auth" onChange={(e) => setS({ ...s, auth: { type: (e.target as HTMLSelectElement).value as Auth["type"] } })}>
            <option value="none">none</option>
            <option value="bearer">{s.type === "datadog" ? "API key" : s.type === "splunk-hec" ? "HEC token" : "bearer token"}</option>
            <option value="basic">basic</option>
            <option value="header">header</option>
          </select>
          {s.auth.type === "bearer" && (
            <input type="password" autocomplete="new-password" placeholder="unchanged when empty" value={s.auth.token ?? ""} onInput={(e) => auth({ token: (e.target as HTMLInputElement).value })} />
          )}
          {s.auth.type === "basic" && (
            <>
              <input placeholder="username" value={s.auth.username ?? ""} onInput={(e) => auth({ username: (e.target as HTMLInputElement).value })} />
              <input type="password" autocomplete="new-password" placeholder="password (unchanged when empty)" value={s.auth.password ?? ""} onInput={(e) => auth({ password: (e.target as HTMLInputElement).value })} />
            </>
          )}
          {s.auth.type === "header" && (
            <>
              <input placeholder="header name" value={s.auth.name ?? ""} onInput={(e) => auth({ name: (e.target as HTMLInputElement).value })} />
              <input type="password" autocomplete="new-password" placeholder="value (unchanged when empty)" value={s.auth.value ?? ""} onInput={(e) => auth({ value: (e.target as HTMLInputElement).value })} />
            </>
          )}
        </fieldset>
      )}
      <fieldset>
        <legend>Batch and retry</legend>
        <NumberField label="Events per delivery" value={s.batch.maxEvents} onChange={(n) => setS({ ...s, batch: { ...s.batch, maxEvents: n } })} />
        <NumberField label="Bytes per delivery" value={s.batch.maxBytes} onChange={(n) => setS({ ...s, batch: { ...s.batch, maxBytes: n } })} />
        <NumberField label="Interval (ms)" value={s.batch.intervalMs} onChange={(n) => setS({ ...s, batch: { ...s.batch, intervalMs: n } })} />
        <NumberField label="Attempts" value={s.retry.maxAttempts} onChange={(n) => setS({ ...s, retry: { ...s.retry, maxAttempts: n } })} />
        <NumberField label="First back-off (ms)" value={s.retry.baseMs} onChange={(n) => setS({ ...s, retry: { ...s.retry, baseMs: n } })} />
        <NumberField label="Longest back-off (ms)" value={s.retry.maxMs} onChange={(n) => setS({ ...s, retry: { ...s.retry, maxMs: n } })} />
      </fieldset>
      <fieldset>
        <legend>Filter (comma-separated; empty admits all)</legend>
        {(["decisions", "tools", "clients"] as const).map((k) => (
          <label key={k}>
            {k}{" "}
            <input value={(s.filter[k] ?? []).join(", ")} onInput={(e) => setS({ ...s, filter: { ...s.filter, [k]: list((e.target as HTMLInputElement).value) } })} />
          </label>
        ))}
        <NumberField label="Max age (s, 0 for none)" value={s.filter.maxAgeSeconds ?? 0} onChange={(n) => setS({ ...s, filter: { ...s.filter, maxAgeSeconds: n } })} />
      </fieldset>
      <fieldset>
        <legend>Payload template</legend>
        <textarea rows={10} cols={60} value={tpl} onInput={(e) => setTpl((e.target as HTMLTextAreaElement).value)} />
        <button type="button" onClick={() => setTpl(JSON.stringify(props.templates?.[s.type] ?? {}, null, 2))}>
          Reset to starter
        </button>
      </fieldset>
      <div class="toolbar">
        <button type="submit" data-testid="sink-save">
          Save
        </button>
        <button type="button" onClick={runTest} data-testid="sink-test">
          Send test event
        </button>
        <button type="button" onClick={props.onCancel}>
          Close
        </button>
      </div>
      {error && <p class="error">{error}</p>}
      {test && (
        <div data-testid="test-result">
          <p class={test.result.ok ? "status-ok" : "error"}>
            <strong data-testid="test-outcome">{test.result.ok ? "ok" : "failed"}</strong> (status {test.result.status})
            {test.result.error ? `: ${test.result.error}` : ""}
          </p>
          <pre data-testid="test-rendered">{JSON.stringify(test.rendered, null, 2)}</pre>
        </div>
      )}
    </form>
  );
}

function Sinks() {
  const sinks = useResource<SinksReply>("/api/json/audit-sinks");
  const [editing, setEditing] = useState<Sink | null>(null);
  const [error, setError] = useState("");
  const [kind, setKind] = useState<Kind>("http-json");

  const remove = async (id: string) => {
    if (!confirm(`Delete the sink ${id}?`)) return;
    try {
      await api(`/api/json/audit-sinks?id=${encodeURIComponent(id)}`, { method: "DELETE" });
      sinks.reload();
    } catch (err) {
      setError((err as Error).message);
    }
  };
  const data = sinks.data;
  return (
    <section class="panel" data-testid="sinks">
      <h2>Log sinks</h2>
      {sinks.error && <p class="error">{sinks.error.message}</p>}
      {error && <p class="error">{error}</p>}
      <table class="grid">
        <thead>
          <tr>
            <th>Id</th>
            <th>Kind</th>
            <th>Destination</th>
            <th>Enabled</th>
            <th>Last delivery</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {data?.sinks.map((s, i) => {
            const c = data.status[i];
            return (
              <tr key={s.id + i} data-testid="sink-row" data-sink={s.id}>
                <td>{s.name !== s.id ? `${s.name} (${s.id})` : s.id}</td>
                <td>{s.type}</td>
                <td>
                  <code>{s.type === "file-jsonl" ? s.path : s.endpoint}</code>
                </td>
                <td>{s.enabled ? "yes" : "no"}</td>
                <td data-testid="sink-status">
                  {c?.last_status ? `${c.last_status} at ${when(c.last_sent_at)}` : "never"}
                  {c?.last_error ? ` — ${c.last_error}` : ""}
                  {c && c.dropped_count > 0 ? ` (${c.dropped_count} dropped)` : ""}
                </td>
                <td>
                  <button onClick={() => setEditing(s)}>Edit</button>{" "}
                  <button class="btn-bad" onClick={() => remove(s.id)}>
                    Delete
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {data && data.sinks.length === 0 && <p class="muted">No sinks yet.</p>}
      {!editing && (
        <div class="toolbar">
          <select value={kind} data-testid="new-sink-kind" onChange={(e) => setKind((e.target as HTMLSelectElement).value as Kind)}>
            {(data?.sinkTypes ?? ["http-json", "splunk-hec", "datadog", "file-jsonl"]).map((k) => (
              <option key={k} value={k}>
                {k}
              </option>
            ))}
          </select>
          <button data-testid="new-sink" onClick={() => setEditing(emptySink(kind, data?.starterTemplates))}>
            Add sink
          </button>
        </div>
      )}
      {editing && (
        <SinkForm
          key={editing.id || editing.type}
          initial={editing}
          templates={data?.starterTemplates}
          onSaved={() => sinks.reload()}
          onCancel={() => setEditing(null)}
        />
      )}
    </section>
  );
}

function AuditSettings() {
  return (
    <section class="audit-settings">
      <h1>Audit log</h1>
      <Retention />
      <Sinks />
    </section>
  );
}

export const page: Page = { path: "/settings/audit", title: "Audit log", component: AuditSettings };
