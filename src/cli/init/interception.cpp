/*
 * Builds and installs the runtime interception given to AI clients. There is a POSIX sh wrapper to
 * be set as SHELL, which passes each `bash -c` command to `orv hook eval` and runs it only on exit
 * 0. There is also a Node.js preload module and a Python `sitecustomize`, both of which send file
 * opens to `orv eval` first. `installMultiClientRuntimeHooks` writes all three under the hooks
 * folder, `runtimeHookStartLines` prints the environment that activates them, and
 * `removeMultiClientRuntimeHooks` deletes them from the known places. Only the wrapper text
 * carries values of the install: the client, the orv program and its own path.
 */
#include "cli/init/interception.h"

#include <ostream>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/init/hooks_common.h"
#include "cli/init/orv_command_spec.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

// Closes the quote, emits an escaped quote and reopens it, so the text is taken literally by sh;
// for example, it's becomes 'it'\''s'.
std::string shellSingleQuote(std::string_view s) {
  return "'" + base::ReplaceAll(s, "'", "'\\''") + "'";
}

// The program the wrapper pipes into: the absolute, link-resolved path of
// the running executable; the bare name only when that cannot be found (the
// wrapper then blocks unless `orv` is on PATH, since a failed evaluation
// never runs the command).
std::string wrapperProgram() {
  // The command spec resolved for "generic" wins over the running executable. The chosen value is
  // written into the wrapper at install time, so a moved program needs a new install.
  if (auto spec = resolveOrvCommandSpecGo("generic")) return spec->Command;
  const std::string self = base::SelfExecutable();
  return self.empty() ? "orv" : self;
}

// The JSON encoder of the wrapper, run by the real bash with an empty
// environment (so no BASH_ENV file or exported function can change what is
// evaluated). It refuses control characters other than tab, CR and LF, the
// ones a JSON string cannot carry raw and a shell command has no use for.
constexpr std::string_view kWrapperEncoder =
    "c=$1\n"
    "ctl=$(printf \"\\001\\002\\003\\004\\005\\006\\007\\010\\013\\014\\016\\017\\020\\021\\022"
    "\\023\\024\\025\\026\\027\\030\\031\\032\\033\\034\\035\\036\\037\")\n"
    "case $c in *[\"$ctl\"]*) exit 3 ;; esac\n"
    "t=$(printf \"\\t\")\n"
    "r=$(printf \"\\r\")\n"
    "n=\"\n"
    "\"\n"
    "c=${c//\\\\/\\\\\\\\}\n"
    "c=${c//\\\"/\\\\\\\"}\n"
    "c=${c//\"$t\"/\\\\t}\n"
    "c=${c//\"$r\"/\\\\r}\n"
    "c=${c//\"$n\"/\\\\n}\n"
    "printf \"%s\" \"$c\"\n";

// Replaces `fs.writeFileSync`, `fs.readFileSync`, the callback form of `fs.readFile`, and
// `fs.promises` `readFile` and `writeFile`; other fs calls are left as they are. Sync calls pipe
// one JSON line to the daemon socket through `nc -U` and fall back to running `orv eval`. Async
// calls use a `net` socket with the same fallback. Each wait is bounded by 10 seconds. Any output
// line with a block or ask decision fails the call. Writes send their data as text, reads send
// empty content. `global.__ORV_ACTIVE` keeps the hook from evaluating its own reads during a sync
// evaluation.
constexpr std::string_view kNodeHook = R"JS(// orv-node-hook.cjs — ORV governance runtime hook for Node.js (multi-client)
// Loaded first through NODE_OPTIONS="--require <this file>": every file read
// and write of the process is evaluated by orv before it happens, and a block
// or ask verdict fails the call with "[Brindlecot Governance] ...".
// Installed by: orv init — re-run it to regenerate this file.
// To disable: remove this file, or drop the --require from NODE_OPTIONS.
'use strict';

