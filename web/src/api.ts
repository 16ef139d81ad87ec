// The one way pages talk to the orv service: same-origin JSON requests
// carrying the dashboard token (the page's "orv-csrf" meta element, put
// there by the service) as X-Brindlecot-Token, which the service requires
// of every request that changes something.
import { useCallback, useEffect, useState } from "preact/hooks";

export const TOKEN_HEADER = "X-Brindlecot-Token";

// The token of this page; "" when the service runs without authentication.
export function csrfToken(): string {
  return document.querySelector('meta[name="orv-csrf"]')?.getAttribute("content") ?? "";
}

// The service answered with an error status; message is its {"error": …}.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly body: unknown,
  ) {
    super(message);
  }
}

// The service did not answer at all (stopped, restarting, network gone).
export class Unreachable extends Error {}

export interface RequestOptions {
  method?: string;
  body?: unknown; // sent as JSON
  signal?: AbortSignal;
}

export async function api<T>(path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  const token = csrfToken();
  if (token) headers[TOKEN_HEADER] = token;
  let body: string | undefined;
  if (opts.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(opts.body);
  }
  let res: Response;
  try {
    res = await fetch(path, { method: opts.method ?? "GET", headers, body, signal: opts.signal, credentials: "same-origin" });
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    throw new Unreachable(`orv service unreachable (${path})`);
  }
  const text = await res.text();
  let data: unknown = text;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    // a plain-text answer stays text
  }
  if (!res.ok) {
    const message =
      data && typeof data === "object" && typeof (data as { error?: unknown }).error === "string"
        ? (data as { error: string }).error
        : String(text).trim() || `${res.status} ${res.statusText}`;
    throw new ApiError(res.status, message, data);
  }
  return data as T;
}

export interface Resource<T> {
  data?: T;
  error?: Error;
  loading: boolean;
  reload: () => void;
}

// GETs path when the component mounts (and on reload()).
export function useResource<T>(path: string): Resource<T> {
  const [state, setState] = useState<{ data?: T; error?: Error; loading: boolean }>({ loading: true });
  const [round, setRound] = useState(0);
  useEffect(() => {
    const ctl = new AbortController();
    setState((s) => ({ ...s, loading: true }));
    api<T>(path, { signal: ctl.signal }).then(
      (data) => setState({ data, loading: false }),
      (error: Error) => {
        if (!ctl.signal.aborted) setState({ error, loading: false });
      },
    );
    return () => ctl.abort();
  }, [path, round]);
  const reload = useCallback(() => setRound((n) => n + 1), []);
  return { ...state, reload };
}
