// Live updates from the service's event stream (/api/events). One
// EventSource is shared by every subscriber, opened with the first and
// closed with the last. EventSource cannot send headers: the stream is
// authenticated by the token cookie the service set when the page loaded.
import { useEffect, useRef } from "preact/hooks";

export type EventListenerFn = (data: unknown) => void;

const listeners = new Map<string, Set<EventListenerFn>>();
const attached = new Set<string>();
let source: EventSource | null = null;

function dispatch(name: string, ev: MessageEvent) {
  let data: unknown = null;
  if (ev.data) {
    try {
      data = JSON.parse(ev.data);
    } catch {
      data = ev.data;
    }
  }
  for (const fn of listeners.get(name) ?? []) fn(data);
}

function attach(name: string) {
  if (!source || attached.has(name)) return;
  attached.add(name);
  source.addEventListener(name, (ev) => dispatch(name, ev as MessageEvent));
}

// Calls fn with each event of that name (its JSON payload, or null for an
// event that carries none); the returned function unsubscribes.
export function subscribe(name: string, fn: EventListenerFn): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  if (!source) {
    source = new EventSource("/api/events");
    attached.clear();
    for (const n of listeners.keys()) attach(n);
  } else {
    attach(name);
  }
  return () => {
    set!.delete(fn);
    if (set!.size === 0) listeners.delete(name);
    if (listeners.size === 0 && source) {
      source.close();
      source = null;
    }
  };
}

// subscribe() for the life of a component; fn may change between renders.
export function useEvent(name: string, fn: EventListenerFn) {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => subscribe(name, (d) => latest.current(d)), [name]);
}
