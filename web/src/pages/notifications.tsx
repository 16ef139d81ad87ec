// Where waiting approvals are announced: the platforms, the Slack bot and
// app tokens, channel and approvers, and the Discord webhook. Tokens and
// the webhook URL are write-only: the service only says whether one is set,
// and a blank field keeps the one it has. Save and Test show the service's
// own answer.
import { useEffect, useState } from "preact/hooks";
import type { Page } from "../page";
import { api, ApiError, useResource } from "../api";

interface EnvFlags {
  platforms: boolean;
  slackBotToken: boolean;
  slackAppToken: boolean;
  slackChannel: boolean;
  slackInteractive: boolean;
  slackApprovers: boolean;
  discordWebhookUrl: boolean;
}

export interface NotificationSettings {
  platforms: string[] | null;
  slack: {
    configured: boolean;
    hasBotToken: boolean;
    hasAppToken: boolean;
    channel: string;
    interactive: boolean;
    approvers: string[] | null;
  };
  discord: { configured: boolean; hasWebhook: boolean };
  listener: { connected: boolean; interactive: boolean };
  env: EnvFlags;
  ok?: boolean;
}

interface TestAnswer {
  ok: boolean;
  error?: string;
  stage?: string;
  team?: string | null;
  user?: string | null;
  channel?: string;
  posted?: boolean;
}

type Outcome = { kind: "ok" | "bad"; text: string } | null;

function EnvNote({ on }: { on: boolean }) {
  return on ? <span class="muted"> (set by the environment, which wins over this form)</span> : null;
}

function SecretState({ set, id }: { set: boolean; id: string }) {
  return (
    <span class="muted" data-testid={id} data-set={set ? "yes" : "no"}>
      {set ? "set" : "not set"}
    </span>
  );
}

function testText(a: TestAnswer): Outcome {
  if (a.ok) {
    const who = [a.user, a.team].filter(Boolean).join(" @ ");
    return { kind: "ok", text: `Test message posted to ${a.channel ?? ""}${who ? ` as ${who}` : ""}.` };
  }
  const stage = a.stage ? ` (${a.stage === "auth" ? "token check" : "posting"} failed)` : "";
  return { kind: "bad", text: `${a.error ?? "Slack test failed"}${stage}` };
}

