// Runs one browser test file (tests/web/<name>.test.mjs) against a real
// `orv serve`: a temporary home with the terms accepted, a free loopback
// port, Debian's Chromium driven headless by playwright-core. Each case of
// the file gets a fresh page opened at /?token=<token>, and fails on any
// console error, uncaught page error or Content-Security-Policy violation
// it does not declare.
//
// A test file's default export maps case names to a function of the
// context, or to { allowConsole: [RegExp…], run }:
//   export default {
//     "the header shows the health": async ({ page, serve }) => { … },
//   };
// The context: page (Playwright Page), serve ({ url, token, home,
// dataHome, stop() }), open(path) (goes to path on the service).
// A file may also export serveEnv({ home, dataHome, closedPort }), the
// environment variables its service starts with besides the usual ones.
//
// Exit status: 0 all passed, 1 a case failed, 77 skipped (no Chromium or
// no playwright-core; scripts/setup installs both).
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const SKIP = 77;
const CASE_TIMEOUT_MS = 60_000;
const READY_TIMEOUT_MS = 20_000;
const STOP_TIMEOUT_MS = 20_000;
const REAL_DASHBOARD_PORT = 5599;

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const chromiumPath = process.env.ORV_CHROMIUM || "/usr/bin/chromium";
const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => (port === REAL_DASHBOARD_PORT ? freePort().then(resolve, reject) : resolve(port)));
    });
  });
}

async function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// A real `orv serve` in a temporary home.
async function startServe(binary, serveEnv) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "orv-web-"));
  const project = path.join(home, "project");
  const dataHome = path.join(home, ".brindlecot");
  fs.mkdirSync(project, { recursive: true });
  fs.mkdirSync(dataHome, { recursive: true });
  const port = await freePort();
  const closed = await freePort();
  const ns = Math.random().toString(16).slice(2, 14).padEnd(12, "0");
  const env = { ...process.env };
  delete env.BRINDLECOT_HOME;
  Object.assign(env, {
    HOME: home,
    BRINDLECOT_TEST_DIR: home,
    ORV_WORKSPACE_NS: ns,
    ORV_NO_BROWSER: "1",
    ORV_SERVE_PORT: String(port),
    // The update check asks a port nothing listens on: tests never leave the machine.
    ORV_NPM_REGISTRY_URL: `http://127.0.0.1:${closed}`,
  });
  Object.assign(env, serveEnv({ home, dataHome, closedPort: closed }));
  const child = spawn(binary, ["serve", "--no-browser", "--port", String(port)], {
    cwd: project,
    env,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  let exited = null;
  const exit = new Promise((resolve) => child.once("exit", (code, sig) => resolve((exited = code ?? sig))));

  const url = `http://127.0.0.1:${port}`;
  const serve = {
    url,
    home,
    dataHome,
    get token() {
      const m = out.match(/orv dashboard running on \S*\?token=(\S+)/);
      return m ? m[1] : "";
    },
    get log() {
      return `--- serve stdout\n${out}--- serve stderr\n${err}`;
    },
    async stop() {
      if (exited === null) {
        child.kill("SIGTERM");
        await Promise.race([exit, sleep(STOP_TIMEOUT_MS)]);
      }
      if (exited === null) {
        process.kill(-child.pid, "SIGKILL");
        await exit;
        // The signal path stops the daemon; after a SIGKILL it is ours to end.
        const pid = Number((readOr(path.join(dataHome, "run", ns, "evald.pid")).split("\n")[0] || "0").trim());
        if (pid > 0) {
          try {
            process.kill(pid, "SIGKILL");
          } catch {}
        }
      }
    },
  };
  const deadline = Date.now() + READY_TIMEOUT_MS;
  while (Date.now() < deadline && exited === null) {
    try {
      const res = await fetch(`${url}/readyz`, { signal: AbortSignal.timeout(500) });
      if (res.status === 200 && serve.token) return serve;
    } catch {}
    await sleep(50);
  }
  await serve.stop();
  throw new Error(`orv serve did not become ready\n${serve.log}`);
}

function readOr(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return "";
  }
}

async function runCase(browser, serve, name, testCase) {
  const { run, allowConsole = [] } = typeof testCase === "function" ? { run: testCase } : testCase;
  const page = await browser.newPage();
  page.setDefaultTimeout(10_000);
  const problems = [];
  const note = (text) => {
    if (!allowConsole.some((re) => re.test(text))) problems.push(text);
  };
  page.on("console", (msg) => {
    if (msg.type() === "error") note(`console error: ${msg.text()}`);
  });
  page.on("pageerror", (e) => note(`page error: ${e.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || "inline"}`),
    );
  });
  const open = (p) => page.goto(`${serve.url}${p}`);
  try {
    await withTimeout(
      (async () => {
        await open(`/?token=${encodeURIComponent(serve.token)}`);
        await run({ page, serve, open });
      })(),
      CASE_TIMEOUT_MS,
      name,
    );
  } catch (e) {
    problems.unshift(e && e.stack ? e.stack : String(e));
  } finally {
    await page.close().catch(() => {});
  }
  return problems;
}

async function main() {
  const suitePath = process.argv[2];
  if (!suitePath) {
    console.error("usage: run.mjs <file.test.mjs>");
    process.exit(2);
  }
  const binary = process.env.ORV_BINARY || path.join(root, "build", "orv");
  if (!fs.existsSync(chromiumPath)) skip(`no Chromium at ${chromiumPath}`);
  let chromium;
  try {
    ({ chromium } = createRequire(path.join(root, "web", "package.json"))("playwright-core"));
  } catch {
    skip("playwright-core is not installed (npm ci in web/)");
  }
  const suite = await import(pathToFileURL(path.resolve(suitePath)).href);
  const cases = suite.default;

  const serve = await startServe(binary, suite.serveEnv ?? (() => ({})));
  fs.writeFileSync(
    path.join(serve.dataHome, "wizard.json"),
    JSON.stringify({ termsAccepted: true, termsVersion: "2026-06-13" }) + "\n",
  );
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "orv-chromium-"));
  let browser;
  let passed = 0;
  let failed = 0;
  try {
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: chromiumArgs,
    });
    for (const [name, testCase] of Object.entries(cases)) {
      const problems = await runCase(browser, serve, name, testCase);
      if (problems.length === 0) {
        passed++;
        console.log(`ok - ${name}`);
      } else {
        failed++;
        console.log(`not ok - ${name}\n  ${problems.join("\n  ")}`);
      }
    }
  } finally {
    await browser?.close().catch(() => {});
    await serve.stop();
    if (failed > 0) console.log(serve.log);
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(serve.home, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed > 0 ? 1 : 0);
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