const fs = require('fs');
const path = require('path');
const os = require('os');
const net = require('net');
const url = require('url');
const childProcess = require('child_process');

const SOCKET = process.env.ORV_DAEMON_SOCKET || path.join(os.homedir(), '.brindlecot', 'evald.sock');
const PID_FILE = process.env.ORV_DAEMON_PID || path.join(path.dirname(SOCKET), 'evald.pid');
const ORV_BIN = process.env.ORV_BIN || (process.platform === 'win32' ? 'orv.exe' : 'orv');
const TIMEOUT_MS = 10000;
// Whole path components never evaluated: package folders and caches. The
// program's own folders are evaluated, so its hard blocks see those opens.
const SKIPPED = new Set(['node_modules', '.git', '.cache', 'site-packages']);

function toPath(file) {
  if (typeof file === 'string') return file;
  if (Buffer.isBuffer(file)) return file.toString();
  if (file instanceof URL && file.protocol === 'file:') {
    try { return url.fileURLToPath(file); } catch (_) { return null; }
  }
  return null;  // a descriptor or a file handle
}

function evaluated(p) {
  if (p === null || global.__ORV_ACTIVE) return false;
  let full = p;
  try { full = path.resolve(p); } catch (_) { /* no working folder */ }
  return !full.split(/[\\/]/).some((part) => SKIPPED.has(part));
}

function payloadLine(tool, p, data) {
  let content = '';
  if (tool === 'write' && data !== undefined && data !== null) {
    try {
      content = typeof data === 'string' ? data
        : ArrayBuffer.isView(data) ? Buffer.from(data.buffer, data.byteOffset, data.byteLength).toString()
        : String(data);
    } catch (_) { content = ''; }
  }
  return JSON.stringify({ tool, input: { path: p, content } }) + '\n';
}

function daemonReachable() {
  try { return fs.existsSync(process.platform === 'win32' ? PID_FILE : SOCKET); } catch (_) { return false; }
}

// The error of a block or ask verdict, or null; a verdict line that is not
// JSON throws.
function verdictError(output) {
  for (const line of String(output).split('\n')) {
    if (line.includes('"decision":"block"') || line.includes('"decision":"ask"')) {
      const v = JSON.parse(line);
      return new Error("[Brindlecot Governance] Action BLOCKED by rule '" + (v.rule_id || '') + "': " + (v.reason || ''));
    }
  }
  return null;
}

function runSync(command, args, input) {
  const r = childProcess.spawnSync(command, args, {
    input, encoding: 'utf8', timeout: TIMEOUT_MS, stdio: ['pipe', 'pipe', 'ignore'], windowsHide: true,
  });
  return typeof r.stdout === 'string' ? r.stdout : '';
}

function evaluateSync(tool, p, data) {
  global.__ORV_ACTIVE = true;
  try {
    const line = payloadLine(tool, p, data);
    let out = '';
    if (process.platform !== 'win32' && daemonReachable()) out = runSync('nc', ['-U', SOCKET], line);
    // nc missing or silent: ask the program itself rather than let the call through.
    if (!out.trim()) out = runSync(ORV_BIN, ['eval'], line);
    const err = verdictError(out);
    if (err) throw err;
  } catch (e) {
    if (e && String(e.message).includes('[Brindlecot')) throw e;
  } finally {
    global.__ORV_ACTIVE = false;
  }
}

function askDaemon(input) {
  return new Promise((resolve) => {
    let data = '';
    let done = false;
    const sock = net.createConnection(SOCKET);
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sock.destroy();
      resolve(data);
    };
    const timer = setTimeout(finish, TIMEOUT_MS);
    sock.setEncoding('utf8');
    sock.on('connect', () => sock.write(input));
    sock.on('data', (chunk) => { data += chunk; if (data.includes('\n')) finish(); });
    sock.on('end', finish);
    sock.on('close', finish);
    sock.on('error', finish);
  });
}

