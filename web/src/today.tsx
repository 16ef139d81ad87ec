// Today's counters in the header: calls evaluated since local midnight,
// how many were blocked and asked, and every audit row. Refreshed when the
// service announces new activity, and once a minute for the day's turn.
import { useEffect } from "preact/hooks";
import { useResource } from "./api";
import { useEvent } from "./events";

const REFRESH_MS = 60_000;

interface Counters {
  evals_today: number;
  blocked_today: number;
  asked_today: number;
  total_evals: number;
}

export function TodayCounters() {
  const counters = useResource<Counters>("/api/json/counters");
  useEvent("activity-updated", () => counters.reload());
  useEvent("counters-updated", () => counters.reload());
  useEffect(() => {
    const t = window.setInterval(() => counters.reload(), REFRESH_MS);
    return () => window.clearInterval(t);
  }, [counters.reload]);
  const c = counters.data;
  if (!c) return null;
  return (
    <span class="status-detail" data-testid="today-counters" title={`${c.total_evals} audit rows in all`}>
      today {c.evals_today} evaluated · {c.blocked_today} blocked · {c.asked_today} asked
    </span>
  );
}
