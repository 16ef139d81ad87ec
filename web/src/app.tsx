// The shell around every page: the status header, the navigation and the
// page of the current path, or a view of its own while the service does
// not answer.
import { pageFor, pages } from "./pages";
import { refreshHealth, useHealth, type HealthState } from "./health";
import { onLinkClick, usePath } from "./router";
import { SpaReloadOffer } from "./spaupdate";
import { ProtectionBanner } from "./protection";
import { DesktopUpdateNotice } from "./desktopupdate";
import { TodayCounters } from "./today";

function StatusHeader({ state }: { state: HealthState }) {
  let label = "Connecting…";
  let detail = "";
  if (state.kind === "ok") {
    const h = state.health;
    label = h.healthy ? "Healthy" : "Degraded";
    detail = `mode ${h.mode} · ${h.rules} rules · ${h.pending} pending · v${h.version}`;
  } else if (state.kind === "unreachable") {
    label = "Unreachable";
  } else if (state.kind === "error") {
    label = "Error";
    detail = state.message;
  }
  const kind = state.kind === "ok" ? (state.health.healthy ? "ok" : "degraded") : state.kind;
  return (
    <header class="topbar">
      <span class="brand">orv</span>
      <span class={`status status-${kind}`} data-testid="status" data-status={kind}>
        <span class="dot" />
        {label}
      </span>
      {detail && (
        <span class="status-detail" data-testid="status-detail">
          {detail}
        </span>
      )}
      {state.kind === "ok" && <TodayCounters />}
      {state.kind === "ok" && state.health.updateAvailable && (
        <span class="update">update {state.health.latestVersion} available</span>
      )}
    </header>
  );
}

function Unreachable() {
  return (
    <section class="notice" data-testid="unreachable">
      <h1>The orv service is not answering</h1>
      <p>
        The dashboard lost contact with <code>orv serve</code>. Start it again on this machine (
        <code>orv serve</code>); this page retries every few seconds.
      </p>
      <button type="button" onClick={() => void refreshHealth()}>
        Retry now
      </button>
    </section>
  );
}

export function App() {
  const path = usePath();
  const health = useHealth();
  const page = pageFor(path);
  const Body = page?.component;
  return (
    <div class="shell">
      <StatusHeader state={health} />
      <nav class="sidebar">
        {pages
          .filter((p) => p.nav !== false)
          .map((p) => (
            <a href={p.path} onClick={onLinkClick} class={p === page ? "active" : ""} key={p.path}>
              {p.title}
            </a>
          ))}
      </nav>
      <main class="content">
        <SpaReloadOffer state={health} />
        {health.kind !== "unreachable" && <ProtectionBanner />}
        <DesktopUpdateNotice />
        {health.kind === "unreachable" ? (
          <Unreachable />
        ) : Body ? (
          <Body path={path} />
        ) : (
          <section class="notice">
            <h1>Not found</h1>
            <p>No page of the dashboard lives at {path}.</p>
          </section>
        )}
      </main>
    </div>
  );
}