function askProgram(input) {
  return new Promise((resolve) => {
    let child;
    try {
      child = childProcess.execFile(ORV_BIN, ['eval'], { timeout: TIMEOUT_MS, windowsHide: true, encoding: 'utf8' },
        (_err, stdout) => resolve(typeof stdout === 'string' ? stdout : ''));
    } catch (_) {
      resolve('');
      return;
    }
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// Resolves to the error that fails the call, or null when it may go on. The
// recursion flag is not held across the wait: other calls of the process
// made meanwhile are evaluated on their own.
async function evaluateAsync(tool, p, data) {
  let out = '';
  try {
    const line = payloadLine(tool, p, data);
    if (daemonReachable()) out = await askDaemon(line);
    // No daemon, or no answer from it: ask the program itself.
    if (!out.trim()) out = await askProgram(line);
  } catch (_) {
    return null;
  }
  try { return verdictError(out); } catch (e) { return e; }
}

const saved = {
  writeFileSync: fs.writeFileSync,
  readFileSync: fs.readFileSync,
  readFile: fs.readFile,
};

fs.writeFileSync = function writeFileSync(file, data, ...rest) {
  const p = toPath(file);
  if (evaluated(p)) evaluateSync('write', p, data);
  return saved.writeFileSync.call(this, file, data, ...rest);
};

fs.readFileSync = function readFileSync(file, ...rest) {
  const p = toPath(file);
  if (evaluated(p)) evaluateSync('read', p, undefined);
  return saved.readFileSync.call(this, file, ...rest);
};

fs.readFile = function readFile(file, ...rest) {
  const p = toPath(file);
  const callback = rest[rest.length - 1];
  if (!evaluated(p) || typeof callback !== 'function') return saved.readFile.call(this, file, ...rest);
  const self = this;
  evaluateAsync('read', p, undefined).then((err) => {
    if (err) process.nextTick(callback, err);
    else saved.readFile.call(self, file, ...rest);
  });
  return undefined;
};

if (fs.promises) {
  const promises = fs.promises;
  const savedRead = promises.readFile;
  const savedWrite = promises.writeFile;
  promises.readFile = async function readFile(file, ...rest) {
    const p = toPath(file);
    if (evaluated(p)) {
      const err = await evaluateAsync('read', p, undefined);
      if (err) throw err;
    }
    return savedRead.call(this, file, ...rest);
  };
  promises.writeFile = async function writeFile(file, data, ...rest) {
    const p = toPath(file);
    if (evaluated(p)) {
      const err = await evaluateAsync('write', p, data);
      if (err) throw err;
    }
    return savedWrite.call(this, file, data, ...rest);
  };
}
)JS";

// Replaces `builtins.open`, `io.open` and `os.open`. Each check runs `orv eval` as a subprocess
// with `ORV_CLIENT=generic` and empty content. A mode string containing w, a, + or x is a write,
// so "rb" is a read and "r+" a write. An int flag with any write, create or append bit is also a
// write. A verdict line that is not JSON is skipped. The recursion flag is per thread.
constexpr std::string_view kPythonHook = R"PY(# sitecustomize.py — ORV governance runtime hook for Python (multi-client)
# Imported at start when its folder is on PYTHONPATH: every open() and
# os.open() of the process is evaluated by orv first, and a block or ask
# verdict raises PermissionError("[Brindlecot Governance] ...").
# Installed by: orv init — re-run it to regenerate this file.
# To disable: remove this file, or take its folder off PYTHONPATH.
import builtins
import io
import json
import os
import subprocess
import threading

_TIMEOUT_SECONDS = 10
# Whole path components never evaluated: package folders and caches. The
# program's own folders are evaluated, so its hard blocks see those opens.
_SKIPPED = frozenset(("site-packages", "node_modules", ".cache", ".git"))
_WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_APPEND
# Set while this thread runs an evaluation, so its own opens are not
# evaluated again; other threads are evaluated meanwhile.
_ORV_ACTIVE = threading.local()

_saved_open = builtins.open
_saved_os_open = os.open


def _path_of(file):
    try:
        if isinstance(file, os.PathLike):
            file = os.fspath(file)
        if isinstance(file, bytes):
            file = os.fsdecode(file)
    except Exception:
        return None
    return file if isinstance(file, str) else None


def _evaluated(path):
    if path is None or getattr(_ORV_ACTIVE, "on", False):
        return False
    try:
        full = os.path.abspath(path)
    except Exception:
        full = path
    return not any(part in _SKIPPED for part in full.replace("\\", "/").split("/"))


def _tool_for(mode):
    if isinstance(mode, int):
        return "write" if mode & _WRITE_FLAGS else "read"
    if isinstance(mode, str) and any(c in mode for c in "wa+x"):
        return "write"
    return "read"


def _evaluate(tool, path):
    _ORV_ACTIVE.on = True
    try:
        payload = json.dumps({"tool": tool, "input": {"path": path, "content": ""}})
        env = dict(os.environ)
        env["ORV_CLIENT"] = "generic"
        result = subprocess.run([os.environ.get("ORV_BIN") or "orv", "eval"], input=payload + "\n",
                                capture_output=True, text=True, env=env, timeout=_TIMEOUT_SECONDS)
        for line in (result.stdout or "").splitlines():
            if '"decision":"block"' in line or '"decision":"ask"' in line:
                try:
                    verdict = json.loads(line)
                except ValueError:
                    continue
                raise PermissionError("[Brindlecot Governance] Action BLOCKED by rule '%s': %s"
                                      % (verdict.get("rule_id", ""), verdict.get("reason", "")))
    except Exception as e:
        if "[Brindlecot" in str(e):
            raise
    finally:
        _ORV_ACTIVE.on = False


def _orv_open(file, *args, **kwargs):
    path = _path_of(file)
    if _evaluated(path):
        _evaluate(_tool_for(args[0] if args else kwargs.get("mode", "r")), path)
    return _saved_open(file, *args, **kwargs)


def _orv_os_open(path, flags, *args, **kwargs):
    p = _path_of(path)
    if _evaluated(p):
        _evaluate(_tool_for(flags), p)
    return _saved_os_open(path, flags, *args, **kwargs)


builtins.open = _orv_open
io.open = _orv_open
os.open = _orv_os_open
)PY";

}  // namespace

