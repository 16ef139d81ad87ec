// The offer to reload when the service has installed another web bundle
// over the air: the health record's spaDigest differs from the one this
// page was loaded with. The page keeps running the bundle it has until the
// person reloads.
import { useRef } from "preact/hooks";
import type { HealthState } from "./health";

export function SpaReloadOffer({ state }: { state: HealthState }) {
  const loadedWith = useRef<string | null>(null);
  if (state.kind !== "ok") return null;
  const { spaDigest = "", spaVersion = "" } = state.health;
  if (loadedWith.current === null) loadedWith.current = spaDigest;
  if (!spaDigest || spaDigest === loadedWith.current) return null;
  return (
    <section class="notice spa-update" data-testid="spa-update" role="status">
      <p>
        A new version of the dashboard{spaVersion ? ` (${spaVersion})` : ""} is installed. Reload to use
        it.
      </p>
      <button type="button" onClick={() => location.reload()}>
        Reload
      </button>
    </section>
  );
}
