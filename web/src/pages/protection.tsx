// The posture switches that are not single rules: the governance mode (for
// a while or until changed), where an ask goes, the session banner, the
// self-protection rules and Rirav az Odude, the maximum protection while
// the user is away; and a dry run that shows what the rules would answer
// to a tool call. Every switch shows what the service answered, never what
// was clicked, and the page re-reads when another tab, the command line or
// a re-arm changes the mode ("mode-changed") or Rirav az Odude
// ("sleep-mode-changed").
import { useState } from "preact/hooks";
import type { Page } from "../page";
import { api, useResource } from "../api";
import { useEvent, useStreamOpen } from "../events";
import { refreshHealth } from "../health";

interface ModeState {
  mode: string;
  setAt: number;
  rearmAt?: number;
  setBy?: string;
  reason?: string;
}

interface SelfProtection {
  present: boolean;
  enabled: boolean;
  ruleCount: number;
  ids: string[];
}

interface SleepLayers {
  rules: boolean;
  selfProtection: boolean;
  failClosed: boolean;
  hooks: boolean;
  instructionFiles: number;
  memory: boolean;
  watch: boolean;
}

interface SleepMode {
  active: boolean;
  activatedAt?: number;
  rearmAt?: number;
  bundleRuleCount: number;
  coveredCategories: string[];
  failClosedPresent: boolean;
  layers: SleepLayers;
}

interface DryRun {
  decision: string;
  reason: string | null;
  rule_id: string | null;
  rules_evaluated: number;
}

const MODES: { mode: string; label: string; what: string }[] = [
  { mode: "on", label: "On", what: "rules are enforced" },
  { mode: "soft", label: "Soft", what: "blocks become prompts, prompts become log entries" },
  { mode: "audit", label: "Audit", what: "rules are logged, nothing is blocked or prompted" },
  { mode: "off", label: "Off", what: "every call is allowed" },
];

// How long a loosened mode or Rirav az Odude lasts; "" until switched back.
const DURATIONS: { ms: string; label: string }[] = [
  { ms: "", label: "until changed" },
  { ms: String(15 * 60_000), label: "15 minutes" },
  { ms: String(60 * 60_000), label: "1 hour" },
  { ms: String(8 * 3600_000), label: "8 hours" },
  { ms: String(24 * 3600_000), label: "1 day" },
];

const ASK_MODES: { mode: string; label: string }[] = [
  { mode: "native", label: "the AI client's own prompt" },
  { mode: "tty", label: "the terminal" },
  { mode: "dashboard", label: "this dashboard (Approvals)" },
];

const LAYERS: { key: keyof SleepLayers; label: string }[] = [
  { key: "rules", label: "protection rules" },
  { key: "selfProtection", label: "self-protection" },
  { key: "failClosed", label: "unanswerable calls blocked" },
  { key: "hooks", label: "hooks fail closed" },
  { key: "memory", label: "memory files" },
  { key: "watch", label: "watching" },
];

const when = (ms: number) => new Date(ms).toLocaleString();

// A sent change and what came of it: the error of the last one, and a
// re-read of what it touched either way.
function useAction(reread: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = async (path: string, body: unknown) => {
    setBusy(true);
    try {
      await api(path, { method: "POST", body });
      setError("");
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
      reread();
    }
  };
  return { busy, error, run };
}

