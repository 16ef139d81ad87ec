// The rules editor: every rule file of the rules folder with its rules,
// each switched on or off, given another decision or deleted; several at
// once through the selection; and the store brought into step with the
// files. Every change goes through the service, which edits the file first
// and then the store row, so the page only ever shows what the service
// answers. It reloads when any editor announces "rules-changed".
import { useState } from "preact/hooks";
import type { Page } from "../page";
import { api, useResource } from "../api";
import { useEvent } from "../events";
import { CategoryFilter, RuleDetail } from "../components/rule-detail";

export interface RuleObject {
  id: string;
  decision: string;
  target: string;
  message: string;
  enabled: boolean;
  category: string;
  source_file: string | null;
}

interface RuleSet {
  file: string;
  rules: RuleObject[];
}

interface Stats {
  stats: Record<string, { hits: number; lastSeen: number }>;
}

const DECISIONS = ["allow", "block", "ask", "log", "shadow", "force"];

// One rule's place: its id and the file (relative to the rules folder).
interface Target {
  ruleId: string;
  file: string;
}

const key = (t: Target) => `${t.file}\u0000${t.ruleId}`;

function RuleRow(props: {
  file: string;
  rule: RuleObject;
  hits: number;
  selected: boolean;
  onSelect: (on: boolean) => void;
  onOpen: () => void;
  act: (path: string, body: unknown) => Promise<void>;
}) {
  const { file, rule, hits, selected, onSelect, act } = props;
  const [confirming, setConfirming] = useState(false);
  const target = { ruleId: rule.id, file };
  return (
    <tr data-testid="rule" data-rule-id={rule.id}>
      <td>
        <input
          type="checkbox"
          aria-label={`select ${rule.id}`}
          checked={selected}
          onChange={(e) => onSelect((e.currentTarget as HTMLInputElement).checked)}
        />
      </td>
      <td>
        <button type="button" class="link" aria-label={`details of ${rule.id}`} onClick={props.onOpen}>
          <code>{rule.id}</code>
        </button>
      </td>
      <td>
        <select
          aria-label={`decision of ${rule.id}`}
          value={rule.decision}
          onChange={(e) =>
            void act("/api/rules/update-decision", { ...target, decision: (e.currentTarget as HTMLSelectElement).value })
          }
        >
          {(DECISIONS.includes(rule.decision) ? DECISIONS : [rule.decision, ...DECISIONS]).map((d) => (
            <option key={d} value={d}>
              {d}
            </option>
          ))}
        </select>
      </td>
      <td>{rule.target}</td>
      <td>{rule.message}</td>
      <td>{rule.category}</td>
      <td data-testid="hits">{hits}</td>
      <td>
        <label class="switch">
          <input
            type="checkbox"
            aria-label={`enable ${rule.id}`}
            checked={rule.enabled}
            onChange={(e) =>
              void act("/api/rules/set-enabled", { ...target, enabled: (e.currentTarget as HTMLInputElement).checked })
            }
          />
          {rule.enabled ? "on" : "off"}
        </label>
      </td>
      <td>
        {confirming ? (
          <>
            <button type="button" class="danger" onClick={() => void act("/api/rules/delete", target)}>
              Confirm delete
            </button>{" "}
            <button type="button" onClick={() => setConfirming(false)}>
              Keep
            </button>
          </>
        ) : (
          <button type="button" aria-label={`delete ${rule.id}`} onClick={() => setConfirming(true)}>
            Delete
          </button>
        )}
      </td>
    </tr>
  );
}

function FolderAndEnforcement({ act }: { act: (path: string, body: unknown) => Promise<void> }) {
  const dir = useResource<{ dir: string; is_custom: boolean }>("/api/json/rules-dir");
  const enforcement = useResource<{ enforced: boolean }>("/api/json/rule-write-enforcement");
  const [path, setPath] = useState<string | null>(null);
  return (
    <div class="rules-settings">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (path !== null) void act("/api/json/rules-dir", { path }).then(dir.reload);
        }}
      >
        <label>
          Rules folder{" "}
          <input
            type="text"
            size={48}
            aria-label="rules folder"
            value={path ?? dir.data?.dir ?? ""}
            onInput={(e) => setPath((e.currentTarget as HTMLInputElement).value)}
          />
        </label>{" "}
        <button type="submit">Use folder</button>{" "}
        {dir.data?.is_custom && (
          <button type="button" onClick={() => void act("/api/json/rules-dir", { reset: true }).then(() => (setPath(null), dir.reload()))}>
            Default folder
          </button>
        )}
      </form>
      <label class="switch">
        <input
          type="checkbox"
          aria-label="rule-write enforcement"
          checked={enforcement.data?.enforced ?? false}
          disabled={!enforcement.data}
          onChange={(e) =>
            void act("/api/json/rule-write-enforcement", {
              enforced: (e.currentTarget as HTMLInputElement).checked,
            }).then(enforcement.reload)
          }
        />
        Agents may not write rule files
      </label>
    </div>
  );
}