// A non-empty `ORV_HOOKS_DIR` wins over the hooks folder under `config::Home()`. Install and
// removal both read it, so they find the same files only when run with the same value.
std::string orvHooksDirGo() {
  const std::string dir = base::Getenv("ORV_HOOKS_DIR");
  if (!dir.empty()) return dir;
  return base::JoinPath(config::Home(), ".brindlecot", "hooks");
}

// `selfPath` is where this text will be written; the script uses it to refuse itself as the real
// bash.
std::string runtimeShellWrapperScript(std::string_view client, std::string_view orvPath,
                                      std::string_view selfPath) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# " + std::string(selfPath) + " — ORV governance shell wrapper (multi-client)\n";
  s += "# Give it to an AI client as SHELL: every \"bash -c <command>\" is evaluated with\n";
  s += "# orv hook eval first and runs only when orv allows it (exit 1 otherwise).\n";
  s += "# Other calls (interactive shells, script files) pass through unchanged.\n";
  s += "#\n";
  s += "# Installed by: orv init (last client: " + std::string(client) + ")\n";
  s += "# Supports: claude-code, antigravity, gemini, codex, pi, generic\n";
  s += "# To disable: remove this file, or unset SHELL before starting the agent.\n";
  s += "\n";
  // Quoted so paths holding spaces, `$` or quotes reach the script unchanged.
  s += "ORV=" + shellSingleQuote(orvPath) + "\n";
  s += "SELF=" + shellSingleQuote(selfPath) + "\n";
  // The real bash is taken from fixed places, then from PATH, where an empty entry means the
  // current folder. A candidate that is the same file as SELF or `$0` is rejected, so a wrapper
  // named bash on PATH never calls itself. Arguments are then scanned as bash would. In `-lc
  // 'ls'`, the letters l and c set `want_c`, and `ls` is the command. In `-o pipefail -c x`, -o
  // skips `pipefail` and `x` is the command. With no -c, the call runs straight through.
  s += R"SH(