function Notifications() {
  const res = useResource<NotificationSettings>("/api/json/notifications/config");
  const [view, setView] = useState<NotificationSettings | undefined>(undefined);
  const [slackOn, setSlackOn] = useState(false);
  const [discordOn, setDiscordOn] = useState(false);
  const [botToken, setBotToken] = useState("");
  const [appToken, setAppToken] = useState("");
  const [channel, setChannel] = useState("");
  const [approvers, setApprovers] = useState("");
  const [webhook, setWebhook] = useState("");
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<Outcome>(null);
  const [tested, setTested] = useState<Outcome>(null);

  const adopt = (v: NotificationSettings) => {
    setView(v);
    setSlackOn((v.platforms ?? []).includes("slack"));
    setDiscordOn((v.platforms ?? []).includes("discord"));
    setChannel(v.slack.channel);
    setApprovers((v.slack.approvers ?? []).join(", "));
    setBotToken("");
    setAppToken("");
    setWebhook("");
  };
  useEffect(() => {
    if (res.data) adopt(res.data);
  }, [res.data]);

  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setSaved(null);
    try {
      const platforms = [...(slackOn ? ["slack"] : []), ...(discordOn ? ["discord"] : [])];
      const answer = await api<NotificationSettings>("/api/json/notifications/config", {
        method: "POST",
        body: {
          platforms,
          slack: {
            botToken,
            appToken,
            channel,
            approvers: approvers.split(/[\s,]+/).filter(Boolean),
          },
          discord: { webhookUrl: webhook },
        },
      });
      adopt(answer);
      setSaved({ kind: "ok", text: "Saved." });
    } catch (err) {
      setSaved({ kind: "bad", text: err instanceof ApiError ? err.message : (err as Error).message });
    } finally {
      setBusy(false);
    }
  };

  const test = async () => {
    setBusy(true);
    setTested(null);
    try {
      setTested(testText(await api<TestAnswer>("/api/json/notifications/test", { method: "POST", body: { botToken, channel } })));
    } catch (err) {
      const body = err instanceof ApiError ? (err.body as TestAnswer | null) : null;
      setTested(body && typeof body === "object" ? testText(body) : { kind: "bad", text: (err as Error).message });
    } finally {
      setBusy(false);
    }
  };

  if (res.error && !view) {
    return (
      <section class="notifications">
        <h1>Notifications</h1>
        <p class="error" data-testid="notifications-error">
          The notification settings could not be loaded: {res.error.message}
        </p>
      </section>
    );
  }
  if (!view) return <section class="notifications"><h1>Notifications</h1></section>;
  const env = view.env;
  return (
    <section class="notifications">
      <h1>Notifications</h1>
      <p class="muted">
        Tool calls that wait for a decision can be announced in Slack; the message changes once the call is decided.
        Decisions are always taken in this dashboard.
      </p>
      <dl class="facts">
        <div>
          <dt>Slack</dt>
          <dd data-testid="slack-status" data-configured={view.slack.configured ? "yes" : "no"}>
            {view.slack.configured ? "configured" : "not configured"}
            {view.slack.configured && !(view.platforms ?? []).includes("slack") && " (not announcing)"}
          </dd>
        </div>
        <div>
          <dt>Discord</dt>
          <dd data-testid="discord-status">{view.discord.configured ? "webhook set" : "not configured"}</dd>
        </div>
      </dl>
      <form class="settings-form" onSubmit={(e) => void save(e)}>
        <fieldset>
          <legend>Announce in</legend>
          <label class="switch">
            <input type="checkbox" checked={slackOn} onChange={(e) => setSlackOn(e.currentTarget.checked)} /> Slack
          </label>{" "}
          <label class="switch">
            <input type="checkbox" checked={discordOn} onChange={(e) => setDiscordOn(e.currentTarget.checked)} /> Discord
          </label>
          <EnvNote on={env.platforms} />
        </fieldset>
        <fieldset>
          <legend>Slack</legend>
          <label>
            Bot token <SecretState set={view.slack.hasBotToken} id="bot-token-state" />
            <EnvNote on={env.slackBotToken} />
            <input
              type="password"
              autocomplete="off"
              placeholder={view.slack.hasBotToken ? "leave blank to keep the current token" : "xoxb-…"}
              value={botToken}
              onInput={(e) => setBotToken(e.currentTarget.value)}
            />
          </label>
          <label>
            App token <SecretState set={view.slack.hasAppToken} id="app-token-state" />
            <EnvNote on={env.slackAppToken} />
            <input
              type="password"
              autocomplete="off"
              placeholder={view.slack.hasAppToken ? "leave blank to keep the current token" : "xapp-…"}
              value={appToken}
              onInput={(e) => setAppToken(e.currentTarget.value)}
            />
          </label>
          <label>
            Channel <EnvNote on={env.slackChannel} />
            <input type="text" placeholder="C0123456789" value={channel} onInput={(e) => setChannel(e.currentTarget.value)} />
          </label>
          <label>
            Approvers <EnvNote on={env.slackApprovers} />
            <input
              type="text"
              placeholder="U0123, U0456"
              value={approvers}
              onInput={(e) => setApprovers(e.currentTarget.value)}
            />
          </label>
        </fieldset>
        <fieldset>
          <legend>Discord</legend>
          <label>
            Webhook URL <SecretState set={view.discord.hasWebhook} id="webhook-state" />
            <EnvNote on={env.discordWebhookUrl} />
            <input
              type="password"
              autocomplete="off"
              placeholder={view.discord.hasWebhook ? "leave blank to keep the current URL" : "https://discord.com/api/webhooks/…"}
              value={webhook}
              onInput={(e) => setWebhook(e.currentTarget.value)}
            />
          </label>
        </fieldset>
        <div class="actions">
          <button type="submit" disabled={busy}>
            Save
          </button>
          <button type="button" disabled={busy} onClick={() => void test()}>
            Test Slack
          </button>
        </div>
      </form>
      {saved && (
        <p class={saved.kind === "ok" ? "saved" : "error"} data-testid="save-result" role="status">
          {saved.text}
        </p>
      )}
      {tested && (
        <p class={tested.kind === "ok" ? "saved" : "error"} data-testid="test-result" role="status">
          {tested.text}
        </p>
      )}
    </section>
  );
}

export const page: Page = { path: "/notifications", title: "Notifications", component: Notifications };
