// The dashboard's pages in navigation order: to add one, write
// src/pages/<name>.tsx exporting `page` and add its name here.
import type { Page } from "./page";

const order = [
  "overview",
  "approvals",
  "rules",
  "rules-by-project",
  "rule-triggers",
  "allowlist",
  "activity",
  "protection",
  "spend",
  "sessions",
  "limits",
  "setup",
  "guard",
  "audit-settings",
  "notifications",
  "health",
  "whats-new",
  "wizard",
];

const modules = import.meta.glob<{ page: Page }>("./pages/*.tsx", { eager: true });

function load(): Page[] {
  const byName = new Map(
    Object.entries(modules).map(([file, mod]) => [file.replace(/^\.\/pages\/|\.tsx$/g, ""), mod.page]),
  );
  for (const name of byName.keys()) {
    if (!order.includes(name)) throw new Error(`page ${name} is missing from the list in src/pages.ts`);
  }
  return order.map((name) => {
    const p = byName.get(name);
    if (!p) throw new Error(`src/pages/${name}.tsx is listed but does not export a page`);
    return p;
  });
}

export const pages: Page[] = load();

// The page for a location: its own path or one below it, the longest match.
export function pageFor(path: string): Page | undefined {
  let best: Page | undefined;
  for (const p of pages) {
    const hit = p.path === "/" ? path === "/" : path === p.path || path.startsWith(p.path + "/");
    if (hit && (!best || p.path.length > best.path.length)) best = p;
  }
  return best;
}
