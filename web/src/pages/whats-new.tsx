import type { ComponentChildren } from "preact";
import type { Page } from "../page";
import { useResource } from "../api";

interface Section {
  title: string;
  body: string;
}

interface Entry {
  version: string;
  date: string;
  body: string;
  sections: Section[] | null;
}

// `code` spans of a line; everything else stays text.
function inline(text: string): ComponentChildren[] {
  return text.split("`").map((part, i) => (i % 2 === 1 ? <code key={i}>{part}</code> : part));
}

// A Markdown-like body: "- " lines (with their indented continuations)
// become a list, other runs of lines paragraphs.
function Text({ text }: { text: string }) {
  const blocks: ({ kind: "p"; lines: string[] } | { kind: "ul"; items: string[] })[] = [];
  for (const line of text.split("\n")) {
    const last = blocks[blocks.length - 1];
    if (line.trim() === "") {
      blocks.push({ kind: "p", lines: [] });
    } else if (/^\s*[-*] /.test(line)) {
      const item = line.replace(/^\s*[-*] /, "");
      if (last?.kind === "ul") last.items.push(item);
      else blocks.push({ kind: "ul", items: [item] });
    } else if (last?.kind === "ul" && /^\s+/.test(line)) {
      last.items[last.items.length - 1] += " " + line.trim();
    } else if (last?.kind === "p") {
      last.lines.push(line.trim());
    } else {
      blocks.push({ kind: "p", lines: [line.trim()] });
    }
  }
  return (
    <>
      {blocks.map((b, i) =>
        b.kind === "ul" ? (
          <ul key={i}>
            {b.items.map((it, j) => (
              <li key={j}>{inline(it)}</li>
            ))}
          </ul>
        ) : b.lines.length > 0 ? (
          <p key={i}>{inline(b.lines.join(" "))}</p>
        ) : null,
      )}
    </>
  );
}

// The release notes built into the program, newest first.
function WhatsNew() {
  const notes = useResource<{ entries: Entry[] }>("/api/json/changelog?limit=0");
  return (
    <section class="whats-new">
      <h1>What's new</h1>
      {notes.error && (
        <p class="error" data-testid="whats-new-error">
          The release notes could not be loaded: {notes.error.message}
        </p>
      )}
      {notes.data?.entries.map((e) => (
        <article key={e.version} data-testid="release">
          <h2>
            {e.version} <span class="date">{e.date}</span>
          </h2>
          {e.body && <Text text={e.body} />}
          {e.sections?.map((s, i) => (
            <div key={i}>
              <h3>{s.title}</h3>
              {s.body && <Text text={s.body} />}
            </div>
          ))}
        </article>
      ))}
    </section>
  );
}

export const page: Page = { path: "/whats-new", title: "What's new", component: WhatsNew };
