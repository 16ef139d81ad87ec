// Tool calls waiting for a person: each card shows what the agent wants to
// run and why a rule asked, and its buttons decide it. The list is re-read
// whenever the service announces "pending-changed" (and when the event
// stream reconnects, since announcements made meanwhile are lost), so asks
// appear and leave without a reload.
import { useState } from "preact/hooks";
import type { Page } from "../page";
import { api, ApiError, useResource } from "../api";
import { useEvent, useStreamOpen } from "../events";
import { refreshHealth, useHealth } from "../health";
import { ApprovalsHistory } from "../components/approvals-history";
import { AllowDomainButton } from "../components/allow-domain";

export interface PendingApproval {
  id: string;
  ruleId: string;
  ruleMessage: string;
  prompt: string | null;
  toolCall: { tool: string; input: Record<string, unknown> };
}

type Action = "allow" | "block" | "always-allow" | "always-deny";

const actions: { action: Action; label: string; kind: string }[] = [
  { action: "allow", label: "Approve", kind: "ok" },
  { action: "block", label: "Deny", kind: "bad" },
  { action: "always-allow", label: "Always allow", kind: "ok" },
  { action: "always-deny", label: "Always deny", kind: "bad" },
];

// The deciding routes answer a small HTML confirmation ("Always Allowed:
// Bash — rule saved to autopilot.rules", or that the rule was not saved).
// Only its text is shown (the tool name in it came from the agent): the
// tags are dropped and the five escapes the service writes are undone. It
// is not parsed as a document, which would also apply its inline style
// against the page's policy.
function confirmation(answer: unknown, fallback: string): string {
  if (typeof answer !== "string") return fallback;
  const entities: Record<string, string> = { "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'", "&amp;": "&" };
  const text = answer.replace(/<[^>]*>/g, "").replace(/&(lt|gt|quot|#39|amp);/g, (e) => entities[e]);
  return text.trim() || fallback;
}

function routeOf(id: string, action: Action): string {
  const at = encodeURIComponent(id);
  switch (action) {
    case "always-allow":
      return `/api/autopilot/always-allow/${at}`;
    case "always-deny":
      return `/api/autopilot/always-deny/${at}`;
    default:
      return `/api/decide/${at}?decision=${action}&by=dashboard`;
  }
}

// A single-line command reads best as itself; anything else as JSON.
function inputText(input: Record<string, unknown>): string {
  const keys = Object.keys(input);
  if (keys.length === 1 && typeof input[keys[0]] === "string" && !(input[keys[0]] as string).includes("\n")) {
    return `${keys[0]}: ${input[keys[0]] as string}`;
  }
  return JSON.stringify(input, null, 2);
}

function Card({ p, onDecided }: { p: PendingApproval; onDecided: (text: string) => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const decide = async (action: Action, label: string) => {
    setBusy(true);
    setError("");
    try {
      const answer = await api<unknown>(routeOf(p.id, action), { method: "POST" });
      onDecided(confirmation(answer, `${label}: ${p.toolCall.tool}`));
    } catch (e) {
      // Decided elsewhere (another tab, the chat bot) or evicted: the
      // re-read drops the card.
      if (e instanceof ApiError && e.status === 404) onDecided(`Already decided or expired: ${p.toolCall.tool}`);
      else setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <article class="approval" data-testid="approval" data-id={p.id}>
      <header>
        <code class="tool" data-testid="approval-tool">
          {p.toolCall.tool || "(no tool name)"}
        </code>
        {p.ruleId && (
          <span class="rule">
            rule <code>{p.ruleId}</code>
          </span>
        )}
      </header>
      <pre class="input" data-testid="approval-input">
        {inputText(p.toolCall.input ?? {})}
      </pre>
      {p.ruleMessage && <p class="message">{p.ruleMessage}</p>}
      {p.prompt !== null && p.prompt !== "" && (
        <p class="prompt" data-testid="approval-prompt">
          {p.prompt}
        </p>
      )}
      <div class="actions">
        {actions.map((a) => (
          <button type="button" class={`btn-${a.kind}`} disabled={busy} key={a.action} onClick={() => void decide(a.action, a.label)}>
            {a.label}
          </button>
        ))}
        <AllowDomainButton pendingId={p.id} input={p.toolCall.input ?? {}} disabled={busy} onDecided={onDecided} />
      </div>
      {error && <p class="error">Could not decide: {error}</p>}
    </article>
  );
}

function Approvals() {
  const list = useResource<PendingApproval[]>("/api/json/pending");
  const [last, setLast] = useState("");
  const reread = () => {
    list.reload();
    void refreshHealth(); // the header's pending count
  };
  useEvent("pending-changed", reread);
  useStreamOpen(() => list.reload());
  const items = list.data ?? [];
  const health = useHealth();
  const waiting = health.kind === "ok" ? health.health.pending : 0;
  return (
    <section class="approvals">
      <h1>Approvals</h1>
      {last && (
        <p class="decided" data-testid="decided" role="status">
          {last}
        </p>
      )}
      {list.error && (
        <p class="error" data-testid="approvals-error">
          The pending approvals could not be loaded: {list.error.message}
        </p>
      )}
      {list.data && items.length === 0 && (
        <p class="empty" data-testid="no-approvals">
          No tool call is waiting for a decision.
        </p>
      )}
      {waiting > items.length && items.length > 0 && (
        <p class="more" data-testid="approvals-more">
          The {items.length} oldest of {waiting} waiting calls; the others follow as these are decided.
        </p>
      )}
      {items.map((p) => (
        <Card
          key={p.id}
          p={p}
          onDecided={(text) => {
            setLast(text);
            reread();
          }}
        />
      ))}
      <ApprovalsHistory />
    </section>
  );
}

export const page: Page = { path: "/approvals", title: "Approvals", component: Approvals };
