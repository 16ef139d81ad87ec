// The integrity guards: one tab per domain (the AI clients' config files,
// the agents' memory files). Each shows the guard's health, every
// protected file with its state, and for one file every version the guard
// has seen, a diff of two of them and the way back. Accept, Restore and
// Quarantine change files on disk, so each asks for a confirmation first.
// A tab re-reads when its guard announces a change ("config-integrity",
// "memory-integrity") and after every action.
import { useState } from "preact/hooks";
import type { Page } from "../page";
import { api, useResource } from "../api";
import { useEvent, useStreamOpen } from "../events";

interface Domain {
  key: "config" | "memory";
  label: string;
  prefix: string;
  event: string;
  healthKey: string;
}

const DOMAINS: Domain[] = [
  { key: "config", label: "Config files", prefix: "/api/config-guard", event: "config-integrity", healthKey: "configGuard" },
  { key: "memory", label: "Memory files", prefix: "/api/memory-guard", event: "memory-integrity", healthKey: "memoryGuard" },
];

interface GuardHealth {
  protectionEnabled: boolean;
  protectedFileCount: number;
  lastScanAt: number;
  status: string;
  driftOpenCount: number;
  driftCriticalOpen: number;
  lastEventAt: number;
  threatsDetected: { open: number; critical: number; last24h: number };
}

interface FileStatus {
  path: string;
  harness: string;
  kind: string;
  state: string;
  severity?: string;
  driftKind?: string;
  lastCheckAt: number;
  size: number;
  baselineHash: string;
  currentHash: string;
  versionCount: number;
  tamperCount: number;
}

interface Version {
  hash: string;
  shortHash: string;
  at: number;
  kind: string;
  severity?: string;
  size: number;
  isBaseline: boolean;
  isCurrent: boolean;
  canRestore: boolean;
  gitCommit?: string;
  gitShortCommit?: string;
  gitSubject?: string;
}

interface History {
  path: string;
  count: number;
  versions: Version[];
  gitTracked: boolean;
}

const STATUS_TEXT: Record<string, string> = {
  protected: "Protected",
  attention: "Changes to review",
  tamper: "Tampering suspected",
  stale: "Not checked lately",
  disabled: "Switched off",
};

const when = (ms: number) => (ms > 0 ? new Date(ms).toLocaleString() : "never");
const q = encodeURIComponent;

// A button whose action runs only after a second click on "Confirm".
function Confirmed(props: { label: string; question: string; danger?: boolean; onConfirm: () => void }) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button type="button" class={props.danger ? "danger" : ""} onClick={() => setAsking(true)}>
        {props.label}
      </button>
    );
  }
  return (
    <span class="confirm" role="group" aria-label={props.question}>
      {props.question}{" "}
      <button
        type="button"
        class={props.danger ? "danger" : ""}
        onClick={() => {
          setAsking(false);
          props.onConfirm();
        }}
      >
        Confirm
      </button>{" "}
      <button type="button" onClick={() => setAsking(false)}>
        Cancel
      </button>
    </span>
  );
}

function HealthCard({ h, onScan, busy }: { h?: GuardHealth; onScan: () => void; busy: boolean }) {
  return (
    <div class="panel" data-testid="guard-health" data-status={h?.status ?? ""}>
      <h2>{h ? STATUS_TEXT[h.status] ?? h.status : "…"}</h2>
      {h && (
        <dl class="facts">
          <div>
            <dt>Files watched</dt>
            <dd>{h.protectedFileCount}</dd>
          </div>
          <div>
            <dt>Open changes</dt>
            <dd data-testid="guard-open">
              {h.driftOpenCount}
              {h.driftCriticalOpen > 0 && ` (${h.driftCriticalOpen} critical)`}
            </dd>
          </div>
          <div>
            <dt>Changes in 24 h</dt>
            <dd>{h.threatsDetected.last24h}</dd>
          </div>
          <div>
            <dt>Last check</dt>
            <dd>{when(h.lastScanAt)}</dd>
          </div>
          <div>
            <dt>Last change</dt>
            <dd>{when(h.lastEventAt)}</dd>
          </div>
        </dl>
      )}
      <p>
        <button type="button" disabled={busy} onClick={onScan}>
          Check now
        </button>
      </p>
    </div>
  );
}

