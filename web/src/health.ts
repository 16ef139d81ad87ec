// The service's health as the header shows it: /api/health every few
// seconds, shared by every component that asks.
import { useEffect, useState } from "preact/hooks";
import { api, Unreachable } from "./api";

export const HEALTH_POLL_MS = 5000;

export interface Health {
  ok: boolean;
  healthy: boolean;
  version: string;
  mode: string;
  rules: number;
  pending: number;
  lastEval: number;
  updateAvailable: boolean;
  latestVersion: string;
  spaVersion: string; // the web bundle installed over the air; "" for the built-in one
  spaDigest: string; // changes whenever another bundle is installed
}

export type HealthState =
  | { kind: "loading" }
  | { kind: "ok"; health: Health }
  | { kind: "unreachable" }
  | { kind: "error"; message: string };

let state: HealthState = { kind: "loading" };
const listeners = new Set<(s: HealthState) => void>();
let timer: number | undefined;

function publish(s: HealthState) {
  state = s;
  for (const fn of listeners) fn(s);
}

// Asks now (and again every HEALTH_POLL_MS while anyone listens).
export async function refreshHealth() {
  window.clearTimeout(timer);
  try {
    publish({ kind: "ok", health: await api<Health>("/api/health") });
  } catch (e) {
    publish(e instanceof Unreachable ? { kind: "unreachable" } : { kind: "error", message: (e as Error).message });
  }
  if (listeners.size > 0) timer = window.setTimeout(refreshHealth, HEALTH_POLL_MS);
}

export function useHealth(): HealthState {
  const [s, setS] = useState(state);
  useEffect(() => {
    listeners.add(setS);
    if (listeners.size === 1) void refreshHealth();
    return () => {
      listeners.delete(setS);
      if (listeners.size === 0) window.clearTimeout(timer);
    };
  }, []);
  return s;
}