# A real bash other than this wrapper: the usual places, then PATH.
is_real_bash() {
  [ -f "$1" ] && [ -x "$1" ] && ! [ "$1" -ef "$SELF" ] && ! [ "$1" -ef "$0" ]
}
REAL_BASH=
for b in /bin/bash /usr/bin/bash /usr/local/bin/bash /opt/homebrew/bin/bash; do
  if is_real_bash "$b"; then
    REAL_BASH=$b
    break
  fi
done
if [ -z "$REAL_BASH" ]; then
  REAL_BASH=$(
    set -f
    IFS=:
    for d in $PATH; do
      if is_real_bash "${d:-.}/bash"; then
        printf '%s' "${d:-.}/bash"
        break
      fi
    done
  )
fi
if [ -z "$REAL_BASH" ]; then
  echo "orv shell wrapper: no bash found other than $SELF" >&2
  exit 127
fi

# The command string of a -c call. -c may stand in a cluster (-lc, -ec) or
# after other options (-l -c, --login -c); the string is the first argument
# after the options, as bash reads it.
want_c=0
skip=0
end=0
have_command=0
COMMAND=
for a in "$@"; do
  if [ "$skip" -gt 0 ]; then
    skip=$((skip - 1))
    continue
  fi
  if [ "$end" -eq 0 ]; then
    case $a in
      -|--) end=1; continue ;;
      --rcfile|--init-file) skip=1; continue ;;
      --*) continue ;;
      -?*|+?*)
        letters=${a#?}
        while [ -n "$letters" ]; do
          l=${letters%"${letters#?}"}
          letters=${letters#?}
          case $l in
            c) want_c=1 ;;
            o|O) skip=$((skip + 1)) ;;
          esac
        done
        continue ;;
    esac
  fi
  if [ "$want_c" -eq 1 ]; then
    COMMAND=$a
    have_command=1
  fi
  break
done

# No command string: an interactive shell or a script file.
if [ "$have_command" -eq 0 ]; then
  exec "$REAL_BASH" "$@"
fi

# Fail closed: a command that cannot be encoded, or an evaluation that does
# not exit 0 (a block, an unresolved ask, an error, a missing program), never
# runs the command.
)SH";
  // The encoder text holds no single quote, so a plain single-quoted assignment carries it into
  // the script literally; adding a quote to it would break the wrapper.
  s += "ENCODER='" + std::string(kWrapperEncoder) + "'\n";
  // `env -i` with `--noprofile --norc` runs the encoder with `$0` set to `orv-encode` and `$1` set
  // to the command; exit 3, for a refused control character, blocks the command. Backslashes are
  // doubled before the other escapes, so the backslashes those add are not doubled again. The
  // evaluator's output goes to stderr, leaving stdout to the command. The final exec passes the
  // original arguments, so bash sees the same options.
  s += R"SH(ESCAPED=$(env -i "$REAL_BASH" --noprofile --norc -c "$ENCODER" orv-encode "$COMMAND") || {
  echo "orv: command blocked — it cannot be encoded for evaluation" >&2
  exit 1
}
printf '{"tool":"bash","input":{"command":"%s"}}' "$ESCAPED" | "$ORV" hook eval >&2
if [ $? -ne 0 ]; then
  exit 1
fi
exec "$REAL_BASH" "$@"
)SH";
  return s;
}

// Copies of the constant texts, for callers that compare or print them.
std::string runtimeNodeHookJS() { return std::string(kNodeHook); }
std::string runtimePythonHookPy() { return std::string(kPythonHook); }

