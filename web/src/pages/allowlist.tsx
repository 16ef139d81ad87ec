// The allow-list without writing rules by hand: domains (optionally with
// their subdomains) and packages are added in one batch, each becoming an
// allow rule of the user's allowlist.rules and of the store; the page lists
// what is allowed and, for a domain, adds or takes away the agent's own
// WebFetch permission, so that a fetch the rules allow is not asked twice.
import { useState } from "preact/hooks";
import type { Page } from "../page";
import { api, useResource } from "../api";
import { useEvent } from "../events";
import { type BatchEntry, type BatchResult, postBatch } from "../components/allow-domain";

interface WireEntry {
  ruleId: string;
  kind: "domain" | "package";
  value: string;
  manager?: string;
  wildcard: boolean;
  override: boolean;
  display: string;
  message: string;
  enabled: boolean;
}

interface WebFetchAnswer {
  ok: boolean;
  changed?: boolean;
  entries: string[];
  error?: string;
}

const MANAGERS = ["any", "npm", "pnpm", "yarn", "pip", "cargo", "brew", "apt"];

const lines = (text: string) =>
  text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");

function resultText(r: BatchResult): string {
  const what = r.entry.kind === "domain" ? (r.entry.wildcard ? `*.${r.entry.value}` : r.entry.value) : r.entry.value;
  if (r.status === "error") return `${what}: ${r.error ?? "failed"}`;
  return `${what}: ${r.status}${r.warning ? ` — ${r.warning}` : ""}`;
}

function AddForm({ onDone }: { onDone: () => void }) {
  const [domains, setDomains] = useState("");
  const [wildcard, setWildcard] = useState(false);
  const [packages, setPackages] = useState("");
  const [manager, setManager] = useState("any");
  const [override, setOverride] = useState(false);
  const [busy, setBusy] = useState(false);
  const [results, setResults] = useState<BatchResult[]>([]);
  const [error, setError] = useState("");

  const submit = async (e: Event) => {
    e.preventDefault();
    const entries: BatchEntry[] = [
      ...lines(domains).map((value) => ({ kind: "domain" as const, value, manager: "", wildcard, override })),
      ...lines(packages).map((value) => ({ kind: "package" as const, value, manager, wildcard: false, override })),
    ];
    if (entries.length === 0) {
      setError("Enter at least one domain or package.");
      return;
    }
    setBusy(true);
    setError("");
    try {
      const answer = await postBatch(entries);
      setResults(answer.results);
      // Only what was committed leaves the boxes; failures stay to be mended.
      const failed = new Set(answer.results.filter((r) => r.status === "error").map((r) => `${r.entry.kind}\u0000${r.entry.value}`));
      setDomains(lines(domains).filter((v) => failed.has(`domain\u0000${v}`)).join("\n"));
      setPackages(lines(packages).filter((v) => failed.has(`package\u0000${v}`)).join("\n"));
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
      onDone();
    }
  };

  return (
    <form class="allowlist-add" onSubmit={(e) => void submit(e)}>
      <div class="toolbar">
        <label>
          Domains (one a line)
          <br />
          <textarea
            rows={3}
            cols={40}
            aria-label="domains"
            value={domains}
            onInput={(e) => setDomains((e.currentTarget as HTMLTextAreaElement).value)}
          />
        </label>
        <label>
          <input
            type="checkbox"
            aria-label="include subdomains"
            checked={wildcard}
            onChange={(e) => setWildcard((e.currentTarget as HTMLInputElement).checked)}
          />{" "}
          and their subdomains
        </label>
      </div>
      <div class="toolbar">
        <label>
          Packages (one a line, a name or an install command)
          <br />
          <textarea
            rows={3}
            cols={40}
            aria-label="packages"
            value={packages}
            onInput={(e) => setPackages((e.currentTarget as HTMLTextAreaElement).value)}
          />
        </label>
        <label>
          Manager{" "}
          <select aria-label="package manager" value={manager} onChange={(e) => setManager((e.currentTarget as HTMLSelectElement).value)}>
            {MANAGERS.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
      </div>
      <div class="toolbar">
        <label>
          <input
            type="checkbox"
            aria-label="override"
            checked={override}
            onChange={(e) => setOverride((e.currentTarget as HTMLInputElement).checked)}
          />{" "}
          Take precedence over other rules
        </label>
        <button type="submit" disabled={busy}>
          Add to allow-list
        </button>
      </div>
      {error && (
        <p class="error" role="status">
          {error}
        </p>
      )}
      {results.length > 0 && (
        <ul class="results" data-testid="batch-results">
          {results.map((r, i) => (
            <li key={i} class={r.status === "error" || r.warning ? "error" : ""} data-status={r.status}>
              {resultText(r)}
            </li>
          ))}
        </ul>
      )}
    </form>
  );
}

function WebFetchButtons({ entry }: { entry: WireEntry }) {
  const [note, setNote] = useState("");
  const send = async (op: "add" | "remove") => {
    try {
      const a = await api<WebFetchAnswer>("/api/allowed-domains/webfetch", {
        method: "POST",
        body: { base: entry.value, wildcard: entry.wildcard, op },
      });
      if (!a.ok) setNote(`Not changed: ${a.error ?? "unknown error"}`);
      else if (op === "add") setNote(a.changed ? "WebFetch allowed" : "WebFetch was already allowed");
      else setNote(a.changed ? "WebFetch permission removed" : "WebFetch was not allowed");
    } catch (e) {
      setNote((e as Error).message);
    }
  };
  return (
    <>
      <button type="button" aria-label={`allow WebFetch of ${entry.display}`} onClick={() => void send("add")}>
        WebFetch on
      </button>{" "}
      <button type="button" aria-label={`remove WebFetch of ${entry.display}`} onClick={() => void send("remove")}>
        WebFetch off
      </button>
      {note && (
        <span class="muted" role="status">
          {" "}
          {note}
        </span>
      )}
    </>
  );
}

function Allowlist() {
  const list = useResource<{ entries: WireEntry[] }>("/api/json/allowlist");
  useEvent("rules-changed", list.reload);
  const entries = list.data?.entries ?? [];
  return (
    <section class="allowlist">
      <h1>Allow-list</h1>
      <AddForm onDone={list.reload} />
      {list.error && <p class="error">The allow-list could not be loaded: {list.error.message}</p>}
      {list.data && entries.length === 0 && <p data-testid="allowlist-empty">Nothing is allow-listed yet.</p>}
      {entries.length > 0 && (
        <table class="rule-table">
          <thead>
            <tr>
              <th>Allowed</th>
              <th>Kind</th>
              <th>Rule</th>
              <th>On</th>
              <th>Agent's WebFetch</th>
            </tr>
          </thead>
          <tbody>
            {entries.map((e) => (
              <tr key={e.ruleId} data-testid="allowlist-entry" data-rule-id={e.ruleId}>
                <td>
                  <code>{e.display}</code>
                  {e.override && <span class="muted"> (takes precedence)</span>}
                </td>
                <td>{e.kind}</td>
                <td>
                  <code>{e.ruleId}</code>
                </td>
                <td>{e.enabled ? "on" : "off"}</td>
                <td>{e.kind === "domain" && <WebFetchButtons entry={e} />}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

export const page: Page = { path: "/allowlist", title: "Allow-list", component: Allowlist };