function HistoryView(props: { domain: Domain; path: string; round: number; act: (route: string, body: unknown, what: string) => Promise<void> }) {
  const { domain, path, act } = props;
  const hist = useResource<History>(`${domain.prefix}/history?path=${q(path)}&r=${props.round}`);
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [diff, setDiff] = useState<{ text: string; error: boolean } | null>(null);
  const showDiff = async () => {
    try {
      const d = await api<{ diff: string; empty: boolean }>(`${domain.prefix}/diff?path=${q(path)}&from=${q(from)}&to=${q(to)}`);
      setDiff({ text: d.empty ? "The two versions are the same." : d.diff, error: false });
    } catch (e) {
      setDiff({ text: (e as Error).message, error: true });
    }
  };
  const versions = hist.data?.versions ?? [];
  const diffable = versions.filter((v) => v.gitCommit).length >= 2;
  return (
    <div class="panel" data-testid="guard-history">
      <h2>
        Versions of <code>{path}</code>
      </h2>
      {hist.error && <p class="error">The history could not be read: {hist.error.message}</p>}
      {hist.data && versions.length === 0 && <p class="muted">No version of this file has been seen.</p>}
      {versions.length > 0 && (
        <table class="grid">
          <thead>
            <tr>
              <th>Version</th>
              <th>Seen</th>
              <th>How</th>
              <th>Size</th>
              {diffable && <th>Diff from / to</th>}
              <th />
            </tr>
          </thead>
          <tbody>
            {versions.map((v) => (
              <tr key={v.hash} data-testid="guard-version" data-hash={v.hash}>
                <td>
                  <code>{v.shortHash}</code>
                  {v.isBaseline && <strong> baseline</strong>}
                  {v.isCurrent && <strong> current</strong>}
                </td>
                <td>{when(v.at)}</td>
                <td>
                  {v.kind}
                  {v.severity && ` (${v.severity})`}
                </td>
                <td>{v.size}</td>
                {diffable && (
                  <td>
                    {v.gitCommit && (
                      <>
                        <input type="radio" name="diff-from" aria-label={`diff from ${v.shortHash}`} checked={from === v.gitCommit} onChange={() => setFrom(v.gitCommit!)} />
                        <input type="radio" name="diff-to" aria-label={`diff to ${v.shortHash}`} checked={to === v.gitCommit} onChange={() => setTo(v.gitCommit!)} />
                      </>
                    )}
                  </td>
                )}
                <td>
                  {v.canRestore && !v.isCurrent && (
                    <Confirmed
                      label="Restore"
                      question={`Put version ${v.shortHash} back?`}
                      onConfirm={() => void act(`${domain.prefix}/restore`, { path, hash: v.hash }, `Restored ${v.shortHash}`)}
                    />
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {diffable && (
        <p>
          <button type="button" disabled={!from || !to || from === to} onClick={() => void showDiff()}>
            Show diff
          </button>
        </p>
      )}
      {diff && (
        <pre class={diff.error ? "error" : "diff"} data-testid="guard-diff">
          {diff.text}
        </pre>
      )}
    </div>
  );
}

function FileRow(props: { domain: Domain; f: FileStatus; selected: boolean; onSelect: () => void; act: (route: string, body: unknown, what: string) => Promise<void> }) {
  const { domain, f, act } = props;
  const drift = f.state === "drift";
  return (
    <tr data-testid="guard-file" data-path={f.path} data-state={f.state} class={props.selected ? "selected" : ""}>
      <td>
        <code>{f.path}</code>
        <div class="muted">
          {f.harness} · {f.kind}
        </div>
      </td>
      <td data-testid="guard-file-state">{f.state}</td>
      <td>{f.severity ?? ""}</td>
      <td>{f.driftKind ?? ""}</td>
      <td>{f.versionCount}</td>
      <td>
        <button type="button" onClick={props.onSelect}>
          History
        </button>{" "}
        {drift && (
          <>
            <Confirmed label="Accept" question="Take this content as the new baseline?" onConfirm={() => void act(`${domain.prefix}/accept`, { path: f.path }, "Accepted")} />{" "}
            <Confirmed label="Restore" question="Put the baseline back?" onConfirm={() => void act(`${domain.prefix}/restore`, { path: f.path }, "Restored")} />{" "}
            <Confirmed
              label="Quarantine"
              question="Move this file aside and put the baseline back?"
              danger
              onConfirm={() => void act(`${domain.prefix}/quarantine`, { path: f.path, restore: true }, "Quarantined")}
            />
          </>
        )}
      </td>
    </tr>
  );
}

function DomainTab({ domain }: { domain: Domain }) {
  const files = useResource<{ enabled: boolean; count: number; files: FileStatus[] }>(`${domain.prefix}/files`);
  const health = useResource<Record<string, GuardHealth>>("/api/health");
  const [selected, setSelected] = useState("");
  const [round, setRound] = useState(0);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ error: boolean; text: string } | null>(null);
  const reread = () => {
    files.reload();
    health.reload();
    setRound((n) => n + 1);
  };
  useEvent(domain.event, reread);
  useStreamOpen(reread);

  const act = async (route: string, body: unknown, what: string) => {
    setBusy(true);
    try {
      const r = await api<{ result?: { path: string; detail?: string; quarantinePath?: string } }>(route, { method: "POST", body });
      const res = r?.result;
      const tail = res?.quarantinePath ? `: moved to ${res.quarantinePath}` : res?.detail ? `: ${res.detail}` : "";
      setMessage({ error: false, text: `${what} ${res?.path ?? ""}${tail}` });
    } catch (e) {
      setMessage({ error: true, text: (e as Error).message });
    } finally {
      setBusy(false);
      reread();
    }
  };
  const scan = async () => {
    setBusy(true);
    try {
      await api(`${domain.prefix}/scan`, { method: "POST" });
      setMessage(null);
    } catch (e) {
      setMessage({ error: true, text: (e as Error).message });
    } finally {
      setBusy(false);
      reread();
    }
  };

  const list = files.data?.files ?? [];
  return (
    <div role="tabpanel" aria-label={domain.label} data-testid={`guard-${domain.key}`}>
      <div class="panels">
        <HealthCard h={health.data?.[domain.healthKey]} onScan={() => void scan()} busy={busy} />
      </div>
      {message && (
        <p class={message.error ? "error" : "muted"} data-testid="guard-message" role="status">
          {message.text}
        </p>
      )}
      {files.error && <p class="error">The files could not be read: {files.error.message}</p>}
      {files.data && list.length === 0 && <p class="muted">No file of this kind is guarded on this machine.</p>}
      {list.length > 0 && (
        <table class="grid">
          <thead>
            <tr>
              <th>File</th>
              <th>State</th>
              <th>Severity</th>
              <th>Change</th>
              <th>Versions</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {list.map((f) => (
              <FileRow key={f.path} domain={domain} f={f} selected={f.path === selected} onSelect={() => setSelected(f.path)} act={act} />
            ))}
          </tbody>
        </table>
      )}
      {selected && <HistoryView key={selected} domain={domain} path={selected} round={round} act={act} />}
    </div>
  );
}

function Guard() {
  const [tab, setTab] = useState<Domain["key"]>("config");
  const domain = DOMAINS.find((d) => d.key === tab)!;
  return (
    <section class="guard">
      <h1>Integrity guard</h1>
      <div role="tablist" class="toolbar">
        {DOMAINS.map((d) => (
          <button type="button" role="tab" aria-selected={d.key === tab} class={d.key === tab ? "active" : ""} key={d.key} onClick={() => setTab(d.key)}>
            {d.label}
          </button>
        ))}
      </div>
      <DomainTab key={domain.key} domain={domain} />
    </section>
  );
}

export const page: Page = { path: "/guard", title: "Integrity guard", component: Guard };
