// The notice that the companion desktop app has an update of itself ready:
// the service announces it with "desktop-update-ready" once the app has
// downloaded it. The notice stays until the person dismisses it.
import { useState } from "preact/hooks";
import { useEvent } from "./events";

interface DesktopUpdate {
  version: string;
  hash: string;
}

export function DesktopUpdateNotice() {
  const [update, setUpdate] = useState<DesktopUpdate | null>(null);
  useEvent("desktop-update-ready", (data) => {
    const d = data as Partial<DesktopUpdate> | null;
    if (d && typeof d.version === "string" && typeof d.hash === "string") setUpdate({ version: d.version, hash: d.hash });
  });
  if (!update) return null;
  return (
    <section class="notice spa-update" data-testid="desktop-update" role="status">
      <p>Version {update.version} of the desktop app is ready. Restart the app to install it.</p>
      <button type="button" onClick={() => setUpdate(null)}>
        Dismiss
      </button>
    </section>
  );
}
