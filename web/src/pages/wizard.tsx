import { useState } from "preact/hooks";
import type { Page } from "../page";
import { api, useResource } from "../api";

// The service sends every page here until the current terms of use are
// accepted: here (with the profile chosen) or on the command line.
interface WizardState {
  profile: string | null;
  authCompleted: boolean | null;
  setupCompleted: boolean;
  termsAccepted: boolean;
  termsVersion: string;
  termsAcceptedAt: string;
  dataHome: string;
  currentTermsVersion: string;
}

const PROFILES: [string, string, string][] = [
  ["guarded", "Guarded", "Risky tool calls are blocked or held for your approval."],
  ["observe", "Observe", "Every tool call is checked and logged; nothing is blocked."],
];

function Wizard() {
  const res = useResource<WizardState>("/api/json/wizard-state");
  const [profile, setProfile] = useState<string | null>(null);
  const [agreed, setAgreed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const s = res.data;
  const chosen = profile ?? s?.profile ?? "guarded";
  const current = !!s && s.termsAccepted && s.termsVersion === s.currentTermsVersion;

  const accept = async () => {
    if (!s) return;
    setBusy(true);
    setError("");
    try {
      await api<WizardState>("/api/json/wizard-state", {
        method: "POST",
        body: { profile: chosen, termsAccepted: true, termsVersion: s.currentTermsVersion, setupCompleted: true },
      });
      location.assign("/");
    } catch (e) {
      setError((e as Error).message);
      setBusy(false);
    }
  };

  return (
    <section class="notice wizard" data-testid="terms">
      <h1>Welcome to orv</h1>
      {res.error && <p class="error">{res.error.message}</p>}
      {s && current ? (
        <p>
          You accepted the terms of use (version {s.termsVersion}
          {s.termsAcceptedAt && `, on ${s.termsAcceptedAt}`}).
        </p>
      ) : (
        <>
          <fieldset class="profiles">
            <legend>How should orv start?</legend>
            {PROFILES.map(([id, label, help]) => (
              <label key={id}>
                <input type="radio" name="profile" value={id} checked={chosen === id} onChange={() => setProfile(id)} />{" "}
                <strong>{label}</strong> <span class="muted">{help}</span>
              </label>
            ))}
          </fieldset>
          <label class="terms">
            <input type="checkbox" checked={agreed} onChange={(e) => setAgreed((e.target as HTMLInputElement).checked)} />{" "}
            I accept the orv terms of use{s ? ` (version ${s.currentTermsVersion})` : ""}.
          </label>
          <p>
            <button type="button" onClick={() => void accept()} disabled={!s || !agreed || busy}>
              Accept and open the dashboard
            </button>
          </p>
          {error && <p class="error">{error}</p>}
        </>
      )}
      <p class="muted">
        You can also accept them on the machine running orv: run <code>orv init --accept-terms</code>, then reload
        this page.
      </p>
      <button type="button" onClick={() => location.assign("/")}>
        Reload
      </button>
    </section>
  );
}

export const page: Page = { path: "/wizard", title: "Welcome", nav: false, component: Wizard };