// The wrapper's own path is passed as SELF, so it must be written exactly there; the file gets
// mode 0755.
base::Result<std::string> installShellWrapperFiles(const std::string& folder,
                                                   std::string_view client) {
  const std::string path = base::JoinPath(folder, "bash");
  ORV_RETURN_IF_ERROR(
      atomicWriteMode(path, runtimeShellWrapperScript(client, wrapperProgram(), path), 0755));
  return path;
}

// Layout: `shell/bash`, `hooks/orv-node-hook.cjs` and `hooks/python/sitecustomize.py`. The Python
// file must keep that name in a folder on PYTHONPATH to be imported at start. The first failure
// returns its error and leaves the files already written.
base::Result<runtimeHookPaths> installMultiClientRuntimeHooks(std::string_view client) {
  const std::string root = orvHooksDirGo();
  const std::string shell = base::JoinPath(root, "shell");
  const std::string hooks = base::JoinPath(root, "hooks");
  const std::string python = base::JoinPath(hooks, "python");
  for (const std::string& dir : {shell, hooks, python}) {
    ORV_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  }
  runtimeHookPaths paths;
  ORV_ASSIGN_OR_RETURN(paths.shellWrapper, installShellWrapperFiles(shell, client));
  paths.nodeHook = base::JoinPath(hooks, "orv-node-hook.cjs");
  ORV_RETURN_IF_ERROR(atomicWriteMode(paths.nodeHook, kNodeHook, 0755));
  paths.pythonHook = base::JoinPath(python, "sitecustomize.py");
  ORV_RETURN_IF_ERROR(atomicWriteMode(paths.pythonHook, kPythonHook, 0644));
  return paths;
}

// Candidates: five names under the hooks root (the `bin/bash` variants and both runtime hooks),
// then `shell/bash` where install writes the wrapper, then the same five names under the project's
// `.orv` folder, then `extraPaths`. Each one is handed to `initRemoveFileReported` with `err`, in
// that order.
void removeMultiClientRuntimeHooks(const std::string& projectRoot,
                                   const std::vector<std::string>& extraPaths, std::ostream& err) {
  static constexpr std::string_view kInstalled[] = {
      "bin/bash", "bin/bash.cmd", "bin/bash.ps1", "hooks/orv-node-hook.cjs",
      "hooks/python/sitecustomize.py"};
  std::vector<std::string> candidates;
  const std::string root = orvHooksDirGo();
  for (std::string_view rel : kInstalled) candidates.push_back(base::JoinPath(root, rel));
  candidates.push_back(base::JoinPath(root, "shell", "bash"));
  for (std::string_view rel : kInstalled) {
    candidates.push_back(base::JoinPath(projectRoot, ".orv", rel));
  }
  candidates.insert(candidates.end(), extraPaths.begin(), extraPaths.end());
  for (const std::string& path : candidates) initRemoveFileReported(path, err);
}

// With a root of /h and the command "agent", the result is four lines, each prefixed "[orv]   ":
// `NODE_OPTIONS="--require /h/hooks/orv-node-hook.cjs" \`, then
// `PYTHONPATH="/h/hooks/python:${PYTHONPATH}" \`, then `SHELL=/h/shell/bash \`, then `agent`. The
// Python folder comes first, so its `sitecustomize` is the one imported.
std::string runtimeHookStartLines(const runtimeHookPaths& paths, std::string_view command) {
  return "[orv]   NODE_OPTIONS=\"--require " + paths.nodeHook + "\" \\\n" +
         "[orv]   PYTHONPATH=\"" + base::DirName(paths.pythonHook) + ":${PYTHONPATH}\" \\\n" +
         "[orv]   SHELL=" + paths.shellWrapper + " \\\n" + "[orv]   " + std::string(command) +
         "\n";
}

}  // namespace orv::cli
