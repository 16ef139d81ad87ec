import { useState } from "preact/hooks";
import type { Page } from "../page";
import { useHealth } from "../health";
import { useResource } from "../api";
import { useEvent } from "../events";
import { inputLength, inputPreview } from "../components/input-preview";

type Counts = Record<string, number>;

interface Windows {
  launch: Counts;
  hour: Counts;
  day: Counts;
  week: Counts;
  all: Counts;
  pending: number;
}

interface TopRule {
  ruleId: string;
  decision: string;
  count: number;
  lastSeen: number;
}

interface TopBlock {
  tool: string;
  ruleId: string | null;
  count: number;
  lastSeen: number;
}

interface Ranking<T> {
  window: string;
  rows: T[];
}

interface Blocked {
  tool: string;
  input: string;
  rule_id: string | null;
  decision: string;
  timestamp: number;
  repeat_count: number;
  source_file: string | null;
}

const DECISIONS = ["allow", "block", "ask", "log", "shadow", "force"];
const COLORS: Record<string, string> = {
  allow: "var(--ok)",
  block: "var(--bad)",
  ask: "var(--warn)",
  log: "var(--accent)",
  shadow: "var(--muted)",
  force: "#862e9c",
};
type WindowKey = "launch" | "hour" | "day" | "week" | "all";
const WINDOW_LABELS: [WindowKey, string][] = [
  ["launch", "Since start"],
  ["hour", "Last hour"],
  ["day", "Last day"],
  ["week", "Last week"],
  ["all", "All"],
];

// One horizontal bar per window, split by decision.
function StackedBars({ data }: { data: Windows }) {
  const rowH = 22;
  const labelW = 90;
  const width = 420;
  const max = Math.max(1, ...WINDOW_LABELS.map(([k]) => data[k].total ?? 0));
  return (
    <>
      <svg class="bars" viewBox={`0 0 ${width + labelW + 60} ${WINDOW_LABELS.length * rowH}`} role="img">
        {WINDOW_LABELS.map(([k, label], i) => {
          const counts = data[k];
          let x = labelW;
          const segs = [...DECISIONS, ...Object.keys(counts).filter((d) => d !== "total" && !DECISIONS.includes(d))];
          return (
            <g key={k} data-testid={`window-${k}`}>
              <text x={0} y={i * rowH + 15} font-size="12" fill="currentColor">
                {label}
              </text>
              {segs.map((d) => {
                const w = ((counts[d] ?? 0) / max) * width;
                const rect = w > 0 && (
                  <rect key={d} x={x} y={i * rowH + 4} width={w} height={rowH - 8} fill={COLORS[d] ?? "#999"}>
                    <title>{`${d}: ${counts[d]}`}</title>
                  </rect>
                );
                x += w;
                return rect;
              })}
              <text x={x + 6} y={i * rowH + 15} font-size="12" fill="currentColor">
                {counts.total ?? 0}
              </text>
            </g>
          );
        })}
      </svg>
      <div class="legend">
        {DECISIONS.map((d) => (
          <span key={d}>
            <i style={{ background: COLORS[d] }} />
            {d}
          </span>
        ))}
      </div>
    </>
  );
}

function Bars({ items }: { items: { label: string; count: number; color?: string }[] }) {
  if (items.length === 0) return <p class="muted">Nothing in this window.</p>;
  const rowH = 20;
  const labelW = 200;
  const width = 240;
  const max = Math.max(1, ...items.map((it) => it.count));
  return (
    <svg class="bars" viewBox={`0 0 ${labelW + width + 50} ${items.length * rowH}`} role="img">
      {items.map((it, i) => (
        <g key={i}>
          <text x={0} y={i * rowH + 14} font-size="12" fill="currentColor">
            {it.label.length > 30 ? it.label.slice(0, 29) + "…" : it.label}
          </text>
          <rect x={labelW} y={i * rowH + 3} width={(it.count / max) * width} height={rowH - 6} fill={it.color ?? "var(--accent)"} />
          <text x={labelW + (it.count / max) * width + 4} y={i * rowH + 14} font-size="12" fill="currentColor">
            {it.count}
          </text>
        </g>
      ))}
    </svg>
  );
}

function Overview() {
  const state = useHealth();
  const [window, setWindow] = useState("7d");
  const windows = useResource<Windows>("/api/state/counters-windows");
  const topRules = useResource<Ranking<TopRule>>(`/api/json/audit/top-rules?window=${window}`);
  const topBlocks = useResource<Ranking<TopBlock>>(`/api/json/audit/top-blocks?window=${window}`);
  const blocked = useResource<Blocked[]>("/api/json/blocked");
  useEvent("activity-updated", () => {
    windows.reload();
    topRules.reload();
    topBlocks.reload();
    blocked.reload();
  });

  const facts: [string, string][] =
    state.kind === "ok"
      ? [
          ["Governance mode", state.health.mode],
          ["Enabled rules", String(state.health.rules)],
          ["Pending approvals", String(state.health.pending)],
          ["Last evaluation", state.health.lastEval ? new Date(state.health.lastEval).toLocaleString() : "none yet"],
          [
            "Version",
            state.health.updateAvailable
              ? `${state.health.version} (${state.health.latestVersion} available)`
              : state.health.version,
          ],
        ]
      : [];
  return (
    <section>
      <h1>Overview</h1>
      {facts.length > 0 && (
        <dl class="facts">
          {facts.map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
        </dl>
      )}
      <div class="panels">
        <div class="panel">
          <h2>Decisions</h2>
          {windows.data ? <StackedBars data={windows.data} /> : <p class="muted">Loading…</p>}
        </div>
        <div class="panel">
          <h2>
            Top rules{" "}
            <select value={window} onChange={(e) => setWindow((e.target as HTMLSelectElement).value)} data-testid="ranking-window">
              <option value="today">today</option>
              <option value="7d">7 days</option>
              <option value="30d">30 days</option>
            </select>
          </h2>
          <div data-testid="top-rules">
            <Bars
              items={(topRules.data?.rows ?? []).map((r) => ({
                label: `${r.ruleId} (${r.decision})`,
                count: r.count,
                color: COLORS[r.decision],
              }))}
            />
          </div>
          <h2>Top blocks and asks</h2>
          <div data-testid="top-blocks">
            <Bars items={(topBlocks.data?.rows ?? []).map((r) => ({ label: `${r.tool} · ${r.ruleId ?? "no rule"}`, count: r.count }))} />
          </div>
        </div>
        <div class="panel">
          <h2>Blocked in the last 8 hours</h2>
          {(blocked.data ?? []).length === 0 ? (
            <p class="muted">No blocks.</p>
          ) : (
            <table class="grid" data-testid="blocked">
              <tbody>
                {blocked.data!.map((b, i) => (
                  <tr key={i} data-testid="blocked-row">
                    <td>{new Date(b.timestamp * 1000).toLocaleTimeString()}</td>
                    <td>{b.tool}</td>
                    <td title={b.source_file ?? undefined}>{b.rule_id ?? ""}</td>
                    <td class="input" title={inputLength(b.input)}>
                      <code>{inputPreview(b.input)}</code>
                    </td>
                    <td data-testid="repeat">{b.repeat_count > 1 ? `×${b.repeat_count}` : ""}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      </div>
    </section>
  );
}

export const page: Page = { path: "/", title: "Overview", component: Overview };
