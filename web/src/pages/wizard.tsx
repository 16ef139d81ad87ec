import type { Page } from "../page";

// The service sends every page here until the current terms of use are
// accepted, which happens on the command line.
function Wizard() {
  return (
    <section class="notice" data-testid="terms">
      <h1>Accept the terms of use</h1>
      <p>
        The dashboard opens once the current terms of use are accepted. On the machine running orv, run{" "}
        <code>orv init --accept-terms</code>, then reload this page.
      </p>
      <button type="button" onClick={() => location.assign("/")}>
        Reload
      </button>
    </section>
  );
}

export const page: Page = { path: "/wizard", title: "Setup", nav: false, component: Wizard };
