// Allow-list batches as the pages send them, and the button of a pending
// ask that fetches a URL: "Always allow this domain" adds the URL's host
// to the allow-list and, in the same request, settles the ask as allowed.
import { useState } from "preact/hooks";
import { api } from "../api";

export interface BatchEntry {
  kind: "domain" | "package";
  value: string;
  manager: string;
  wildcard: boolean;
  override: boolean;
}

export interface BatchResult {
  entry: BatchEntry;
  ruleId: string;
  status: "created" | "updated" | "error";
  error?: string;
  synced: boolean;
  warning?: string;
}

export interface BatchAnswer {
  results: BatchResult[];
  resolved: boolean;
}

export function postBatch(entries: BatchEntry[], resolvePendingId = ""): Promise<BatchAnswer> {
  return api<BatchAnswer>("/api/allowlist/batch", {
    method: "POST",
    body: { entries, resolve_pending_id: resolvePendingId },
  });
}

// The host of the first http(s) URL among the input's values; "" when none.
export function urlHost(input: Record<string, unknown>): string {
  for (const v of Object.values(input)) {
    if (typeof v !== "string" || !/^https?:\/\//i.test(v)) continue;
    try {
      return new URL(v).hostname;
    } catch {
      // not a URL after all
    }
  }
  return "";
}

export function AllowDomainButton(props: {
  pendingId: string;
  input: Record<string, unknown>;
  disabled: boolean;
  onDecided: (text: string) => void;
}) {
  const host = urlHost(props.input);
  const [error, setError] = useState("");
  if (!host) return null;
  const allow = async () => {
    setError("");
    try {
      const answer = await postBatch([{ kind: "domain", value: host, manager: "", wildcard: false, override: false }], props.pendingId);
      const r = answer.results[0];
      if (!r || r.status === "error") {
        setError(r?.error ?? "the domain was not added");
        return;
      }
      props.onDecided(
        answer.resolved ? `Always allowed ${host}` : `Allowed ${host} from now on; this call was already decided or expired`,
      );
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <>
      <button type="button" class="btn-ok" disabled={props.disabled} onClick={() => void allow()}>
        Always allow this domain
      </button>
      {error && <span class="error"> Could not allow {host}: {error}</span>}
    </>
  );
}