function Rules() {
  const listing = useResource<{ rulesets: RuleSet[] }>("/api/json/rules");
  const stats = useResource<Stats>("/api/json/rules-stats?window=30d");
  const [selected, setSelected] = useState<Map<string, Target>>(new Map());
  const [message, setMessage] = useState<{ error: boolean; text: string } | null>(null);
  const [category, setCategory] = useState("");
  const [detail, setDetail] = useState<string | null>(null);

  const reload = () => {
    listing.reload();
    stats.reload();
  };
  useEvent("rules-changed", reload);

  // Sends one change and shows what the service said; the listing is read
  // again either way, so the page never shows a change that did not happen.
  const act = async (path: string, body: unknown) => {
    try {
      await api(path, { method: "POST", body });
      setMessage(null);
    } catch (e) {
      setMessage({ error: true, text: (e as Error).message });
    }
    reload();
  };
  const targets = [...selected.values()];
  const bulk = async (path: string, body: Record<string, unknown>) => {
    await act(path, { ...body, targets });
    setSelected(new Map());
  };

  return (
    <section class="rules">
      <h1>Rules</h1>
      <div class="toolbar">
        <button type="button" onClick={() => void act("/api/rules/enable-all", {})}>
          Enable all
        </button>
        <button type="button" onClick={() => void act("/api/rules/disable-all", {})}>
          Disable all
        </button>
        <button type="button" onClick={() => void act("/api/rules/sync-to-db", {})}>
          Sync to store
        </button>
        <button type="button" onClick={() => void act("/api/rules/reset-db", {})}>
          Reset store
        </button>
      </div>
      <FolderAndEnforcement act={act} />
      <div class="toolbar">
        <CategoryFilter value={category} onChange={setCategory} />
      </div>
      {detail && <RuleDetail key={detail} ruleId={detail} onClose={() => setDetail(null)} />}
      {targets.length > 0 && (
        <div class="toolbar" data-testid="selection">
          <span>{targets.length} selected</span>
          <button type="button" onClick={() => void bulk("/api/rules/bulk-set-enabled", { enabled: true })}>
            Enable
          </button>
          <button type="button" onClick={() => void bulk("/api/rules/bulk-set-enabled", { enabled: false })}>
            Disable
          </button>
          <select
            aria-label="decision of the selection"
            value=""
            onChange={(e) => {
              const decision = (e.currentTarget as HTMLSelectElement).value;
              if (decision) void bulk("/api/rules/bulk-update-decision", { decision });
            }}
          >
            <option value="">Set decision…</option>
            {DECISIONS.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
          <button type="button" class="danger" onClick={() => void bulk("/api/rules/bulk-delete", {})}>
            Delete selected
          </button>
        </div>
      )}
      {message && (
        <p class={message.error ? "error" : ""} data-testid="rules-message" role="status">
          {message.text}
        </p>
      )}
      {listing.error && <p class="error">The rules could not be loaded: {listing.error.message}</p>}
      {listing.data && listing.data.rulesets.length === 0 && <p>The rules folder holds no rule files.</p>}
      {listing.data?.rulesets.map((set) => ({ ...set, rules: set.rules.filter((r) => !category || r.category === category) }))
        .filter((set) => !category || set.rules.length > 0)
        .map((set) => (
        <article key={set.file} data-testid="ruleset" data-file={set.file}>
          <h2>
            <code>{set.file}</code>
          </h2>
          <table class="rule-table">
            <thead>
              <tr>
                <th />
                <th>Id</th>
                <th>Decision</th>
                <th>Target</th>
                <th>Message</th>
                <th>Category</th>
                <th>Hits (30 d)</th>
                <th>On</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {set.rules.map((rule) => {
                const t = { ruleId: rule.id, file: set.file };
                return (
                  <RuleRow
                    key={rule.id}
                    file={set.file}
                    rule={rule}
                    hits={stats.data?.stats[rule.id]?.hits ?? 0}
                    selected={selected.has(key(t))}
                    onSelect={(on) => {
                      const next = new Map(selected);
                      if (on) next.set(key(t), t);
                      else next.delete(key(t));
                      setSelected(next);
                    }}
                    onOpen={() => setDetail(rule.id)}
                    act={act}
                  />
                );
              })}
            </tbody>
          </table>
        </article>
      ))}
    </section>
  );
}

export const page: Page = { path: "/rules", title: "Rules", component: Rules };
