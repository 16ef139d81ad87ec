// Live updates from the service's event stream (/api/events). One stream
// is shared by every subscriber, opened with the first and closed with the
// last.
//
// The stream is read with fetch, not EventSource: many of the service's
// events carry no payload (an id line, an event line, a blank line), and
// EventSource drops every event without a "data:" line, so
// "pending-changed" and its kin would never arrive. The request carries
// the page's token header like every other call (the token cookie the
// service set when the page loaded works as well).
import { useEffect, useRef } from "preact/hooks";
import { csrfToken, TOKEN_HEADER } from "./api";

export type EventListenerFn = (data: unknown) => void;

const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 5000;

const listeners = new Map<string, Set<EventListenerFn>>();
const openListeners = new Set<() => void>();
let controller: AbortController | null = null;

function dispatch(name: string, raw: string | null) {
  let data: unknown = null;
  if (raw) {
    try {
      data = JSON.parse(raw);
    } catch {
      data = raw;
    }
  }
  for (const fn of [...(listeners.get(name) ?? [])]) fn(data);
}

// Splits the stream into frames: "event:" names one, "data:" lines (joined
// by line feeds) are its payload, a blank line ends it; comment lines (":")
// and the id are not needed here.
class FrameParser {
  private rest = "";
  private name = "";
  private data: string[] | null = null;

  push(chunk: string) {
    this.rest += chunk;
    for (;;) {
      const m = /\r\n|\r|\n/.exec(this.rest);
      // A lone \r at the end may be the first half of \r\n: wait for more.
      if (!m || (m[0] === "\r" && m.index === this.rest.length - 1)) return;
      const line = this.rest.slice(0, m.index);
      this.rest = this.rest.slice(m.index + m[0].length);
      this.line(line);
    }
  }

  private line(line: string) {
    if (line === "") {
      if (this.name !== "" || this.data !== null) dispatch(this.name || "message", this.data?.join("\n") ?? null);
      this.name = "";
      this.data = null;
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") this.name = value;
    else if (field === "data") (this.data ??= []).push(value);
  }
}

async function run(ctl: AbortController) {
  let retry = RETRY_FIRST_MS;
  while (!ctl.signal.aborted) {
    try {
      const headers: Record<string, string> = { Accept: "text/event-stream" };
      const token = csrfToken();
      if (token) headers[TOKEN_HEADER] = token;
      const res = await fetch("/api/events", { headers, signal: ctl.signal, credentials: "same-origin", cache: "no-store" });
      if (res.ok && res.body) {
        retry = RETRY_FIRST_MS;
        for (const fn of [...openListeners]) fn();
        const parser = new FrameParser();
        const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          parser.push(value);
        }
      } else {
        await res.body?.cancel();
      }
    } catch {
      // The service went away or the stream was closed: try again below.
    }
    if (ctl.signal.aborted) return;
    await new Promise((r) => setTimeout(r, retry));
    retry = Math.min(retry * 2, RETRY_MAX_MS);
  }
}

function listening(): boolean {
  return listeners.size > 0 || openListeners.size > 0;
}

function ensureOpen() {
  if (controller) return;
  controller = new AbortController();
  void run(controller);
}

function closeIfIdle() {
  if (!listening() && controller) {
    controller.abort();
    controller = null;
  }
}

// Calls fn with each event of that name (its JSON payload, or null for an
// event that carries none); the returned function unsubscribes.
export function subscribe(name: string, fn: EventListenerFn): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  ensureOpen();
  return () => {
    set!.delete(fn);
    if (set!.size === 0) listeners.delete(name);
    closeIfIdle();
  };
}

// Calls fn each time the stream (re)connects. Events sent while it was
// down are lost, so a page that keeps a list current re-reads it then.
export function onStreamOpen(fn: () => void): () => void {
  openListeners.add(fn);
  ensureOpen();
  return () => {
    openListeners.delete(fn);
    closeIfIdle();
  };
}

// subscribe() for the life of a component; fn may change between renders.
export function useEvent(name: string, fn: EventListenerFn) {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => subscribe(name, (d) => latest.current(d)), [name]);
}

// onStreamOpen() for the life of a component.
export function useStreamOpen(fn: () => void) {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => onStreamOpen(() => latest.current()), []);
}