function DurationSelect(props: { label: string; name: string; value: string; onChange: (v: string) => void }) {
  return (
    <label>
      {props.label}{" "}
      <select aria-label={props.name} value={props.value} onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}>
        {DURATIONS.map((d) => (
          <option key={d.ms} value={d.ms}>
            {d.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function ModePanel() {
  const state = useResource<ModeState>("/api/json/mode");
  const [want, setWant] = useState<string | null>(null);
  const [forMs, setForMs] = useState("");
  const reread = () => {
    state.reload();
    void refreshHealth(); // the header shows the mode
  };
  const act = useAction(reread);
  useEvent("mode-changed", reread);
  useStreamOpen(state.reload);
  const s = state.data;
  const chosen = want ?? s?.mode ?? "on";
  const apply = () => {
    const body: Record<string, unknown> = { mode: chosen };
    if (chosen !== "on" && forMs !== "") body.forMs = Number(forMs);
    void act.run("/api/json/mode", body).then(() => setWant(null));
  };
  return (
    <div class="panel" data-testid="mode-panel">
      <h2>Governance mode</h2>
      {s && (
        <dl class="facts">
          <div>
            <dt>Now</dt>
            <dd data-testid="mode-current">{s.mode}</dd>
          </div>
          <div>
            <dt>Set</dt>
            <dd data-testid="mode-set">
              {s.setAt > 0 ? when(s.setAt) : "never"}
              {s.setBy && ` by ${s.setBy}`}
              {s.reason && ` (${s.reason})`}
            </dd>
          </div>
          {s.rearmAt !== undefined && (
            <div>
              <dt>Back on</dt>
              <dd data-testid="mode-rearm">{when(s.rearmAt)}</dd>
            </div>
          )}
        </dl>
      )}
      {state.error && <p class="error">The mode could not be read: {state.error.message}</p>}
      <fieldset>
        <legend>Switch to</legend>
        {MODES.map((m) => (
          <label key={m.mode} class="switch">
            <input type="radio" name="mode" value={m.mode} checked={chosen === m.mode} onChange={() => setWant(m.mode)} />
            {m.label} <span class="muted">— {m.what}</span>
          </label>
        ))}
      </fieldset>
      {chosen !== "on" && <DurationSelect label="for" name="mode duration" value={forMs} onChange={setForMs} />}{" "}
      <button type="button" disabled={act.busy} onClick={apply}>
        Apply
      </button>
      {act.error && (
        <p class="error" data-testid="mode-error">
          {act.error}
        </p>
      )}
    </div>
  );
}

function AskModePanel() {
  const state = useResource<{ mode: string }>("/api/json/ask-mode");
  const act = useAction(state.reload);
  return (
    <div class="panel">
      <h2>Where an ask goes</h2>
      <label>
        Ask through{" "}
        <select
          aria-label="ask mode"
          value={state.data?.mode ?? ""}
          disabled={!state.data || act.busy}
          onChange={(e) => void act.run("/api/json/ask-mode", { mode: (e.currentTarget as HTMLSelectElement).value })}
        >
          {state.data && !ASK_MODES.some((m) => m.mode === state.data!.mode) && <option value={state.data.mode}>{state.data.mode}</option>}
          {ASK_MODES.map((m) => (
            <option key={m.mode} value={m.mode}>
              {m.label}
            </option>
          ))}
        </select>
      </label>
      {act.error && <p class="error">{act.error}</p>}
      <SessionBanner />
    </div>
  );
}

function SessionBanner() {
  const state = useResource<{ enabled: boolean }>("/api/json/session-banner");
  const act = useAction(state.reload);
  return (
    <p>
      <label class="switch">
        <input
          type="checkbox"
          aria-label="session banner"
          checked={state.data?.enabled ?? false}
          disabled={!state.data || act.busy}
          onChange={(e) => void act.run("/api/json/session-banner", { enabled: (e.currentTarget as HTMLInputElement).checked })}
        />
        Show the governance banner when a session starts
      </label>
      {act.error && <span class="error"> {act.error}</span>}
    </p>
  );
}

function SelfProtectionPanel() {
  const state = useResource<SelfProtection>("/api/json/self-protection");
  const act = useAction(state.reload);
  useEvent("rules-changed", state.reload);
  useEvent("sleep-mode-changed", state.reload);
  const s = state.data;
  const on = s?.present === true && s.enabled;
  return (
    <div class="panel" data-testid="self-protection">
      <h2>Self-protection</h2>
      <p>Rules that stop agents from switching orv off, editing its rules or stopping its processes.</p>
      {s && (
        <p data-testid="self-protection-state">
          <strong>{on ? "Shield up" : "Shield down"}</strong>{" "}
          <span class="muted">
            {s.present ? `${s.ruleCount} rules${s.enabled ? "" : ", switched off"}` : "rule file not written yet"}
          </span>
        </p>
      )}
      <button type="button" disabled={!s || act.busy} onClick={() => void act.run("/api/json/self-protection", { enabled: !on })}>
        {on ? "Switch off" : "Switch on"}
      </button>
      {act.error && <p class="error">{act.error}</p>}
    </div>
  );
}

function SleepModePanel() {
  const state = useResource<SleepMode>("/api/json/sleep-mode");
  const [forMs, setForMs] = useState(String(8 * 3600_000));
  const act = useAction(state.reload);
  useEvent("sleep-mode-changed", state.reload);
  useStreamOpen(state.reload);
  const s = state.data;
  const arm = () => {
    const body: Record<string, unknown> = { enabled: true };
    if (forMs !== "") body.forMs = Number(forMs);
    void act.run("/api/json/sleep-mode", body);
  };
  return (
    <div class="panel" data-testid="sleep-mode">
      <h2>Rirav az Odude</h2>
      <p>Maximum protection while you are away: destructive, remote-shell, credential and supply-chain calls are refused or asked, and calls no evaluator can answer are blocked.</p>
      {s && (
        <>
          <p data-testid="sleep-mode-state">
            <strong>{s.active ? "Armed" : "Not armed"}</strong>
            {s.active && s.activatedAt !== undefined && <span class="muted"> since {when(s.activatedAt)}</span>}
            {s.active && (s.rearmAt !== undefined ? <span class="muted">, until {when(s.rearmAt)}</span> : <span class="muted">, until disarmed</span>)}
          </p>
          {s.active && (
            <ul class="layers" data-testid="sleep-layers">
              {LAYERS.map((l) => (
                <li key={l.key} data-layer={l.key} data-on={String(Boolean(s.layers[l.key]))}>
                  {s.layers[l.key] ? "✓" : "✗"} {l.label}
                </li>
              ))}
            </ul>
          )}
          <p class="muted">
            {s.bundleRuleCount} rules covering {s.coveredCategories.join(", ")}
          </p>
        </>
      )}
      {state.error && <p class="error">Rirav az Odude's state could not be read: {state.error.message}</p>}
      {s?.active ? (
        <button type="button" disabled={act.busy} onClick={() => void act.run("/api/json/sleep-mode", { enabled: false })}>
          Disarm
        </button>
      ) : (
        <>
          <DurationSelect label="arm for" name="arm duration" value={forMs} onChange={setForMs} />{" "}
          <button type="button" disabled={!s || act.busy} onClick={arm}>
            Arm
          </button>
        </>
      )}
      {act.error && <p class="error">{act.error}</p>}
    </div>
  );
}

function TryToolCall() {
  const [tool, setTool] = useState("Bash");
  const [input, setInput] = useState('{"command": "ls"}');
  const [result, setResult] = useState<DryRun | null>(null);
  const [error, setError] = useState("");
  const run = async (e: Event) => {
    e.preventDefault();
    setResult(null);
    let parsed: unknown;
    try {
      parsed = JSON.parse(input);
    } catch {
      setError("The input is not JSON.");
      return;
    }
    try {
      setResult(await api<DryRun>("/api/json/eval-dry-run", { method: "POST", body: { tool, input: parsed } }));
      setError("");
    } catch (err) {
      setError((err as Error).message);
    }
  };
  return (
    <div class="panel" data-testid="dry-run">
      <h2>Try a tool call</h2>
      <p class="muted">What the rules would answer, without the governance mode, an audit row or the agent.</p>
      <form onSubmit={(e) => void run(e)}>
        <p>
          <label>
            Tool{" "}
            <input type="text" aria-label="tool" value={tool} onInput={(e) => setTool((e.currentTarget as HTMLInputElement).value)} />
          </label>
        </p>
        <p>
          <label>
            Input (JSON)
            <br />
            <textarea aria-label="tool input" rows={4} cols={36} value={input} onInput={(e) => setInput((e.currentTarget as HTMLTextAreaElement).value)} />
          </label>
        </p>
        <button type="submit">Try</button>
      </form>
      {result && (
        <p data-testid="dry-run-result">
          <span class={`decision decision-${result.decision}`} data-testid="dry-run-decision">
            {result.decision}
          </span>
          {result.rule_id && (
            <>
              {" "}
              by <code data-testid="dry-run-rule">{result.rule_id}</code>
            </>
          )}
          {result.reason && <> — {result.reason}</>}
          <span class="muted"> ({result.rules_evaluated} rules looked at)</span>
        </p>
      )}
      {error && (
        <p class="error" data-testid="dry-run-error">
          {error}
        </p>
      )}
    </div>
  );
}

function Protection() {
  return (
    <section class="protection">
      <h1>Protection</h1>
      <div class="panels">
        <ModePanel />
        <AskModePanel />
        <SelfProtectionPanel />
        <SleepModePanel />
        <TryToolCall />
      </div>
    </section>
  );
}

export const page: Page = { path: "/protection", title: "Protection", component: Protection };
