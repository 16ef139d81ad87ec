// Settings: the dashboard's resource limits (a CPU percentage, a memory
// size and what a breach does). They are kept for the operator to see and
// change; values set through ORV_CPU_LIMIT or ORV_MEMORY_LIMIT win over
// the saved ones.
import { useEffect, useState } from "preact/hooks";
import type { Page } from "../page";
import { api, useResource } from "../api";

interface LimitsConfig {
  cpuLimitPct: number;
  memoryLimitMb: number;
  breachAction: string;
}

function Limits() {
  const limits = useResource<{ config: LimitsConfig }>("/api/json/limits");
  const [cpu, setCPU] = useState("");
  const [memory, setMemory] = useState("");
  const [action, setAction] = useState("warn");
  const [note, setNote] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    const c = limits.data?.config;
    if (!c) return;
    setCPU(String(c.cpuLimitPct));
    setMemory(String(c.memoryLimitMb));
    setAction(c.breachAction);
  }, [limits.data]);

  const save = async (ev: Event) => {
    ev.preventDefault();
    setBusy(true);
    setNote("");
    setError("");
    try {
      // Numbers go as numbers; a field that is not one is sent as typed so
      // the service's own message explains it.
      const num = (s: string) => (s.trim() !== "" && Number.isFinite(Number(s)) ? Number(s) : s);
      const r = await api<{ config: LimitsConfig }>("/api/json/limits", {
        method: "POST",
        body: { cpu_limit_pct: num(cpu), memory_limit_mb: num(memory), breach_action: action },
      });
      setCPU(String(r.config.cpuLimitPct));
      setMemory(String(r.config.memoryLimitMb));
      setAction(r.config.breachAction);
      setNote("Saved.");
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="limits">
      <h1>Resource limits</h1>
      {limits.error && <p class="error">The limits could not be loaded: {limits.error.message}</p>}
      {limits.data && (
        <form class="filters" onSubmit={(ev) => void save(ev)} data-testid="limits-form">
          <label>
            CPU limit (%){" "}
            <input type="text" data-testid="limit-cpu" value={cpu} size={6} onInput={(e) => setCPU((e.target as HTMLInputElement).value)} />
          </label>
          <label>
            Memory limit (MB){" "}
            <input type="text" data-testid="limit-memory" value={memory} size={8} onInput={(e) => setMemory((e.target as HTMLInputElement).value)} />
          </label>
          <label>
            On breach{" "}
            <select data-testid="limit-action" value={action} onChange={(e) => setAction((e.target as HTMLSelectElement).value)}>
              <option value="warn">warn</option>
              <option value="log">log</option>
            </select>
          </label>
          <button type="submit" disabled={busy}>
            Save
          </button>
          {note && (
            <span class="muted" role="status" data-testid="limits-saved">
              {note}
            </span>
          )}
        </form>
      )}
      {error && (
        <p class="error" role="alert" data-testid="limits-error">
          {error}
        </p>
      )}
      <p class="muted">Limits set through ORV_CPU_LIMIT or ORV_MEMORY_LIMIT take the place of the saved values.</p>
    </section>
  );
}

export const page: Page = { path: "/settings/limits", title: "Limits", component: Limits };
