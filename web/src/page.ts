import type { ComponentType } from "preact";

// One page of the dashboard: a file src/pages/<name>.tsx that exports
// `page`, and its name in the list of src/pages.ts.
export interface Page {
  path: string; // "/approvals"; the page also answers the paths below it
  title: string; // the navigation label and the page heading
  nav?: boolean; // false: reachable by its path only
  component: ComponentType<{ path: string }>;
}
