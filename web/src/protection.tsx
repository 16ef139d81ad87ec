// The strip above every page: whether the AI agents are protected right
// now (one verdict from the service) and the maintenance notices that ask
// the user to act, each with the link that resolves it. Both are asked
// again every few seconds and whenever the service's health changes.
import { useEffect, useState } from "preact/hooks";
import { api } from "./api";
import { useHealth } from "./health";
import { onLinkClick } from "./router";

export const PROTECTION_POLL_MS = 10_000;

export interface ProtectionState {
  state: "protected" | "attention" | "offline";
  label: string;
  title: string;
  detail: string;
  next_action: string;
  reasons: string[];
  generated_at: number;
}

export interface MaintenanceNotice {
  id: string;
  severity: "critical" | "warning" | "info";
  title: string;
  detail: string;
  link?: { label: string; href: string };
}

interface Maintenance {
  notifications: MaintenanceNotice[];
  generated_at: number;
}

export function ProtectionBanner() {
  const health = useHealth();
  const [verdict, setVerdict] = useState<ProtectionState | null>(null);
  const [notices, setNotices] = useState<MaintenanceNotice[]>([]);
  const healthKey = health.kind === "ok" ? `${health.health.healthy}/${health.health.mode}` : health.kind;

  useEffect(() => {
    if (health.kind === "unreachable") return;
    let stopped = false;
    let timer: number | undefined;
    const ask = async () => {
      const [p, m] = await Promise.allSettled([
        api<ProtectionState>("/api/json/protection-state"),
        api<Maintenance>("/api/json/maintenance"),
      ]);
      if (stopped) return;
      if (p.status === "fulfilled") setVerdict(p.value);
      if (m.status === "fulfilled") setNotices(m.value.notifications ?? []);
      timer = window.setTimeout(ask, PROTECTION_POLL_MS);
    };
    void ask();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [healthKey]);

  if (!verdict && notices.length === 0) return null;
  return (
    <div class="protection-strip">
      {verdict && (
        <div
          class={`protection protection-${verdict.state}`}
          data-testid="protection"
          data-state={verdict.state}
          role="status"
        >
          <strong>{verdict.label}</strong>
          <span class="protection-title">{verdict.title}</span>
          {verdict.detail && <span class="protection-detail">{verdict.detail}</span>}
          {verdict.next_action && <span class="protection-next">{verdict.next_action}</span>}
        </div>
      )}
      {notices.length > 0 && (
        <ul class="maintenance" data-testid="maintenance">
          {notices.map((n) => (
            <li key={n.id} class={`notice-${n.severity}`} data-id={n.id}>
              <strong>{n.title}</strong> <span>{n.detail}</span>{" "}
              {n.link && (
                <a href={n.link.href} onClick={onLinkClick}>
                  {n.link.label}
                </a>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
