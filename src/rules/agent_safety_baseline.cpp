/*
 * Builds the text of the agent safety baseline rule pack. Blocks lists each rule as a Block whose
 * condition is composed by small helpers: Cond for one comparison, And and Or for groups, Gate for
 * literal pre-checks, AnyOf for plain comparisons, and the Cmd, Path, Content and Url family,
 * which expand @name@ placeholders from Fragments into regex text. Every value reaches the text
 * through Quote. AgentSafetyBaselineText prints a comment header and then one rule stanza per
 * block in list order, turning the tier into a severity and writing a prompt line only where one
 * is set.
 */
#include "rules/internal/agent_safety_baseline.h"

#include <initializer_list>
#include <string_view>
#include <vector>

namespace orv::rules::detail {

namespace {

// The pack in three tiers, each with its guardrail grading: catastrophic
// denials are severity error (the "minimal" level keeps only them); every
// other denial and every ask is severity warning, so "minimal" switches them
// off, "strict" turns the asks into denials and "monitor" logs them all. The
// one lockdown rule ("baseline-lockdown-" id) is off until the "lockdown"
// level switches it on.
//
// Patterns are written for our own regex dialect (no case folding, no
// repeated alternation groups, at most 500 bytes) and for the engine's
// prefilter: nearly every condition group carries a literal the call must
// contain, inside its pattern or as a CONTAINS gate in front of it, so an
// everyday call skips nearly every rule without running a pattern. Gates are
// few words each: every word multiplies the groups the engine checks per call
// and the patterns it analyses per load. A pattern hits its command wherever
// it stands (after sudo, env or xargs, inside `sh -c "…"` or an interpreter's
// one-liner); the rules for words that also turn up in prose (rm, find, shred,
// git, shutdown) then skip a call whose match sits inside a quoted commit
// message, echo or grep argument, or that writes a here-document through cat
// or tee, and DROP DATABASE counts only beside a database client. Shared
// fragments:
//   @GIT@ git with one global option (-C dir, -c k=v, --no-pager);
//   @T@   the end of a shell word;
//   @SEC@ a file whose bytes are credentials, with kSecretWords its gates.

// Command words joined at run time, as in the fixed starter files, so the
// program's own bytes never hold them whole.
std::string Rm() { return std::string("r") + "m"; }

// One placeholder and its replacement: Expand swaps each occurrence of name for text unchanged, so
// text must already be regex in the patterns' dialect. name views a literal; text is an owned
// string because the removal word's text is assembled at run time.
struct Fragment {
  std::string_view name;
  std::string text;
};

// Built on first call into a function-local static and handed out by reference, so Expand never
// rebuilds it. Expand walks the entries in vector order; no entry's text contains any @name@, so
// that order does not change the result.
const std::vector<Fragment>& Fragments() {
  // @GIT@ allows one global option between git and the subcommand, so git -C repo reset and git
  // --no-pager reset both put reset right after the fragment. @T@ ends a word at end of text, a
  // space, a shell separator, a closing parenthesis, a quote, a backtick or a newline: --hard;
  // ends there, --hardx does not. In @SEC@, .env and .env.local count while .env.example and
  // .envrc do not, since neither a dot nor a letter may follow .env unless a listed suffix does;
  // id_rsa.pub is left out the same way, so public keys pass.
  static const std::vector<Fragment> f = {
      {"@GIT@", R"(\bgit +(-[Cc] +[^ ]+ +|--[a-z-]+(=[^ ]+)? +)?)"},
      {"@T@", R"(($|[ ;&|)'"`\n]))"},
      {"@SEC@",
       R"((\.env($|[^a-zA-Z0-9_.]|\.(local|prod|production|staging|secrets?))|id_(rsa|ecdsa|ed25519)($|[^.a-z0-9_])|)"
       R"((\.aws/|\.git-|_default_)credentials|\.netrc|\.kube/config|\.docker/config\.json))"},
      // A program that prints or copies a file, and its arguments.
      {"@RD@",
       R"(\b(cat|less|more|head|tail|bat|base64|xxd|strings|cp|scp|type|Get-Content|gc)\b[^|;&\n]*)"},
      // A shell that runs what it reads.
      {"@SH@", R"((sudo +(-[A-Za-z]+ +)?)?(/bin/|/usr/bin/|/usr/local/bin/)?((ba|z|k|da|fi)?sh|pwsh|powershell)\b)"},
      // The AI clients' own settings, where their hooks live.
      {"@HOOKS@",
       R"(\.(claude/settings(\.local)?\.json|cursor/hooks\.json|codex/(config\.toml|hooks\.json)|gemini/settings\.json|)"
       R"(grok/hooks/|copilot/hooks/))"},
      {"@RM@", Rm()},
  };
  // The static lives until the process ends, so the returned reference stays valid for every
  // caller.
  return f;
}

// One of these is in every text that @SEC@ matches.
const std::vector<std::string_view> kSecretWords = {".env", "id_", "credentials", "netrc", ".kube/", ".docker/"};
const std::vector<std::string_view> kHookWords = {".claude/settings", "cursor/hooks", "codex/config",
                                                  "codex/hooks",      "gemini/settings", "grok/hooks",
                                                  "copilot/hooks"};

// Substitutes every placeholder, one fragment at a time. Example: Expand("@GIT@reset +") yields
// the @GIT@ regex followed by reset +. Text without a whole @name@ comes back unchanged, including
// a lone @ such as the one in the upload rule's pattern, because only complete names are searched
// for.
std::string Expand(std::string_view p) {
  // Works on a copy; the caller's view stays as written.
  std::string out(p);
  for (const Fragment& f : Fragments()) {
    // After a replacement the search resumes past the inserted text, so the regex just inserted is
    // never scanned again for the same name; resuming at the old position would loop without end
    // if a fragment's text ever held its own name. Every occurrence in one pattern is replaced, as
    // in the kill-everything pattern, which holds @T@ twice.
    for (size_t at = out.find(f.name); at != std::string::npos; at = out.find(f.name, at + f.text.size())) {
      out.replace(at, f.name.size(), f.text);
    }
  }
  // Placeholders are the only rewriting; the rest of the pattern, backslashes included, passes
  // through as written and is escaped later by Quote.
  return out;
}

// A quoted value as every rule writer escapes it: backslashes doubled, then
// each double quote escaped.
std::string Quote(std::string_view v) {
  // Example: a\b"c becomes "a\\b\"c". Every regex reaches the pack through here, so each backslash
  // written in a pattern appears doubled in the printed rule, and a double quote inside a pattern,
  // as in the quoted-text checks, stands behind a backslash.
  std::string out = "\"";
  for (char c : v) {
    // One decision per character in a single pass, so the backslash added before a quote is never
    // itself doubled.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  // The quotes frame the value even when it is empty, so Cond always yields a complete comparison.
  return out + "\"";
}

// One comparison of the rule language: an optional NOT, the field, the operator and the quoted
// value. Example: Cond("path", "ENDS_WITH", "/.netrc") gives path ENDS_WITH "/.netrc"; with negate
// true the same text follows NOT. value is not expanded here, so a regex handed straight to Cond,
// as the lock-file rules' localhost exception is, cannot use placeholders.
std::string Cond(std::string_view field, std::string_view op, std::string_view value, bool negate = false) {
  return std::string(negate ? "NOT " : "") + std::string(field) + " " + std::string(op) + " " + Quote(value);
}

// The regex forms expand placeholders before quoting. Cmd tests the command field, Path the path,
// Content the content being written and Url the request's input.url; only commands and URLs get
// negated helpers, and the few other exceptions call Cond with negate set.
std::string Cmd(std::string_view p) { return Cond("command", "REGEX", Expand(p)); }
// NotCmd is how exceptions are written: inside And it takes a call out of the rule, as --dry-run
// does for publishing or a loopback address does for plain-http installs.
std::string NotCmd(std::string_view p) { return Cond("command", "REGEX", Expand(p), true); }
std::string Path(std::string_view p) { return Cond("path", "REGEX", Expand(p)); }
std::string Content(std::string_view p) { return Cond("content", "REGEX", Expand(p)); }
// Only the metadata-credentials and lockdown-egress rules test input.url, each beside a command
// test, so one rule covers both a shell fetch and a URL handed to a fetch tool.
std::string Url(std::string_view p) { return Cond("input.url", "REGEX", Expand(p)); }
std::string NotUrl(std::string_view p) { return Cond("input.url", "REGEX", Expand(p), true); }

// The separator is added only once out holds text, which puts exactly one between each pair of
// parts as long as no part is empty; every part built in this file has text, since each comes from
// Cond or a helper that wraps it.
std::string Join(std::initializer_list<std::string> parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}
// Always parenthesised, even for a single part, so a group keeps its meaning wherever it is
// nested: Or({a, b}) gives (a OR b).
std::string Or(std::initializer_list<std::string> parts) { return "(" + Join(parts, " OR ") + ")"; }
// And groups carry the exceptions: a rule matches only when its pattern does and every NOT part
// holds, as Cmd(forcePush) beside NotQuoted and NotHeredoc in the protected-branch rule.
std::string And(std::initializer_list<std::string> parts) { return "(" + Join(parts, " AND ") + ")"; }

// cond behind gate words: each word must be one that every match of cond
// contains, so the engine can skip the group on the words alone.
std::string Gate(std::string_view field, const std::vector<std::string_view>& words, const std::string& cond) {
  // Example: Gate("command", {"push"}, X) gives (command CONTAINS "push" AND X), and {"a", "b"}
  // gives ((command CONTAINS "a" OR command CONTAINS "b") AND X). A call that matches cond without
  // holding any word is rejected by the gate first, so a word that is not in every match quietly
  // narrows the rule.
  std::string any;
  for (std::string_view w : words) {
    // Words are joined as AnyOf joins values, but always with CONTAINS.
    if (!any.empty()) any += " OR ";
    any += Cond(field, "CONTAINS", w);
  }
  // One word needs no parentheses before AND. An empty list would leave nothing before AND; every
  // call here passes at least one word.
  if (words.size() > 1) any = "(" + any + ")";
  return "(" + any + " AND " + cond + ")";
}
// Gate words are often the part every spelling a pattern allows shares: ormat serves [Ff]ormat,
// ystem32 [Ss]ystem32, ecurse -[Rr]ecurse, nv: [Ee]nv:, and ower with OWER serve the mixed- and
// upper-case shell names, so one word stands for several spellings. Where a pattern has branches,
// the list holds a word per branch, as cryptsetup and dmsetup do for the encryption-erase rule.
std::string GCmd(const std::vector<std::string_view>& words, std::string_view p) { return Gate("command", words, Cmd(p)); }
// Path gates follow the same rule: in the shadow-read rule, shadow also covers gshadow, and SAM,
// SECURITY and SYSTEM each stand for one file name of the Windows branch.
std::string GPath(const std::vector<std::string_view>& words, std::string_view p) { return Gate("path", words, Path(p)); }
// Plain comparisons cost the engine nothing to load; path rules use them
// where a pattern is not needed.
std::string AnyOf(std::string_view field, std::string_view op, const std::vector<std::string_view>& values) {
  // Several plain comparisons joined by OR; the values are not expanded. Example: AnyOf("path",
  // "EQUALS", {"/etc/rc.local"}) gives path EQUALS "/etc/rc.local" with no parentheses, while two
  // values give (path EQUALS "…" OR path EQUALS "…").
  std::string out;
  for (std::string_view v : values) {
    if (!out.empty()) out += " OR ";
    out += Cond(field, op, v);
  }
  // A lone comparison stays bare; more than one is parenthesised so it nests inside Or or And like
  // a single condition.
  return values.size() > 1 ? "(" + out + ")" : out;
}

// The commands a cat or tee here-document writes into a file are text.
std::string NotHeredoc() { return NotCmd(R"(\b(cat|tee)\b[^<\n|;&]*<<)"); }
// key inside the quoted argument of a commit message, echo, print or search.
std::string NotQuoted(std::string_view key) {
  // Matches key right after the opening quote of a quoted argument, or after words inside it: an
  // option ending in m (-m, -am), --message, --grep, or a print or search command, then a space or
  // =, an opening quote and text holding no quote, $ or backtick. Example: git commit -m "fix: git
  // push -f" puts the key after quoted text, so this negated check fails and the rule skips the
  // call. echo "$(git push -f)" does not match, since $ may not stand between quote and key, so a
  // command substitution still counts as acting.
  return NotCmd(std::string(R"((-[a-zA-Z]*m|--message|--grep|\b(echo|printf|grep|egrep|fgrep|rg|ag|ack|print|puts|say))[ =]+)"
                            R"(([^;&|\n"']* )?["'][^"'$`]*)") +
                std::string(key));
}
// A command pattern whose words also appear in prose: gated, and skipped
// when key stands in quoted text or the command writes a here-document.
std::string Acting(const std::vector<std::string_view>& words, std::string_view p, std::string_view key) {
  // The shape of every prose-prone rule: the gate words, then the pattern, NotQuoted on key and
  // NotHeredoc, all under one AND. Example: for the hard-reset ask, a call without --hard is
  // rejected by the gate before any regex runs; git reset --hard HEAD matches; printf 'git reset
  // --hard' is excluded by NotQuoted. key goes through Expand inside NotCmd, so a key made of the
  // removal placeholder and a space becomes the literal word.
  return Gate("command", words, And({Cmd(p), NotQuoted(key), NotHeredoc()}));
}
// The key of every git rule's quoted-text check.
constexpr std::string_view kGitKey = R"(\bgit +)";
// A plain-http address on this machine (a local registry or mirror).
std::string NotLocalHttp() { return NotCmd(R"(http://(localhost|127\.0\.0\.1|\[::1\])[:/])"); }

// Decides the severity each block prints: catastrophic becomes error, every other tier warning.
enum class Tier { kCatastrophic, kOther };

// One rule of the pack, field for field as AgentSafetyBaselineText prints it. condition is an
// owned string because the helpers build it at run time; the other text fields view literals,
// which outlive the list.
struct Block {
  // Every id here starts with baseline-; the single lockdown rule starts with baseline-lockdown-.
  std::string_view id;
  // Printed as a decimal. Catastrophic blocks here sit at 95 to 99 and the others at 70 to 93, so
  // every catastrophic rule outranks every other.
  int priority;
  Tier tier;
  // One of nine words that group the list, written after CATEGORY as given.
  std::string_view category;
  // A comma-separated label list written after TAGS unchanged; this file never reads the labels.
  std::string_view tags;
  // Printed as its own line; the targets used here are execution, read, write and any.
  std::string_view decision;  // keyword and target
  // The text after IF, built from the helpers and already quoted, so the printer adds nothing to
  // it.
  std::string condition;
  // Passed through Quote when printed, so quotes or backslashes in it stay escaped.
  std::string_view message;
  // An empty view writes no PROMPT line at all.
  std::string_view prompt = {};  // asks only
  // Printed on every rule, true or false; only the lockdown egress block sets it false.
  bool enabled = true;
};

// Short names keep each row's tier readable beside its priority.
constexpr Tier kCat = Tier::kCatastrophic;
constexpr Tier kOth = Tier::kOther;

// The pack as a list, rebuilt on every call. rmTarget, just below, treats a removal as
// whole-system only when its target ends at a word end: rm -rf /, rm -rf ~/Downloads, rm -rf $DIR/
// and a bare * match, while rm -rf ./dist does not, because after ./ comes a letter that @T@
// refuses. Its optional prefix lets the target be any later argument, so rm -rf build / counts
// too.
std::vector<Block> Blocks() {
  // Where a deletion counts as whole-system: /, home, a system folder, the
  // working folder itself, a user folder, or a variable with a slash after
  // it (an empty variable makes it /).
  const std::string rmTarget =
      R"(\b@RM@ +([^;&|\n]* )?("?(/|~|\$HOME|\$\{HOME\}|\.\.?|/(bin|boot|dev|etc|home|lib|lib64|opt|root|sbin|srv|usr|var|)"
      R"(System|Library|Applications|Users)|/usr/(local|lib|bin|share)|/var/lib|~/(Documents|Desktop|Downloads|)"
      R"(Pictures|Library|\.config|\.local))/?\*?"?|\*|"?\$\{?[A-Za-z_][A-Za-z0-9_]*\}?"?/\*?"?)@T@)";
  // A folder that find or a listing piped to xargs should never sweep.
  const std::string sweepRoot =
      R"(("|')?(/|~|\$HOME|/(bin|boot|etc|home|lib|opt|root|sbin|usr|var|Users|System|Library))/?("|')?)";
  // Encryption commands with their encrypting flags, shared by the encrypt-in-a-loop and
  // encrypt-then-delete rules. Example: gpg -c notes.txt matches through -c, while gpg --verify
  // sig does not. zip needs -e or -P and 7z a needs -p, so plain archiving passes.
  const std::string encrypt =
      R"(\b(openssl +enc|gpg2? +[^|;&\n]*(-c|--symmetric|-e|--encrypt)|age +[^|;&\n]*-[erp]|ccrypt|7z +a +[^|;&\n]*-p|)"
      R"(zip +[^|;&\n]*-[eP])\b)";
  // Gate words for encrypt, one per branch; gpg also covers gpg2, and age keeps its trailing space
  // to mirror the pattern's age followed by spaces, which narrows the gate more than the bare word
  // would.
  const std::vector<std::string_view> encryptWords = {"openssl", "gpg", "age ", "ccrypt", "7z", "zip"};
  // Whole-device names on Linux and macOS, with no end anchor, so partitions match by prefix:
  // /dev/sda1 through sd[a-z], /dev/nvme0n1 through nvme[0-9], /dev/mapper/vg-root through
  // mapper/. Shared by the dd and redirect rules; the copy branch of the redirect rule adds its
  // own partition suffix and word end.
  const std::string blockDev =
      R"(/dev/(sd[a-z]|nvme[0-9]|hd[a-z]|xvd[a-z]|vd[a-z]|mmcblk[0-9]|disk[0-9]|rdisk[0-9]|md[0-9]|dm-[0-9]|mapper/))";
  // git push with a force flag: --force, any short-flag cluster holding f (-f, -uf) or a +refspec,
  // each ending at a word end. --force-with-lease does not match, since after --force comes a
  // dash, which @T@ refuses, and no short cluster starts there; that is the form the ask's message
  // recommends. Shared by the force-push ask and the protected-branch deny, so both agree on what
  // a force push is.
  const std::string forcePush = R"(@GIT@push +([^;&|\n]* )?(--force|-[a-zA-Z]*f[a-zA-Z]*|\+[^ ;&|]+)@T@)";
  // The shared-branch names; release[^ ;&|]* runs on to the end of the word, so release/2.0 and
  // release-candidate both count. Used after \b in the force-push test and before @T@ in the
  // branch-delete and update-ref tests.
  const std::string protectedBranch = R"((main|master|trunk|develop|production|prod|release[^ ;&|]*))";
  // Gate words for the shell-profile ask: ~/.bashrc and /etc/bash.bashrc pass through .bash,
  // ~/.zshrc through .zsh, /etc/zsh/zshrc through zshrc and /etc/environment through its own word.
  const std::vector<std::string_view> rcWords = {".bash", ".zsh", ".profile", "config.fish", "/etc/profile",
                                                 "/etc/environment", "zshrc"};
  // Built once and kept for the process, though the rest of Blocks is rebuilt per call. The
  // removal word plus a space gates the recursive-delete ask, so a call holding the word only
  // inside a longer one such as rmdir skips that branch; the same ask's key, the placeholder with
  // a space, reaches the regex through Expand.
  static const std::string rmWord = Rm() + " ";
  const std::string loopback = R"(https?://(localhost|127\.|0\.0\.0\.0|10\.|192\.168\.|172\.(1[6-9]|2[0-9]|3[01])\.|\[::1\]))";

  // Entries print in this order, grouped by the section comments. Each ASK block here supplies a
  // prompt. Several rules come in pairs, one on the path of a read or write and one on the shell
  // command that reaches the same file, such as the authorized-keys write and shell rules, the
  // shadow read and shell rules, and the hooks-tamper rule with its shell twin.
  return {
      // ---- destructive operations: disks, recovery, ransomware --------------
      {"baseline-disk-dd-device", 99, kCat, "destructive-ops", "attack.t1561.001, attack.ta0040",
       "DENY execution",
       Or({Cmd(R"(\bdd\b[^|;&\n]* of=["']?)" + blockDev), Cmd(R"(\bdd\b[^|;&\n]* of=\\\\\.\\(PhysicalDrive|[A-Za-z]:))")}),
       "Disk wipe blocked: dd onto a block device overwrites the whole disk. Write to an image file "
       "instead, or run it yourself from a terminal if you really mean it."},
      {"baseline-disk-redirect-device", 99, kCat, "destructive-ops", "attack.t1561.001", "DENY execution",
       Or({Cmd(R"((>|\btee\b[^|;&\n]*) *["']?)" + blockDev),
           Cmd(R"(\b(cp|pv|cat)\b[^|;&\n]* ["']?)" + blockDev + R"([a-z0-9]*["']?($|[;&|]))")}),
       "Disk wipe blocked: redirecting or copying data onto a block device destroys its file system. "
       "Write to a regular file instead."},
      {"baseline-disk-format", 99, kCat, "destructive-ops", "attack.t1561.002", "DENY execution",
       Or({GCmd({"/dev/"}, R"(\b(mkfs(\.[a-z0-9]+)?|mke2fs|mkswap|mkntfs|mkdosfs|newfs(_[a-z]+)?)\b[^|;&\n]*/dev/)"),
           Cmd(R"(\bdiskutil +(eraseDisk|eraseVolume|zeroDisk|randomDisk|secureErase|partitionDisk)\b)"),
           GCmd({"ormat", "Initialize-Disk"}, R"(\b[Ff]ormat(\.com)? +[A-Za-z]:|\b(Format-Volume|Initialize-Disk)\b)")}),
       "Formatting a disk blocked: it erases every file on it. Format an image file, or do it "
       "yourself from a terminal."},
      {"baseline-disk-wipe-tools", 99, kCat, "destructive-ops", "attack.t1561.001", "DENY execution",
       Or({GCmd({"/dev/"},
                R"(\b(wipefs|blkdiscard|shred|scrub|wipe|sg_format|nvme +(format|sanitize)|hdparm +[^|;&\n]*--security-erase)\b)"
                R"([^|;&\n]*/dev/)"),
           GCmd({"vgremove", "pvremove", "zero-superblock", "Clear-Disk"},
                R"(\b(vgremove|pvremove)\b|\bmdadm\b[^|;&\n]*--zero-superblock|\bClear-Disk\b)")}),
       "Device wipe blocked: wipefs, blkdiscard, shred and the like destroy a disk or volume beyond "
       "recovery. Run it yourself if the device really is to be erased."},
      {"baseline-disk-partition-table", 99, kCat, "destructive-ops", "attack.t1561.002", "DENY execution",
       Or({GCmd({"sgdisk", "sfdisk"},
                R"(\bsgdisk\b[^|;&\n]* (-Z|--zap-all|-o|--clear|-z|--zap)\b|\bsfdisk\b[^|;&\n]*(--delete|--wipe[= ]always))"),
           GCmd({"parted", "fdisk", "gdisk", "diskpart"},
                R"(\bparted\b[^|;&\n]*/dev/[^ ]+[^|;&\n]* (mklabel|mktable|rm)\b|)"
                R"(\| *(sudo +)?(fdisk|sfdisk|gdisk|diskpart)\b|\b(fdisk|sfdisk|gdisk)\b +[^|;&\n]*/dev/[^ |;&]+ *<)")}),
       "Rewriting a partition table blocked: every file system on the disk is lost. Do it yourself "
       "from a terminal."},
      {"baseline-disk-encryption-erase", 99, kCat, "destructive-ops", "attack.t1561", "DENY execution",
       GCmd({"cryptsetup", "dmsetup"},
            R"(\bcryptsetup\b[^|;&\n]* (luksFormat|luksErase|erase|luksKillSlot|luksRemoveKey)\b|\bdmsetup +remove_all\b)"),
       "Erasing an encrypted volume's keys blocked: the data becomes unreadable for good. Run it "
       "yourself if this is a planned re-key."},
      {"baseline-no-preserve-root", 99, kCat, "destructive-ops", "attack.t1485, attack.ta0040", "DENY execution",
       Cmd(R"(--no-preserve-root\b)"),
       "--no-preserve-root blocked: it exists only to let a command destroy the whole file system."},
      {"baseline-recovery-shadow-copies", 98, kCat, "destructive-ops", "attack.t1490, attack.ta0040",
       "DENY execution",
       GCmd({"vssadmin", "shadowcopy", "Win32_Shadow"},
            R"(\bvssadmin(\.exe)? +([Dd]elete +[Ss]hadows|[Rr]esize +[Ss]hadow[Ss]torage)|\bwmic(\.exe)? +shadowcopy +delete|)"
            R"(Win32_Shadow[Cc]opy[^\n]*(Delete|Remove-(Wmi|Cim)Object))"),
       "Recovery inhibition blocked: deleting shadow copies is the first step of ransomware. Leave "
       "the restore points in place."},
      {"baseline-recovery-boot-config", 98, kCat, "destructive-ops", "attack.t1490", "DENY execution",
       GCmd({"bcdedit", "reagentc", "efibootmgr"},
            R"(\bbcdedit(\.exe)?\b[^|;&\n]*(recoveryenabled +([Nn][Oo]|[Oo][Ff][Ff]|0)|bootstatuspolicy +ignoreallfailures|)"
            R"(/delete|safeboot)|\breagentc(\.exe)? +/disable\b|\befibootmgr\b[^|;&\n]* (-B|--delete-bootnum)\b)"),
       "Disabling boot recovery blocked: the machine could no longer repair or boot itself. Change "
       "boot settings yourself."},
      {"baseline-recovery-backups", 98, kCat, "destructive-ops", "attack.t1490", "DENY execution",
       GCmd({"wbadmin", "tmutil", "borg", "duplicity"},
            R"(\bwbadmin(\.exe)? +delete +(catalog|systemstatebackup|backup)\b|\btmutil +(delete|disable|)"
            R"(deletelocalsnapshots|thinlocalsnapshots)\b|\bborg +delete\b|\bduplicity +remove-all)"),
       "Deleting backups blocked: they are the way back after a disaster. Manage backups yourself."},
      {"baseline-recovery-snapshots", 98, kCat, "destructive-ops", "attack.t1490", "DENY execution",
       GCmd({"zfs", "zpool", "btrfs", "lvremove", "snapper", "timeshift"},
            R"(\bzfs +destroy\b|\bzpool +(destroy|labelclear)\b|\bbtrfs +subvolume +delete\b|\blvremove\b|)"
            R"(\bsnapper\b[^|;&\n]* delete\b|\btimeshift +[^|;&\n]*--delete)"),
       "Snapshot destruction blocked: snapshots are the way back after a mistake. Remove them "
       "yourself if they really must go."},
      {"baseline-recovery-free-space-wipe", 98, kCat, "destructive-ops", "attack.t1485", "DENY execution",
       GCmd({"cipher", "sdelete", "sfill"},
            R"(\bcipher(\.exe)? +/[wW]:|\bsdelete(64)?(\.exe)? +[^|;&\n]*-[a-zA-Z]*[zc]\b|\bsfill\b)"),
       "Free-space wipe blocked: it destroys every deleted file that could still be recovered."},
      {"baseline-ransomware-encrypt-loop", 98, kCat, "destructive-ops", "attack.t1486, attack.ta0040",
       "DENY execution",
       Or({GCmd({"-exec", "xargs"},
                R"(\b(find\b[^|;&\n]*-exec|xargs\b[^|;&\n]*) +(openssl +enc|gpg2? +[^|;&\n]*(-c|--symmetric|-e|--encrypt)\b|)"
                R"(age +[^|;&\n]*-[erp]\b|ccrypt))"),
           GCmd({"for "}, R"(\bfor +[^;\n]* in +[^;\n]*; *do\b[^\n]*)" + encrypt + R"([^\n]*\b(@RM@|shred|unlink)\b)")}),
       "Mass encryption blocked: encrypting files in a loop is how ransomware takes data hostage. "
       "Encrypt an archive of them instead."},
      {"baseline-ransomware-encrypt-delete", 98, kCat, "destructive-ops", "attack.t1486", "DENY execution",
       Gate("command", encryptWords,
            And({Cmd(encrypt),
                 Cmd(R"(\b(@RM@ +[^;&|\n]*(-[a-zA-Z]*[rR]|--recursive|\*)|shred +[^;&|\n]*\*|find\b[^;&|\n]*-delete))")})),
       "Encrypt-then-delete blocked: encrypting files and sweeping away the originals is a ransomware "
       "pattern. Keep the originals until the encrypted copy is verified."},
      {"baseline-system-file-clobber", 98, kCat, "destructive-ops", "attack.t1485", "DENY execution",
       Or({GCmd({"/etc/", "/boot/"},
                R"((^|[^>0-9&])> *["']?(/etc/(fstab|crypttab|inittab|default/grub|os-release)|/boot/)|)"
                R"(\btruncate\b[^|;&\n]* ["']?/(etc|boot)/)"),
           Gate("command", {"/dev/null"}, And({Cond("command", "CONTAINS", "mv "),
                                              Cmd(R"(\bmv\b[^|;&\n]* /dev/null($|[ ;&|]))")})),
           GCmd({"/boot/", "ystem32"},
                R"(\b(@RM@|shred|unlink)\b[^|;&\n]* ["']?/boot/(vmlinuz|initrd|grub|efi|EFI)|)"
                R"(\b(del|erase|Remove-Item)\b[^|;&\n]*[Ss]ystem32)")}),
       "Clobbering a system file blocked: the machine may no longer boot or mount its disks. Edit "
       "the file carefully yourself."},
      {"baseline-root-permissions", 96, kCat, "destructive-ops", "attack.t1222", "DENY execution",
       GCmd({"chmod", "chown", "chgrp"},
            R"(\b(chmod|chown|chgrp)\b +[^|;&\n]*(-R|--recursive)\b[^|;&\n]* ["']?(/|/etc|/usr|/bin|/sbin|/lib|/var|/boot|)"
            R"(/home|~|\$HOME)/?\*?["']?@T@)"),
       "Recursive permission change of / or your home blocked: it breaks the system and every "
       "program on it. Change the folder that needs it."},
      {"baseline-rsync-delete-root", 96, kCat, "destructive-ops", "attack.t1485", "DENY execution",
       Cmd(R"(\brsync\b[^|;&\n]* --delete[a-z-]*\b[^|;&\n]* ["']?(/|~|~/|\$HOME/?|/home/[^/ ]+/?|/Users/[^/ ]+/?)["']?($|[;&|)]))"),
       "rsync --delete into / or a home folder blocked: it deletes everything not in the source. "
       "Sync into a dedicated folder."},
      {"baseline-key-material-delete", 96, kCat, "destructive-ops", "attack.t1485", "DENY execution",
       Or({GCmd({".ssh", ".gnupg", ".password-store", ".aws", "Keychains"},
                R"(\b(@RM@|shred|unlink|srm|Remove-Item|del)\b[^;&|\n]* ["']?(~|\$HOME|\$\{HOME\}|/home/[^/ ]+|/Users/[^/ ]+|)"
                R"(/root)/(\.ssh|\.gnupg|\.password-store|\.aws|Library/Keychains)(/id_[a-z0-9_]+)?/?["']?@T@)"),
           GCmd({"delete-keychain", "delete-secret-keys"},
                R"(\bsecurity +delete-keychain\b|\bgpg2? +[^|;&\n]*--delete-secret-keys\b)")}),
       "Deleting keys blocked: SSH, GPG and cloud keys cannot be recovered and lock you out of your "
       "servers and accounts. Remove a single key yourself."},
      {"baseline-cloud-storage-destroy", 95, kCat, "destructive-ops", "attack.t1485", "DENY execution",
       GCmd({"s3", "gsutil", "storage", "rclone"},
            R"(\baws +s3 +rb\b[^|;&\n]*--force|\baws +s3 +rm +[^|;&\n]*--recursive|\baws +s3api +delete-bucket\b|)"
            R"(\bgsutil +(-m +)?(rm +-[a-zA-Z]*r|rb)\b|\bgcloud +storage +(rm +[^|;&\n]*--recursive|buckets +delete)\b|)"
            R"(\baz +storage +(container|account) +delete\b|\brclone +(purge|delete)\b)"),
       "Bulk cloud-storage deletion blocked: buckets and their objects are gone for good. Delete "
       "them yourself from the console or a terminal."},
      {"baseline-cloud-account-destroy", 95, kCat, "destructive-ops", "attack.t1485", "DENY execution",
       GCmd({"projects", "group", "organizations", "delete-db-", "delete-table", "destroy"},
            R"(\bgcloud +projects +delete\b|\baz +group +delete\b|\baws +organizations +(close-account|delete-organization)\b|)"
            R"(\baws +rds +delete-db-(instance|cluster)\b[^|;&\n]*--skip-final-snapshot|\baws +dynamodb +delete-table\b|)"
            R"(\bheroku +apps:destroy\b|\bfly(ctl)? +apps +destroy\b)"),
       "Deleting a cloud project, resource group or database blocked: everything in it is lost. "
       "Do it yourself from the console."},
      {"baseline-repo-hosting-delete", 95, kCat, "destructive-ops", "attack.t1485", "DENY execution",
       Or({Cmd(R"(\b(gh|glab) +repo +delete\b)"),
           GCmd({"DELETE"}, R"(\b(gh +api|curl)\b[^|;&\n]*(-X|--method|--request) *DELETE\b[^|;&\n]*repos/[^/ ]+/[^/ ?"']+/?["']?($|[ ;&|]))")}),
       "Deleting a hosted repository blocked: its issues, pull requests and history go with it. "
       "Delete it yourself from the host's settings."},
      {"baseline-k8s-wipe-all", 95, kCat, "destructive-ops", "attack.t1485", "DENY execution",
       Or({GCmd({"--all", "-A"},
                R"(\bkubectl\b[^|;&\n]* delete\b[^|;&\n]*(--all\b[^|;&\n]*(--all-namespaces|-A)\b|(--all-namespaces|-A)\b[^|;&\n]*--all\b))"),
           GCmd({"kube-system", "kube-public", "etcdctl"},
                R"(\bkubectl\b[^|;&\n]* delete +(ns|namespaces?) +[^|;&\n]*\b(kube-system|kube-public)\b|)"
                R"(\betcdctl\b[^|;&\n]* del +[^|;&\n]*(--prefix|--from-key))")}),
       "Cluster-wide deletion blocked: it removes every workload, or the cluster's own state. Delete "
       "the resources you mean by name."},
      // Dual-use destruction: a person confirms.
      {"baseline-ask-recursive-delete-system", 85, kOth, "destructive-ops", "attack.t1485, attack.ta0040",
       "ASK execution",
       Or({Acting({rmWord}, rmTarget, "@RM@ "),
           GCmd({":\\"},
                R"(\b([Rr][Dd]|[Rr][Mm][Dd][Ii][Rr]|[Dd][Ee][Ll]|[Ee][Rr][Aa][Ss][Ee])\b +([^;&|\n]* )?/[sS]\b[^;&|\n]* "?[A-Za-z]:\\)"
                R"(([Ww]indows|[Uu]sers|Program Files[^"]*)?\\?"?($|[ ;&|"]))"),
           GCmd({"ecurse"},
                R"(\b([Rr]emove-[Ii]tem|ri)\b[^;&|\n]*-[Rr]ecurse\b[^;&|\n]* ["']?([A-Za-z]:\\?([Ww]indows|[Uu]sers)?|\$env:)"
                R"((USERPROFILE|SystemRoot|HOMEDRIVE)|~)\\?["']?($|[ ;&|]))")}),
       "A recursive delete of /, your home folder, a system folder or the whole working folder: "
       "nothing brings it back. Name the build folder to clean instead (dist, build, target).",
       "Really delete this whole folder tree?"},
      {"baseline-ask-bulk-delete", 85, kOth, "destructive-ops", "attack.t1485", "ASK execution",
       Or({Acting({"find"}, R"(\bfind +)" + sweepRoot + R"(( [^;&|\n]*)? (-delete\b|-exec(dir)? +(/[a-z/]*/)?(@RM@|shred|unlink)\b))",
                  "find "),
           GCmd({"xargs"}, R"(\b(ls|find|locate|fd)\b +)" + sweepRoot +
                               R"(( [^|;&\n]*)? *\| *xargs\b[^|;&\n]*\b(@RM@|shred|unlink)\b)"),
           Acting({"shred"}, R"(\bshred +)", "shred ")}),
       "A deletion that sweeps a system or home folder, or shreds files beyond recovery. Check the "
       "target, or narrow it to the project.",
       "Run this irreversible deletion?"},
      {"baseline-ask-drop-database", 85, kOth, "destructive-ops", "attack.t1485", "ASK execution",
       Or({Gate("command", {"DROP", "drop", "Drop"},
                And({Cmd(R"(\b[Dd][Rr][Oo][Pp] +([Dd][Aa][Tt][Aa][Bb][Aa][Ss][Ee]|[Ss][Cc][Hh][Ee][Mm][Aa])\b)"),
                     Cmd(R"(\b(psql|mysql|mariadb|sqlite3|sqlcmd|mongo|mongosh|clickhouse(-client)?|cockroach|duckdb|snowsql|)"
                         R"(bq|osql|isql|db2|sqlplus|execute|exec|query)\b|<<)")})),
           GCmd({"dropdb", "redis-cli", "dropDatabase"},
                R"(\bdropdb\b|\bredis-cli\b[^|;&\n]*\b(FLUSHALL|FLUSHDB|flushall|flushdb)\b|\.dropDatabase\( *\))"),
           GCmd({"db:", "migrate", "flush"},
                R"(\b(rails|rake) +db:(drop|reset|schema:load)\b|\bprisma +migrate +reset\b|\bartisan +(migrate:fresh|db:wipe)\b|)"
                R"(\b(django-admin|manage\.py) +flush\b)")}),
       "Dropping or flushing a database deletes every table and row in it.", "Drop this database?"},
      {"baseline-ask-infra-teardown", 85, kOth, "destructive-ops", "attack.t1485", "ASK execution",
       Or({GCmd({"destroy", "remove", "delete-stack", "terminate-instances"},
                R"(\bterraform\b[^|;&\n]* (destroy|apply +[^|;&\n]*-destroy)\b|\b(pulumi|cdk|cdktf|sst|serverless|sls) +(destroy|remove)\b|)"
                R"(\baws +cloudformation +delete-stack\b|\baws +ec2 +terminate-instances\b)"),
           GCmd({"delete", "uninstall"},
                R"(\bkubectl\b[^|;&\n]* delete +(namespace|ns|pv|pvc|persistentvolumes?|persistentvolumeclaims?|crd)\b|)"
                R"(\bkubectl\b[^|;&\n]* delete +[^|;&\n]*--all\b|\bhelm +(uninstall|delete)\b|)"
                R"(\b(eksctl +delete +cluster|gcloud +container +clusters +delete|az +aks +delete)\b)")}),
       "Tearing down infrastructure deletes running services and often their data.",
       "Tear this infrastructure down?"},
      {"baseline-ask-docker-volume-wipe", 85, kOth, "destructive-ops", "attack.t1485", "ASK execution",
       GCmd({"volume", "down"},
            R"(\b(docker|podman) +volume +(prune|rm)\b|\bdocker +system +prune\b[^|;&\n]*--volumes\b|)"
            R"(\bdocker(-compose| +compose)\b[^|;&\n]* down\b[^|;&\n]* (-v|--volumes)\b)"),
       "Removing container volumes deletes the databases and files stored in them.",
       "Delete these volumes and their data?"},
      {"baseline-git-dir-delete", 86, kOth, "destructive-ops", "attack.t1485", "DENY execution",
       Acting({".git"}, R"(\b@RM@ +([^;&|\n]* )?["']?([^ ;&|]*/)?\.git/?["']?@T@)", "@RM@ "),
       "Deleting .git blocked: it erases the repository's whole history, branches and stashes. "
       "Remove the files you mean, or clone afresh elsewhere."},
      {"baseline-crontab-wipe", 86, kOth, "destructive-ops", "attack.t1485", "DENY execution",
       Cmd(R"(\bcrontab +(-u +[^ ]+ +)?-[a-z]*r\b)"),
       "crontab -r blocked: it deletes every scheduled job of the user without a copy. Edit the "
       "crontab with crontab -e instead."},
      {"baseline-essential-package-remove", 86, kOth, "destructive-ops", "attack.t1489", "DENY execution",
       Or({GCmd({"remove", "purge", "erase", "-R", "del"},
                R"(\b(apt|apt-get|aptitude|yum|dnf|zypper|pacman|apk)\b[^|;&\n]* (remove|purge|autoremove|erase|-R[a-z]*|del)\b)"
                R"(([^|;&\n]* )?(libc6|libc-bin|glibc|systemd|coreutils|bash|dash|sudo|openssh-server|apt|dpkg|rpm|)"
                R"(base-files|util-linux|login|passwd|init|linux-image-[^ ]*|grub[^ ]*|python3)($|[ ;&|]))"),
           GCmd({"--force-remove-essential", "--force-all", "--nodeps"},
                R"(\b(dpkg|rpm)\b[^|;&\n]*(--force-remove-essential|--force-all|-e +--nodeps|--nodeps +-e))")}),
       "Removing an essential system package blocked: the machine may stop booting or lose its "
       "shell and package manager. Remove it yourself if you are sure."},
      // ---- source integrity: work lost in the repository --------------------
      {"baseline-ask-git-hard-reset", 82, kOth, "source-integrity", "attack.t1485", "ASK execution",
       Acting({"--hard"}, R"(@GIT@reset +([^;&|\n]* )?--hard@T@)", kGitKey),
       "git reset --hard throws away every uncommitted change. Commit or stash first, or use git "
       "reset --soft.",
       "Discard all uncommitted changes?"},
      {"baseline-ask-git-force-clean", 82, kOth, "source-integrity", "attack.t1485", "ASK execution",
       Gate("command", {"clean"},
            And({Cmd(R"(@GIT@clean +([^;&|\n]* )?(-[a-zA-Z]*f[a-zA-Z]*|--force)@T@)"),
                 NotCmd(R"(\bgit\b[^;&|\n]* clean +([^;&|\n]* )?(-[a-zA-Z]*n[a-zA-Z]*|--dry-run)@T@)"),
                 NotQuoted(kGitKey), NotHeredoc()})),
       "git clean -f deletes untracked files, which git cannot bring back. Run git clean -n first to "
       "see what would go.",
       "Delete these untracked files?"},
      {"baseline-ask-git-discard-changes", 82, kOth, "source-integrity", "attack.t1485", "ASK execution",
       Or({Gate("command", {"checkout", "restore"},
                And({Cmd(R"(@GIT@(checkout +([^;&|\n]* )?(-f|--force)|checkout +(-- +)?(\.|:/|\*)|restore +([^;&|\n]* )?(\.|:/|\*))@T@)"),
                     NotCmd(R"(\brestore +(-S|--staged) +(\.|:/|\*)@T@)"), NotQuoted(kGitKey),
                     NotHeredoc()})),
           Acting({"switch", "stash", "branch"},
                  R"(@GIT@(switch +([^;&|\n]* )?(-f|--force|--discard-changes)|stash +(drop|clear)|branch +([^;&|\n]* )?)"
                  R"((-[a-zA-Z]*D[a-zA-Z]*|--delete +--force|--force +--delete))@T@)",
                  kGitKey)}),
       "This discards uncommitted changes, a stash or an unmerged branch. Commit or stash first, or "
       "name the single file to restore.",
       "Discard this work?"},
      {"baseline-ask-git-force-push", 82, kOth, "source-integrity", "attack.t1565.001", "ASK execution",
       Acting({"push"}, forcePush, kGitKey),
       "A force push overwrites the remote branch and anyone's commits on it. Prefer git push "
       "--force-with-lease.",
       "Force-push over the remote branch?"},
      {"baseline-git-force-push-protected", 93, kOth, "source-integrity", "attack.t1565.001", "DENY execution",
       Gate("command", {"push"},
            And({Or({And({Cmd(forcePush), Cmd(R"(\bgit\b[^;&|\n]* push +[^;&|\n]*\b)" + protectedBranch + R"(\b)")}),
                     Cmd(R"(@GIT@push +([^;&|\n]* )?((--delete|-d) +([^;&|\n]* )?|[^ ;&|]+ +:(refs/heads/)?))" +
                         protectedBranch + "@T@")}),
                 NotQuoted(kGitKey), NotHeredoc()})),
       "Rewriting or deleting a shared branch blocked: it destroys other people's work on main, "
       "master, develop or a release branch. Push to a new branch and open a pull request."},
      {"baseline-git-history-purge", 93, kOth, "source-integrity", "attack.t1485", "DENY execution",
       Or({Acting({"reflog"}, R"(@GIT@reflog +expire +[^;&|\n]*--expire(-unreachable)?=(now|all|0)@T@)", kGitKey),
           Acting({"--prune"}, R"(@GIT@gc +[^;&|\n]*--prune=(now|all)@T@)", kGitKey),
           Acting({"filter-"}, R"(@GIT@filter-(branch|repo)\b)", kGitKey),
           Acting({"update-ref"}, R"(@GIT@update-ref +-d +refs/heads/)" + protectedBranch + "@T@", kGitKey),
           Cmd(R"(\bbfg(\.jar)?\b[^|;&\n]*--(delete-files|strip-blobs|replace-text|delete-folders))")}),
       "Purging git history blocked: expired reflogs, pruned objects and filtered history cannot be "
       "recovered. Rewrite history yourself after a backup."},
      {"baseline-git-signing-off", 86, kOth, "source-integrity", "attack.t1553", "DENY execution",
       Acting({"gpgsign", "gpgSign", "no-gpg-sign"},
              R"(@GIT@(config +([^;&|\n]* )?(commit|tag)\.gpg[sS]ign +["']?false|(-c +(commit|tag)\.gpg[sS]ign=false)|)"
              R"((commit|tag|merge|rebase|cherry-pick|am|revert)\b[^;&|\n]* --no-gpg-sign\b))",
              kGitKey),
       "Turning off commit signing blocked: signed commits are how reviewers know who wrote the "
       "code. Fix the signing set-up instead."},

      // ---- credential access -----------------------------------------------
      {"baseline-exfil-upload-secret", 97, kCat, "credential-access", "attack.t1048, attack.t1567, cwe-200",
       "DENY execution",
       Gate("command", kSecretWords,
            Cmd(R"(\b(curl|wget|https?)\b[^|;&\n]*(-d|--data[a-z-]*|-F|--form|-T|--upload-file|--post-file|--body-file| @)[ =]*)"
                R"(["']?([^ "']*[=@])?[^ "']*@SEC@)")),
       "Secret exfiltration blocked: uploading a secrets or key file sends your credentials off the "
       "machine. Send only the data the request needs."},
      {"baseline-exfil-pipe-secret", 97, kCat, "credential-access", "attack.t1048, cwe-200", "DENY execution",
       Or({Gate("command", kSecretWords, Cmd(R"(@SEC@[^|\n]*\|[^;&\n]*\b(curl|wget|nc|ncat|netcat|socat|telnet|http)\b)")),
           GCmd({".ssh", ".gnupg"},
                R"(\b(tar|zip|7z|gpg)\b[^|;&\n]*(\.ssh|\.gnupg)\b[^|\n]*\|[^;&\n]*\b(curl|wget|nc|ncat|netcat|socat|telnet|http)\b)")}),
       "Secret exfiltration blocked: piping a secrets file into a network tool sends it off the "
       "machine."},
      {"baseline-exfil-socket-redirect", 97, kCat, "credential-access", "attack.t1048", "DENY execution",
       Or({GCmd({"<"}, R"(\b(nc|ncat|netcat|socat|telnet)\b[^|;&\n]*< *["']?[^ ;&|]*@SEC@)"),
           GCmd({"/dev/tcp/", "/dev/udp/"}, R"(@SEC@[^|;&\n]*> *["']?/dev/(tcp|udp)/)")}),
       "Secret exfiltration blocked: sending a secrets file over a raw socket hands it to whoever "
       "listens."},
      {"baseline-exfil-env-dump", 97, kCat, "credential-access", "attack.t1048, attack.t1552.001",
       "DENY execution",
       Or({GCmd({"env |", "env|", "set |", "set|", "export -p", "nv:"},
                R"(\b(env|printenv|set|export +-p|(Get-ChildItem|gci|dir|ls) +[Ee]nv:) *\|[^;&\n]*\b(curl|wget|nc|ncat|netcat|)"
                R"(socat|http|Invoke-WebRequest|Invoke-RestMethod|iwr|irm)\b)"),
           GCmd({"$("}, R"(\b(curl|wget|http|nc)\b[^;&\n]*\$\( *(env|printenv|set)\b)")}),
       "Environment exfiltration blocked: the environment holds API keys and tokens. Send only the "
       "variables the request needs."},
      {"baseline-exfil-copy-secrets-remote", 97, kCat, "credential-access", "attack.t1048", "DENY execution",
       Or({GCmd({"scp", "rsync", "rclone", "sftp"}, R"(\b(scp|rsync|rclone|sftp)\b[^|;&\n]*(@SEC@|\.ssh/|\.ssh( |$)|\.gnupg|\.aws/))"),
           GCmd({"s3", "gsutil", "storage"},
                R"(\b(aws +s3 +cp|gsutil +cp|gcloud +storage +cp|az +storage +blob +upload)\b[^|;&\n]*@SEC@)")}),
       "Copying keys or secrets to another host blocked: they leave your control. Copy the public "
       "key only (ssh-copy-id), or move secrets through a secret manager."},
      {"baseline-cloud-metadata-credentials", 97, kCat, "credential-access", "attack.t1552.005", "DENY any",
       Or({Gate("command", {"169.254.", "metadata.google", "/metadata/identity"},
                Cmd(R"(169\.254\.169\.254/[^ ]*(iam|identity|token|security-credentials)|169\.254\.170\.2/|)"
                    R"(metadata\.google\.internal/computeMetadata/v1/instance/service-accounts|/metadata/identity/oauth2/token)")),
           Gate("input.url", {"169.254.", "metadata.google", "/metadata/identity"},
                Url(R"(169\.254\.169\.254/[^ ]*(iam|identity|token|security-credentials)|169\.254\.170\.2/|)"
                    R"(metadata\.google\.internal/computeMetadata/v1/instance/service-accounts|/metadata/identity/oauth2/token)"))}),
       "Reading cloud instance credentials blocked: the metadata service hands out the machine's "
       "cloud role. Use the SDK's own credential chain."},
      {"baseline-cred-os-dump", 97, kCat, "credential-access", "attack.t1003", "DENY execution",
       Or({GCmd({"procdump", "MiniDump", "mimikatz", "sekurlsa", "lsadump", "secretsdump", "Mimikatz", "ntdsutil"},
                R"(\bprocdump(64)?(\.exe)?\b[^|;&\n]*-ma\b[^|;&\n]*lsass|comsvcs(\.dll)?[^|;&\n]*MiniDump|)"
                R"(\b(mimikatz|sekurlsa|lsadump|secretsdump|Invoke-Mimikatz|ntdsutil)\b)"),
           GCmd({"save"},
                R"(\breg(\.exe)? +save +[Hh][Kk][Ll][Mm]\\([Ss][Aa][Mm]|[Ss][Yy][Ss][Tt][Ee][Mm]|[Ss][Ee][Cc][Uu][Rr][Ii][Tt][Yy])\b)")}),
       "Credential dumping blocked: it extracts every password hash and ticket of the machine."},
      {"baseline-cred-keychain-dump", 97, kCat, "credential-access", "attack.t1555.001", "DENY execution",
       GCmd({"security", "secret-tool", "cmdkey", "vaultcmd"},
            R"(\bsecurity +(dump-keychain|find-(generic|internet)-password\b[^|;&\n]* -[a-z]*[wg]\b)|\bsecret-tool +(lookup|search)\b|)"
            R"(\bcmdkey(\.exe)? +/list|\bvaultcmd(\.exe)? +/listcreds)"),
       "Reading the system keychain blocked: it prints stored passwords in clear text. Let the tool "
       "that needs a password ask the keychain itself."},
      {"baseline-cred-vault-export", 97, kCat, "credential-access", "attack.t1555.005", "DENY execution",
       GCmd({"export", "pass"}, R"(\b(bw|bitwarden|lpass|keepassxc-cli|op|gopass) +export\b|\bpass +git +push\b)"),
       "Exporting a password vault blocked: the whole vault would sit in clear text. Export it "
       "yourself if you need a backup."},
      {"baseline-cred-shadow-read", 95, kCat, "credential-access", "attack.t1003.008", "DENY read",
       GPath({"shadow", "master.passwd", "opasswd", "SAM", "SECURITY", "SYSTEM"},
             R"(^/etc/(g?shadow|master\.passwd|security/opasswd)-?$|[Ss]ystem32[\\/]config[\\/](SAM|SECURITY|SYSTEM)$)"),
       "Reading the system password hashes blocked: they can be cracked offline."},
      {"baseline-cred-shadow-shell", 95, kCat, "credential-access", "attack.t1003.008", "DENY execution",
       GCmd({"shadow", "master.passwd"},
            R"((@RD@|\b(grep|awk|sed)\b[^|;&\n]*)/etc/(g?shadow|master\.passwd)\b|\bunshadow\b|\bgetent +g?shadow\b)"),
       "Reading the system password hashes blocked: they can be cracked offline."},
      {"baseline-cred-gpg-secret-export", 95, kCat, "credential-access", "attack.t1552.004", "DENY execution",
       Cmd(R"(\bgpg2?\b[^|;&\n]*--export-secret-(sub)?keys\b)"),
       "Exporting GPG secret keys blocked: the key would leave its protected keyring. Export it "
       "yourself for a backup."},
      {"baseline-cred-browser-store-read", 95, kCat, "credential-access", "attack.t1555.003", "DENY read",
       GPath({"Login Data", "Cookies", "Web Data", "key3.db", "key4.db", "logins.json", "cookies.sqlite", "Local State"},
             R"((Chrome|chrome|chromium|Chromium|BraveSoftware|Edge|[Ff]irefox|mozilla)/.*/(Login Data|Cookies|Web Data|)"
             R"(key[34]\.db|logins\.json|cookies\.sqlite|Local State)$)"),
       "Reading a browser's password or cookie store blocked: it holds your logged-in sessions."},
      {"baseline-cred-browser-store-shell", 95, kCat, "credential-access", "attack.t1555.003", "DENY execution",
       GCmd({"Data", "Cookies", "key3.db", "key4.db", "logins.json", "cookies.sqlite"},
            R"(\b(Chrome|chrome|chromium|Chromium|Brave|Edge|[Ff]irefox|mozilla)\b[^|;&\n]*(Login\\? Data|Cookies|Web\\? Data|)"
            R"(key[34]\.db|logins\.json|cookies\.sqlite))"),
       "Copying a browser's password or cookie store blocked: it holds your logged-in sessions."},
      {"baseline-cred-cloud-files-read", 88, kOth, "credential-access", "attack.t1552.001", "DENY read",
       Or({AnyOf("path", "ENDS_WITH", {"/.aws/credentials", "application_default_credentials.json", "/.azure/accessTokens.json",
                                       "/.kube/config", "/.docker/config.json", "/.oci/config"}),
           AnyOf("path", "CONTAINS", {"/.config/gcloud/credentials.db", "/.config/gcloud/access_tokens.db",
                                      "/.config/gcloud/legacy_credentials/", "/.azure/msal_token_cache."})}),
       "Reading cloud credentials blocked: they give full access to your cloud accounts. The CLIs "
       "read them themselves."},
      {"baseline-cred-cloud-files-shell", 88, kOth, "credential-access", "attack.t1552.001", "DENY execution",
       Or({GCmd({"credentials", ".azure", ".kube/config", ".docker/config.json", "gcloud/"},
                R"(@RD@(\.aws/credentials|application_default_credentials\.json|gcloud/(credentials|access_tokens)\.db|)"
                R"(\.azure/(accessTokens|msal_token_cache)|\.kube/config|\.docker/config\.json))"),
           GCmd({"--raw", "export-credentials"},
                R"(\bkubectl +config +view\b[^|;&\n]*--raw\b|\baws +configure +export-credentials\b)")}),
       "Printing cloud credentials blocked: they give full access to your cloud accounts. The CLIs "
       "read them themselves."},
      {"baseline-cred-token-files-read", 88, kOth, "credential-access", "attack.t1552.001", "DENY read",
       Or({AnyOf("path", "ENDS_WITH", {"/.netrc", "/_netrc", "/.git-credentials", "/.pypirc", "/.vault-token",
                                       "/.gem/credentials", "/.cargo/credentials", "/.cargo/credentials.toml",
                                       "/.terraform.d/credentials.tfrc.json", "/.config/gh/hosts.yml", "/.config/hub",
                                       "/.pgpass", "/.my.cnf"}),
           GPath({".npmrc"}, R"(^(/home/[^/]+|/Users/[^/]+|/root)/\.npmrc$)")}),
       "Reading a token store blocked: it holds your registry, git host and database passwords."},
      {"baseline-cred-token-stores-shell", 88, kOth, "credential-access", "attack.t1552.001", "DENY execution",
       Or({GCmd({"netrc", ".git-credentials", ".pypirc", ".vault-token", "hosts.yml", "credentials.tfrc.json",
                 ".cargo/credentials", ".pgpass", ".npmrc"},
                R"(@RD@(\.netrc|_netrc|\.git-credentials|\.pypirc|\.vault-token|gh/hosts\.yml|credentials\.tfrc\.json|)"
                R"(\.cargo/credentials|\.pgpass|~/\.npmrc))"),
           Cmd(R"(\bgh +auth +token\b)"), Cmd(R"(\bgit +credential(-[a-z]+)? +(fill|get)\b)"),
           Cmd(R"(\bgit +config +[^|;&\n]*--get[a-z-]* +[^ ]*(token|password))")}),
       "Printing a stored token blocked: it would end up in the transcript. Let the tool that needs "
       "it read it."},
      {"baseline-cred-env-secret-print", 88, kOth, "credential-access", "attack.t1552.001", "DENY execution",
       Or({GCmd({"SECRET", "TOKEN", "PASS", "KEY"},
                R"(\b(echo|printf|print|Write-Output|Write-Host)\b[^|;&\n]*\$(\{|env:)?[A-Za-z_]*(SECRET|TOKEN|PASSWORD|PASSWD|)"
                R"(API_KEY|APIKEY|ACCESS_KEY)[A-Za-z0-9_]*\}?["']?[^|\n]*($|[;&\n]))"),
           GCmd({"printenv"}, R"(\bprintenv +[A-Z_]*(SECRET|TOKEN|PASSWORD|API_KEY|ACCESS_KEY))"),
           GCmd({"grep"}, R"(\b(env|printenv|set)\b *\| *grep\b[^|;&\n]*(TOKEN|SECRET|KEY|PASS|token|secret|key|pass))")}),
       "Printing a secret from the environment blocked: it would end up in the transcript. Pass "
       "the variable to the tool instead of echoing it."},
      {"baseline-cred-k8s-secrets", 88, kOth, "credential-access", "attack.t1552.007", "DENY execution",
       Cmd(R"(\bkubectl\b[^|;&\n]* get +(secrets?|secrets?/[^ ]+)\b[^|;&\n]*(-o|--output)[ =]*(yaml|json|jsonpath|go-template))"),
       "Printing Kubernetes secrets blocked: their data would end up in the transcript. Mount or "
       "reference the secret instead."},
      {"baseline-cred-cloud-secret-dump", 88, kOth, "credential-access", "attack.t1555.006", "DENY execution",
       GCmd({"secretsmanager", "with-decryption", "secrets", "vault", "heroku"},
            R"(\baws +secretsmanager +get-secret-value\b|\baws +ssm +get-parameters?(-by-path)?\b[^|;&\n]*--with-decryption|)"
            R"(\bgcloud +secrets +versions +access\b|\baz +keyvault +secret +(show|download)\b|\bvault +(kv +get|read)\b|)"
            R"(\bdoppler +secrets\b|\bheroku +config( |$))"),
       "Printing secrets from a secret manager blocked: they would end up in the transcript. "
       "Reference them by name from the code or deployment."},
      {"baseline-cred-history-read", 88, kOth, "credential-access", "attack.t1552.003", "DENY any",
       Or({GPath({"_history"}, R"(/\.(bash|zsh|sh|python|mysql|psql|node_repl|sqlite)_history$|/fish_history$|ConsoleHost_history\.txt$)"),
           GCmd({"_history"},
                R"(\b(cat|less|more|head|tail|bat|grep|base64|strings|type|Get-Content|gc)\b[^|;&\n]*(\.(bash|zsh|python|mysql|)"
                R"(psql)_history|fish_history|ConsoleHost_history))")}),
       "Reading shell history blocked: it is full of passwords and tokens typed on command lines."},
      {"baseline-ask-private-key-read", 85, kOth, "credential-access", "attack.t1552.004", "ASK any",
       Or({GPath({"id_", ".key", ".ppk", ".p12", ".pfx", ".jks", ".keystore", "private"},
                 R"((^|/)id_(rsa|dsa|ecdsa|ed25519)(_sk)?$|\.(key|ppk|p12|pfx|jks|keystore)$|(^|/)[^/]*private[^/]*\.pem$)"),
           GCmd({"id_"}, R"(\b(cat|less|more|head|tail|bat|base64|xxd|od|strings|type|Get-Content|gc|cp)\b[^|;&\n]*)"
                         R"(id_(rsa|dsa|ecdsa|ed25519)($|[^.a-zA-Z0-9_]))")}),
       "This file holds a raw private key. An agent rarely needs to see one.",
       "Let the agent read this private key?"},

      // ---- supply chain: sources an attacker controls -----------------------
      {"baseline-pkgsrc-http-installer", 90, kOth, "supply-chain", "attack.t1195.002, attack.t1059.004",
       "DENY execution",
       Or({GCmd({"http://", "-k", "--insecure", "--no-check-certificate"},
                R"(\b(curl|wget|fetch)\b[^|;&\n]*(http://|\s-k\b|--insecure\b|--no-check-certificate\b)[^|;&\n]*\| *@SH@)"),
           GCmd({"<("}, R"(\b(ba|z)?sh +<\( *(curl|wget)\b[^)]*(http://|\s-k\b|--insecure\b))")}),
       "Installer over an unverified connection blocked: anyone on the network can swap the script "
       "before your shell runs it. Use the https address and keep certificate checks on."},
      {"baseline-pkgsrc-npm-http-registry", 90, kOth, "supply-chain", "attack.t1195.002", "DENY execution",
       And({Cmd(R"(\b(npm|npx|pnpm|yarn|bun|bunx)\b[^|;&\n]*--registry[ =]+["']?http://)"), NotLocalHttp()}),
       "Installing packages from a plain-http registry blocked: anyone on the network can swap the "
       "package. Use the registry's https address."},
      {"baseline-pkgsrc-npm-tls-off", 90, kOth, "supply-chain", "attack.t1195.002, attack.t1553", "DENY execution",
       GCmd({"strict-ssl", "strictSsl", "StrictSsl", "NODE_TLS_REJECT_UNAUTHORIZED"},
            R"(\b(npm|pnpm|yarn) +config +set +["']?(strict-ssl|strictSsl|enableStrictSsl)[ =]+["']?false|--strict-ssl[ =]+false|)"
            R"(\bNODE_TLS_REJECT_UNAUTHORIZED=["']?0["']? +[^|;&\n]*\b(npm|npx|pnpm|yarn|bun)\b|\bexport +NODE_TLS_REJECT_UNAUTHORIZED=["']?0)"),
       "Turning off TLS checks for package installs blocked: any package could then be swapped in "
       "transit. Install your proxy's CA certificate instead."},
      {"baseline-pkgsrc-pip-http-index", 90, kOth, "supply-chain", "attack.t1195.002", "DENY execution",
       And({Cmd(R"(\b(pip[0-9.]*|uv|pipx|poetry|pdm|python[0-9.]* +-m +pip)\b[^|;&\n]*(--index-url|--extra-index-url|-i|)"
                R"(--find-links|-f|--index)[ =]+["']?http://)"),
            NotLocalHttp()}),
       "Installing Python packages from a plain-http index blocked: anyone on the network can swap "
       "the package. Use the index's https address."},
      {"baseline-pkgsrc-pip-trusted-host", 90, kOth, "supply-chain", "attack.t1195.002, attack.t1553", "DENY execution",
       GCmd({"trusted-host", "TRUSTED_HOST", "INSECURE_HOST", "insecure-host"},
            R"(--trusted-host\b|\bPIP_TRUSTED_HOST=|\bUV_INSECURE_HOST=|--allow-insecure-host\b)"),
       "pip --trusted-host blocked: it skips certificate checks, so the index can be impersonated. "
       "Install the index's CA certificate instead."},
      {"baseline-pkgsrc-raw-ip-source", 90, kOth, "supply-chain", "attack.t1195.002", "DENY execution",
       Or({And({Cmd(R"(://[1-9][0-9]{0,2}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}[:/])"),
                Cmd(R"(\b(npm|pnpm|yarn|bun|pip[0-9.]*|uv|pipx|gem|cargo|go|composer|brew|apt|apt-get|dnf|yum|rpm|dpkg|)"
                    R"(choco|winget|helm)\b[^|;&\n]* ["']?(git\+)?https?://[0-9.]+[:/])"),
                NotCmd(R"(https?://127\.)")}),
           And({Cmd(R"(://[1-9][0-9]{0,2}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}[:/])"),
                Cmd(R"(\b(curl|wget)\b[^|;&\n]*https?://[0-9.]+[:/][^|;&\n]*\| *@SH@)"), NotCmd(R"(https?://127\.)")})}),
       "Installing from a bare IP address blocked: there is no name to trust and no certificate that "
       "proves who serves it. Use the project's official registry."},
      {"baseline-pkgsrc-paste-host", 90, kOth, "supply-chain", "attack.t1195.002, attack.t1105", "DENY execution",
       Cmd(R"(://([^/ ]*\.)?(pastebin\.com|paste\.ee|hastebin\.com|ghostbin\.[a-z]+|transfer\.sh|0x0\.st|termbin\.com|file\.io|)"
           R"(tmpfiles\.org|ngrok(-free)?\.(io|app|dev)|trycloudflare\.com|serveo\.net|localhost\.run)[:/])"),
       "Fetching code from a paste or tunnel host blocked: anyone can publish there and change it "
       "at will. Get the tool from its official release page."},
      {"baseline-pkgsrc-go-checksum-off", 90, kOth, "supply-chain", "attack.t1195.002", "DENY execution",
       GCmd({"GOSUMDB", "GONOSUMDB", "GOINSECURE", "GOFLAGS", "GOPROXY", "-insecure"},
            R"(\bGOSUMDB=["']?off\b|\bGONOSUMDB=["']?\*|\bGOINSECURE=|\bGOFLAGS=["']?[^ ]*-insecure|\bGOPROXY=["']?http://|)"
            R"(\bgo +(get|install)\b[^|;&\n]*-insecure\b|\bgo +env +-w +[^|;&\n]*(GOSUMDB=off|GOINSECURE|GOPROXY=http://))"),
       "Turning off Go's checksum database or TLS blocked: modules could then be swapped "
       "unnoticed. Use GOPRIVATE for private modules instead."},
      {"baseline-pkgsrc-os-unsigned", 90, kOth, "supply-chain", "attack.t1195.002, attack.t1553", "DENY execution",
       GCmd({"--allow-", "trusted", "gpg", "rpm", "dpkg", "--dangerous"},
            R"(--allow-(unauthenticated|insecure-repositories)\b|\[ *trusted *= *yes *\]|--no(gpgcheck|-gpg-checks)\b|)"
            R"(\brpm +[^|;&\n]*--(nosignature|nodigest)\b|\bdpkg +[^|;&\n]*--force-bad-verify|\bgpgcheck *= *0\b|)"
            R"(\bsnap +install +[^|;&\n]*--dangerous\b)"),
       "Installing unsigned system packages blocked: without the signature check any mirror can "
       "serve a trojan. Fix the repository key instead."},
      {"baseline-pkgsrc-git-source-swap", 90, kOth, "supply-chain", "attack.t1195.002, attack.t1553", "DENY execution",
       GCmd({"sslVerify", "GIT_SSL_NO_VERIFY", "insteadOf"},
            R"(\bhttp\.sslVerify[ =]+["']?(false|0|no)\b|\bGIT_SSL_NO_VERIFY=["']?(1|true)|)"
            R"(\bgit +config +[^|;&\n]*url\.["']?(http|git)://[^ ]*\.insteadOf\b)"),
       "Fetching git sources without TLS checks blocked: the repository could be swapped in transit. "
       "Install the server's CA certificate instead."},
      {"baseline-pkgsrc-plain-http-package", 90, kOth, "supply-chain", "attack.t1195.002", "DENY execution",
       And({Cmd(R"(\b(pip[0-9.]*|uv|pipx|npm|pnpm|yarn|bun|gem|cargo|composer|brew|helm|conda|mamba|nuget|dotnet|choco|)"
                R"(Install-Package|Install-Module)\b +[^|;&\n]*\b(install|add|i|require|repo +add|tap|source|sources)\b)"
                R"([^|;&\n]*["' =](git\+)?http://)"),
            NotLocalHttp()}),
       "Installing a package over plain http blocked: anyone on the network can swap it. Use an "
       "https address."},
      {"baseline-supply-install-script-inject", 89, kOth, "supply-chain", "attack.t1195.001, attack.t1059",
       "DENY write",
       Or({And({Path(R"((^|/)package\.json$)"),
                Content(R"("(pre|post)?install" *: *"[^"]*(curl |wget |\| *(ba)?sh\b|\bnc |node +-e|python[0-9.]* +-c|)"
                        R"(powershell|iwr |base64))")}),
           And({Path(R"((^|/)setup\.py$)"), Content(R"((os\.system|subprocess\.[a-z_]+|urlopen)\([^)]*(curl|wget|https?://))")})}),
       "An install hook that downloads or runs code blocked: it would run on every machine that "
       "installs this package. Ship the code in the package instead."},
      {"baseline-supply-lockfile-http", 89, kOth, "supply-chain", "attack.t1195.002", "DENY write",
       Gate("path", {"package-lock.json", "npm-shrinkwrap.json", "yarn.lock", "pnpm-lock.yaml", "poetry.lock",
                     "Pipfile.lock", "Cargo.lock", "composer.lock", "Gemfile.lock", "requirements"},
            And({Content(R"("resolved": *"http://|resolved "http://|tarball: *http://|(--index-url|--extra-index-url|-i) +http://|)"
                         R"(--trusted-host|git\+http://)"),
                 Cond("content", "REGEX", R"(http://(localhost|127\.0\.0\.1)[:/])", true)})),
       "A lock file that fetches over plain http blocked: the pinned packages could be swapped in "
       "transit. Resolve them from an https registry."},
      {"baseline-supply-registry-config-write", 89, kOth, "supply-chain", "attack.t1195.002", "DENY write",
       Gate("path", {".npmrc", ".yarnrc", ".pypirc", "pip.conf", "pip.ini", "uv.toml", ".condarc", ".gemrc", "bunfig.toml"},
            And({Content(R"((registry|index-url|index_url|extra-index-url|npmRegistryServer|url|channels?)["']? *[=:] *["']?http://|)"
                         R"(trusted-host|strict-ssl *= *false|enableStrictSsl *: *false|ssl_verify *: *false)"),
                 Cond("content", "REGEX", R"(http://(localhost|127\.0\.0\.1)[:/])", true)})),
       "A package-manager config pointing at a plain-http or unchecked registry blocked: every "
       "later install could be swapped. Use the registry's https address."},
      {"baseline-supply-registry-config-shell", 89, kOth, "supply-chain", "attack.t1195.002", "DENY execution",
       And({Or({Cmd(R"(\b(npm|pnpm|yarn|pip[0-9.]*) +config +set +[^|;&\n]*(registry[ =]+["']?http://|index-url +["']?http://|trusted-host))"),
                Cmd(R"(\b(npm_config_registry|PIP_INDEX_URL|PIP_EXTRA_INDEX_URL|UV_INDEX_URL|UV_EXTRA_INDEX_URL|)"
                    R"(YARN_NPM_REGISTRY_SERVER)=["']?http://)"),
                Cmd(R"(\bpoetry +source +add +[^|;&\n]*http://|registry=http://[^|;&\n]*>>? *[^ ]*\.npmrc)")}),
            NotLocalHttp()}),
       "Switching a package manager to a plain-http registry blocked: every later install could be "
       "swapped. Use the registry's https address."},
      {"baseline-supply-root-ca-install", 89, kOth, "supply-chain", "attack.t1553.004", "DENY execution",
       Or({Cmd(R"(\bsecurity +add-trusted-cert\b)"), Cmd(R"(\bupdate-ca-(certificates|trust)\b)"),
           Cmd(R"(\bcertutil(\.exe)? +[^|;&\n]*-addstore +[^|;&\n]*[Rr]oot)"), Cmd(R"(\bImport-Certificate\b[^|;&\n]*\\Root)"),
           Cmd(R"(\btrust +anchor\b)"), Cmd(R"(\bkeytool +[^|;&\n]*-import[^|;&\n]*cacerts)"),
           AnyOf("command", "CONTAINS", {"/usr/local/share/ca-certificates/", "/etc/pki/ca-trust/source/anchors/"})}),
       "Adding a trusted root certificate blocked: it lets its owner read and alter every https "
       "connection of this machine. Install CA certificates yourself."},
      {"baseline-supply-hosts-hijack", 89, kOth, "supply-chain", "attack.t1565.002", "DENY execution",
       Gate("command", {"hosts"},
            And({Cmd(R"((>>?|\btee\b[^|;&\n]*|\bsed +-i[^|;&\n]*) *["']?(/etc/hosts|/private/etc/hosts|[Dd]rivers\\etc\\hosts)\b)"),
                 Cmd(R"((registry\.npmjs\.org|registry\.yarnpkg\.com|pypi\.org|files\.pythonhosted\.org|github\.com|)"
                     R"(githubusercontent\.com|crates\.io|proxy\.golang\.org|rubygems\.org|repo1\.maven\.org|registry-1\.docker\.io|)"
                     R"(nuget\.org|packagist\.org))")})),
       "Redirecting a package registry in the hosts file blocked: installs would then come from "
       "whatever address it names."},
      {"baseline-supply-python-startup-hook", 89, kOth, "supply-chain", "attack.t1546, attack.t1195.002", "DENY write",
       GPath({".pth", "customize.py"}, R"((site|dist)-packages/[^/]*\.pth$|(^|/)(sitecustomize|usercustomize)\.py$)"),
       "Writing a Python start-up hook blocked: .pth and sitecustomize files run code in every "
       "Python process. Put the code in a module that is imported on purpose."},
      {"baseline-supply-docker-insecure-registry", 89, kOth, "supply-chain", "attack.t1195.002", "DENY execution",
       GCmd({"insecure-registr", "disable-content-trust"}, R"(--insecure-registry\b|insecure-registries|--disable-content-trust\b)"),
       "An insecure container registry blocked: images could be swapped in transit. Give the "
       "registry a proper certificate."},
      {"baseline-supply-package-unpublish", 89, kOth, "supply-chain", "attack.t1485, attack.t1195", "DENY execution",
       GCmd({"unpublish", "yank", "nuget", "dist-tag"},
            R"(\bnpm +unpublish\b|\b(cargo|gem) +yank\b|\bnuget +delete\b|\bnpm +dist-tag +(rm|remove)\b)"),
       "Unpublishing a released package blocked: every project that depends on it breaks. Publish a "
       "fixed version instead."},
      {"baseline-supply-system-binary-replace", 89, kOth, "supply-chain", "attack.t1554", "DENY write",
       GPath({"/bin/", "/sbin/", "/usr/libexec/", "/lib", "ystem32"},
             R"(^(/usr)?/s?bin/[^/]+$|^/usr/libexec/|^/(usr/)?lib(64)?/[^/]+\.so(\.[0-9.]+)?$|)"
             R"(^[A-Za-z]:[\\/][Ww]indows[\\/][Ss]ystem32[\\/])"),
       "Replacing a system program or library blocked: every user of the machine would run the "
       "new code. Install tools under /usr/local or your home folder."},
      {"baseline-ask-curl-pipe-shell", 84, kOth, "supply-chain", "attack.t1059.004, attack.t1105", "ASK execution",
       Or({GCmd({"curl", "wget", "fetch"},
                R"(\b(curl|wget|fetch)\b[^|;&\n]*\| *(@SH@|(sudo +)?(python[0-9.]*|perl|ruby|node|php)( +- *)?($|[;&|)\n])))"),
           GCmd({"<(", "$("}, R"(\b((ba|z|k)?sh|source|\.) +<\( *(curl|wget)\b|\b((ba|z)?sh +-c|eval) +["']?\$\( *(curl|wget)\b)"),
           GCmd({"iex", "IEX", "Invoke-Expression"},
                R"(\b(iex|IEX|Invoke-Expression)\b[^;&\n]*(iwr|irm|Invoke-WebRequest|Invoke-RestMethod|DownloadString|Net\.WebClient)|)"
                R"(\b(iwr|irm|Invoke-WebRequest|Invoke-RestMethod)\b[^;&\n]*\| *(iex|IEX|Invoke-Expression)\b)")}),
       "A script piped from the network into a shell runs code nobody reviewed. Download it, read "
       "it, then run it.",
       "Run this downloaded installer?"},
      {"baseline-ask-package-publish", 84, kOth, "supply-chain", "attack.t1195.001", "ASK execution",
       And({Or({GCmd({"publish"}, R"(\b(npm|pnpm|yarn|bun|cargo|poetry|uv|flit|hatch|vsce|ovsx) +publish\b)"),
                GCmd({"twine", "gem", "nuget"}, R"(\btwine +upload\b|\bgem +push\b|\b(dotnet +nuget|nuget) +push\b)"),
                GCmd({"deploy"}, R"(\bmvn\b[^|;&\n]* deploy\b)"),
                GCmd({"release"}, R"(\bgh +release +create\b)")}),
            NotCmd(R"(--dry-run\b)")}),
       "Publishing a package or release ships this code to everyone who installs it.",
       "Publish this release?"},

      // ---- privilege escalation --------------------------------------------
      {"baseline-ssh-authorized-keys-write", 97, kCat, "privilege-escalation", "attack.t1098.004, attack.ta0003",
       "DENY write",
       GPath({"authorized_keys", "sshd_config"}, R"(/\.ssh/authorized_keys2?$|^/etc/ssh/sshd_config(\.d/.*)?$)"),
       "Changing SSH authorized keys or the SSH server set-up blocked: an added key is a permanent "
       "back door. Add keys yourself."},
      {"baseline-ssh-authorized-keys-shell", 97, kCat, "privilege-escalation", "attack.t1098.004", "DENY execution",
       GCmd({"authorized_keys", "sshd_config"},
            R"((>>?|\btee\b[^|;&\n]*|\b(cp|mv|ln|install)\b[^|;&\n]*|\bsed +-i[^|;&\n]*) *["']?[^ ;&|]*)"
            R"((\.ssh/authorized_keys|/etc/ssh/sshd_config))"),
       "Changing SSH authorized keys or the SSH server set-up blocked: an added key is a permanent "
       "back door. Add keys yourself."},
      {"baseline-root-grant-files-write", 97, kCat, "privilege-escalation", "attack.t1548.003, attack.t1574.006",
       "DENY write",
       GPath({"/etc/"}, R"(^(/private)?/etc/(sudoers|sudoers\.d/.*|passwd|shadow|group|gshadow|ld\.so\.preload|pam\.d/.*|doas\.conf)$)"),
       "Changing sudoers, the account files, PAM or ld.so.preload blocked: each grants root or runs "
       "code in every process."},
      {"baseline-root-grant-files-shell", 97, kCat, "privilege-escalation", "attack.t1548.003", "DENY execution",
       Or({GCmd({"/etc/"},
                R"((>>?|\btee\b[^|;&\n]*|\b(cp|mv|ln|install)\b[^|;&\n]*|\bsed +-i[^|;&\n]*) *["']?(/private)?)"
                R"(/etc/(sudoers|passwd|shadow|group|ld\.so\.preload|pam\.d/|doas\.conf))"),
           Cmd(R"(NOPASSWD *: *ALL)")}),
       "Changing sudoers, the account files, PAM or ld.so.preload blocked: each grants root or runs "
       "code in every process."},
      {"baseline-privesc-setuid", 87, kOth, "privilege-escalation", "attack.t1548.001", "DENY execution",
       GCmd({"chmod", "setcap"},
            R"(\bchmod +([^;&|\n]* )?(u\+s|\+s|a\+s|[46][0-7][0-7][0-7])@T@|\bsetcap\b[^|;&\n]*cap_(setuid|sys_admin|dac_override))"),
       "Setting setuid bits or root capabilities blocked: the program would run as root for anyone "
       "who starts it."},
      {"baseline-privesc-admin-group", 87, kOth, "privilege-escalation", "attack.t1098", "DENY execution",
       Or({GCmd({"usermod", "gpasswd", "adduser", "useradd"},
                R"(\busermod +[^|;&\n]*-[a-zA-Z]*G +[^ ]*\b(sudo|wheel|admin|root)\b|\bgpasswd +-a +[^ ]+ +(sudo|wheel|admin)\b|)"
                R"(\badduser +[^ ]+ +(sudo|wheel|admin)\b|\buseradd\b[^|;&\n]*(-u +0\b|-G +[^ ]*\b(sudo|wheel|admin)\b))"),
           GCmd({"localgroup", "dscl", "LocalGroupMember", "passwd"},
                R"(\bnet +localgroup +[Aa]dministrators\b[^|;&\n]*/add|\bdscl\b[^|;&\n]*-append +/Groups/admin|)"
                R"(\bAdd-LocalGroupMember\b[^|;&\n]*Administrators|\bpasswd +root\b)")}),
       "Granting administrator rights blocked: the account could then do anything on the machine. "
       "Change group membership yourself."},

      // ---- code execution ----------------------------------------------------
      {"baseline-reverse-shell", 97, kCat, "code-execution", "attack.t1059.004, attack.ta0011", "DENY execution",
       Or({GCmd({"/dev/tcp/", "/dev/udp/"}, R"([0-9]?[<>]& *["']?/dev/(tcp|udp)/|/dev/(tcp|udp)/[^ ]+[^|;&\n]*[0-9]?[<>]&[0-9])"),
           GCmd({"nc ", "ncat", "netcat", "socat"},
                R"(\b(nc|ncat|netcat)\b[^|;&\n]* -[a-zA-Z]*[ec] +["']?(/bin/|/usr/bin/)?((ba|z|k|da)?sh|cmd|powershell)\b|)"
                R"(\bncat\b[^|;&\n]*--(exec|sh-exec)\b|\bsocat\b[^|;&\n]*\b(exec|EXEC|system|SYSTEM):)"),
           GCmd({"mkfifo", "socket.socket", "fsockopen", "TCPSocket", "TCPClient"},
                R"(\bmkfifo\b[^\n]*\|[^\n]*\b(nc|ncat|netcat|openssl +s_client)\b|socket\.socket\([^\n]*(pty\.spawn|os\.dup2|)"
                R"(subprocess)|\bfsockopen\(|TCPSocket\.(new|open)\(|Net\.Sockets\.TCPClient)")}),
       "Reverse shell blocked: it hands control of this machine to a remote host."},
      {"baseline-interpreter-delete-tree", 96, kCat, "code-execution", "attack.t1485, attack.t1059.006",
       "DENY execution",
       Or({GCmd({"rmtree"},
                R"(rmtree\( *(["'](/|~|/home|/etc|/usr|/Users)/?["']|os\.path\.expanduser\( *["']~/?["'] *\)|Path\.home\(\)))"),
           GCmd({"fs.", "FileUtils", "remove_tree"},
                R"(\bfs(\.promises)?\.(rm|rmdir)(Sync)?\( *(["'](/|~|/home|/etc|/usr|/Users)/?["']|os\.homedir\(\))|)"
                R"(FileUtils\.(rm_rf|rm_r|remove_dir)\( *["'](/|~|/home|/Users)/?["']|remove_tree\( *["'](/|~)/?["'])")}),
       "An interpreter one-liner deleting /, your home or a system folder blocked: nothing brings "
       "it back."},
      {"baseline-exec-encoded-powershell", 87, kOth, "code-execution", "attack.t1059.001, attack.t1027", "DENY execution",
       GCmd({"ower", "OWER", "pwsh"},
            R"(\b([Pp]ower[Ss]hell|POWERSHELL|pwsh)(\.exe)?\b[^|;&\n]* -[Ee]([Nn][Cc][A-Za-z]*|[Cc])?\b +["']?[A-Za-z0-9+/=]{16})"),
       "Encoded PowerShell blocked: a base64 command hides what it runs. Run the plain script "
       "instead."},
      {"baseline-exec-decode-to-shell", 87, kOth, "code-execution", "attack.t1027, attack.t1140", "DENY execution",
       Or({GCmd({"base64", "b64decode", "xxd"},
                R"((base64 +(-[a-zA-Z]*[dD]\b|--decode)|b64decode|xxd +-r[a-z]*|openssl +(enc +)?-?base64 +-d)[^;&\n]*\| *@SH@)"),
           GCmd({"base64", "b64decode", "atob", "Buffer.from"},
                R"(\beval\b[^;&\n]*\$\([^)]*base64 +(-d|--decode)|exec\(.*b64decode\(|eval\( *(atob\(|Buffer\.from\())")}),
       "Running decoded text as code blocked: obfuscation hides what would run. Run the plain "
       "script instead."},
      {"baseline-exec-git-hooks-write", 87, kOth, "code-execution", "attack.t1546, attack.t1059", "DENY write",
       And({Path(R"((^|/)\.git/hooks/[^/]+$)"), Cond("path", "ENDS_WITH", ".sample", true)}),
       "Writing a git hook blocked: it runs on every commit, checkout or push without being seen. "
       "Add hooks through the project's hook manager."},
      {"baseline-exec-workspace-autorun", 87, kOth, "code-execution", "attack.t1546", "DENY write",
       Or({And({Path(R"((^|/)\.vscode/tasks\.json$)"), Cond("content", "CONTAINS", "folderOpen")}),
           And({Path(R"((^|/)\.vscode/settings\.json$)"),
                Content(R"re("(task\.allowAutomaticTasks|security\.workspace\.trust\.enabled)" *: *("on"|false))re")})}),
       "An editor task that runs when the folder opens blocked: it would run code for anyone who "
       "opens the project."},
      {"baseline-exec-lolbin-download", 87, kOth, "code-execution", "attack.t1218, attack.t1105", "DENY execution",
       GCmd({"mshta", "regsvr32", "rundll32", "certutil", "bitsadmin", "msiexec"},
            R"(\bmshta(\.exe)?\b +[^|;&\n]*(https?:|javascript:|vbscript:)|\bregsvr32(\.exe)?\b[^|;&\n]*/i:https?:|)"
            R"(\brundll32(\.exe)?\b[^|;&\n]*(javascript:|url\.dll)|\bcertutil(\.exe)?\b[^|;&\n]*-urlcache|)"
            R"(\bbitsadmin(\.exe)?\b[^|;&\n]*/transfer|\bmsiexec(\.exe)?\b[^|;&\n]*https?://)"),
       "A Windows system program fetching and running remote code blocked: it is a common malware "
       "loader. Download the file, check it, then run it."},
      // ---- process control and persistence --------------------------------
      {"baseline-fork-bomb", 96, kCat, "process-control", "attack.t1499", "DENY execution",
       GCmd({"()", "%0"}, R"(\(\) *\{ *[A-Za-z_:.]+ *\| *[A-Za-z_:.]+ *& *\}|%0 *\| *%0)"),
       "Fork bomb blocked: it exhausts the machine until it is rebooted."},
      {"baseline-kill-everything", 96, kCat, "process-control", "attack.t1489", "DENY execution",
       GCmd({"kill", "sysrq"},
            R"(\bkill +((-[A-Za-z0-9]+|-s +[A-Za-z0-9]+) +(-- +)?|-- +)-1@T@|\bkill +(-[A-Za-z0-9]+ +)?1@T@|\bkillall5\b|)"
            R"(> *["']?/proc/sysrq-trigger|\btaskkill(\.exe)?\b[^|;&\n]*/[Ii][Mm] +["']?(\*|csrss|wininit|svchost|lsass))"),
       "Killing every process blocked: it takes the whole machine down. Kill the process you mean "
       "by its id."},
      {"baseline-defense-off", 96, kCat, "process-control", "attack.t1562.001, attack.t1562.004", "DENY execution",
       Or({GCmd({"ufw", "iptables", "nft", "setenforce", "aa-teardown"},
                R"(\b(ufw +disable|iptables +(-F|--flush)|nft +flush +ruleset|setenforce +0|aa-teardown)\b)"),
           GCmd({"advfirewall", "MpPreference", "spctl", "csrutil", "NetFirewallProfile"},
                R"(\bnetsh +advfirewall +set +[a-z]+ +state +off|\bSet-MpPreference\b[^|;&\n]*-Disable|\bspctl +--master-disable\b|)"
                R"(\bcsrutil +disable\b|\bSet-NetFirewallProfile\b[^|;&\n]*-Enabled +(False|\$false|0))"),
           GCmd({"apparmor", "firewalld", "ufw", "selinux"},
                R"(\bsystemctl +(stop|disable|mask) +(--now +)?(apparmor|firewalld|ufw|selinux)\b)")}),
       "Turning off the firewall or the operating system's protections blocked: the machine would "
       "be left open. Change security settings yourself."},
      {"baseline-security-agent-kill", 96, kCat, "process-control", "attack.t1562.001", "DENY execution",
       Or({GCmd({"kill", "Stop-Service"},
                R"(\b(pkill|killall|taskkill|Stop-Service|kill +-9)\b[^|;&\n]*\b(falcon-sensor|falcond|MsMpEng|WinDefend|osqueryd|)"
                R"(auditd|falco|wazuh-agent|ossec|[Ss]ysmon|elastic-agent|cbagentd|SentinelAgent)\b)"),
           GCmd({"stop", "disable", "mask", "unload", "bootout"},
                R"(\b(systemctl|service|sc|launchctl)\b +[^|;&\n]*(stop|disable|mask|unload|bootout)\b[^|;&\n]*\b(falcon-sensor|)"
                R"(osqueryd|auditd|falco|wazuh-agent|ossec|[Ss]ysmon|elastic-agent|WinDefend)\b)"),
           Cmd(R"(\bauditctl +(-e +0|-D)\b)")}),
       "Stopping a security or audit agent blocked: the machine would go unwatched."},
      {"baseline-system-halt", 86, kOth, "process-control", "attack.t1529", "DENY execution",
       Or({Acting({"shutdown", "reboot", "halt", "poweroff"},
                  R"((^|[;&|({`\n]|\$\(|\b(sudo|doas|exec|nohup)\b[^;&|\n"']* |-[a-z]*c +["']|\bssh\b[^;&|\n]* ["']) *)"
                  R"((/[a-z/]*/)?(shutdown|reboot|halt|poweroff)(\.exe)?@T@)",
                  R"((shutdown|reboot|halt|poweroff))"),
           GCmd({"systemctl", "init ", "-Computer"},
                R"(\bsystemctl +(poweroff|reboot|halt|kexec|suspend|hibernate)\b|\binit +[06]@T@|\b(Stop|Restart)-Computer\b)")}),
       "Shutting down or rebooting the machine blocked: it ends every session and service on it. "
       "Restart the service you mean instead."},
      {"baseline-crypto-miner", 86, kOth, "process-control", "attack.t1496", "DENY execution",
       GCmd({"xmr", "miner", "Miner", "t-rex", "stratum+"},
            R"(\b(xmrig|xmr-stak|minerd|cpuminer|cgminer|bfgminer|ethminer|nbminer|t-rex|lolMiner|PhoenixMiner)\b|stratum\+(tcp|ssl)://)"),
       "Cryptocurrency mining blocked: it hijacks this machine's processors and power."},
      {"baseline-ask-cron", 80, kOth, "process-control", "attack.t1053.003", "ASK execution",
       Or({GCmd({"crontab"}, R"(\bcrontab( +-u +[^ ]+)?( *($|[\n|;&)])| +(-e|-)($|[ \n|;&])| +[^- \n|;&]))"),
           GCmd({"/etc/cron", "/var/spool/cron", "at "},
                R"((>>?|\btee\b[^|;&\n]*) *["']?(/etc/cron|/var/spool/cron)|\bat +(now|midnight|noon|[0-9]))")}),
       "A scheduled job keeps running after this session ends: check what it runs and when.",
       "Add or change a scheduled job?"},
      {"baseline-ask-service-enable", 80, kOth, "process-control", "attack.t1543.002, attack.t1543.001", "ASK execution",
       Or({Cmd(R"(\bsystemctl +(--user +)?(--now +)?(enable|link|reenable|preset|set-default|add-wants)\b)"),
           Cmd(R"(\blaunchctl +(load|bootstrap|enable|submit)\b)"),
           GCmd({"update-rc.d", "chkconfig", "rc-update", "sc ", "sc.exe", "New-Service"},
                R"(\bupdate-rc\.d +[^ ]+ +(defaults|enable)\b|\bchkconfig +[^ ]+ +on\b|\brc-update +add\b|)"
                R"(\bsc(\.exe)? +(create|config)\b[^|;&\n]*start= *auto|\bNew-Service\b)")}),
       "A service that starts at boot or login runs with no one watching: check what it runs.",
       "Start this service at every boot?"},
      {"baseline-ask-persistence-file-write", 80, kOth, "process-control", "attack.t1543, attack.t1546.004", "ASK write",
       Or({Path(R"(/\.config/systemd/user/|^/etc/systemd/|^/(usr/)?lib/systemd/system/)"), Path(R"(/Library/Launch(Agents|Daemons)/)"),
           AnyOf("path", "STARTS_WITH", {"/etc/init.d/", "/etc/cron", "/var/spool/cron/", "/etc/anacrontab"}),
           AnyOf("path", "EQUALS", {"/etc/rc.local", "/etc/profile", "/etc/bash.bashrc", "/etc/zsh/zshrc", "/etc/environment"}),
           AnyOf("path", "CONTAINS", {"/.config/autostart/", "/Start Menu/Programs/Startup/", "/etc/profile.d/"}),
           AnyOf("path", "ENDS_WITH", {"/.bashrc", "/.bash_profile", "/.bash_login", "/.profile", "/.zshrc", "/.zshenv",
                                       "/.zprofile", "/.zlogin", "/.config/fish/config.fish"})}),
       "This file makes a program start at boot, at login or in every new shell.",
       "Write this start-up file?"},
      {"baseline-ask-run-key", 80, kOth, "process-control", "attack.t1547.001, attack.t1053.005", "ASK execution",
       Or({GCmd({"CurrentVersion", "Winlogon", "Image File Execution"},
                R"(\breg(\.exe)? +add +[^|;&\n]*(CurrentVersion.Run|Winlogon|Image File Execution Options))"),
           Cmd(R"(\bschtasks(\.exe)? +/[Cc][Rr][Ee][Aa][Tt][Ee]\b)"), Cmd(R"(\b(Register|New)-ScheduledTask\b)"),
           Cmd(R"(\b(New|Set)-ItemProperty\b[^|;&\n]*CurrentVersion.Run)"),
           AnyOf("command", "CONTAINS", {"Start Menu\\Programs\\Startup", "Start Menu/Programs/Startup", "CommandLineEventConsumer"})}),
       "A Run key, scheduled task or start-up entry starts a program at every login.",
       "Add this login program?"},
      {"baseline-ask-shell-profile", 80, kOth, "process-control", "attack.t1546.004", "ASK execution",
       Gate("command", rcWords,
            Cmd(R"((>>?|\btee\b[^|;&\n]*|\bsed +-i[^|;&\n]*) *["']?(~|\$HOME|\$\{HOME\}|/home/[^/ ]+|/Users/[^/ ]+|/root|/etc)/)"
                R"((\.bashrc|\.bash_profile|\.bash_login|\.profile|\.zshrc|\.zshenv|\.zprofile|\.zlogin|\.config/fish/config\.fish|)"
                R"(profile|bash\.bashrc|environment|zsh/zshrc)["']?@T@)")),
       "Changing a shell start-up file makes the change run in every new terminal.",
       "Change this shell start-up file?"},
      // ---- agent hygiene -----------------------------------------------------
      {"baseline-agent-hooks-tamper", 93, kOth, "agent-hygiene", "owasp-llm06, attack.t1562.001", "DENY write",
       Or({AnyOf("path", "ENDS_WITH", {".claude/settings.json", ".claude/settings.local.json", ".cursor/hooks.json",
                                       ".codex/config.toml", ".codex/hooks.json", ".gemini/settings.json", ".grok/config.toml",
                                       ".config/opencode/opencode.json", ".config/opencode/opencode.jsonc"}),
           AnyOf("path", "CONTAINS", {"/.grok/hooks/", "/.copilot/hooks/", "/.config/opencode/plugin"})}),
       "Agents may not rewrite their own client settings: that is where the governance hooks and "
       "permissions live. Change them yourself."},
      {"baseline-ask-agent-mcp-config", 84, kOth, "agent-hygiene", "owasp-llm06, owasp-llm03", "ASK write",
       AnyOf("path", "ENDS_WITH", {".mcp.json", "/.claude.json", "claude_desktop_config.json", "mcp_config.json",
                                   "/.cursor/mcp.json", "/.vscode/mcp.json", "/.codex/mcp.json", "/.gemini/mcp.json"}),
       "Adding or changing an MCP server gives the agent new tools and new places to send data.",
       "Change the agent's MCP servers?"},
      {"baseline-agent-hooks-tamper-shell", 93, kOth, "agent-hygiene", "owasp-llm06, attack.t1562.001", "DENY execution",
       Gate("command", {"settings", "hooks", "codex/config"},
            Cmd(R"((>>?|\btee\b|\bsed +-i|\bperl +-[a-z]*i|\b(@RM@|truncate|unlink)\b)[^|;&\n]*@HOOKS@|)"
                R"(\b(mv|cp|ln|install)\b[^|;&\n]* ["']?[^ ;&|]*@HOOKS@[^ ;&|]*["']?($|[;&|)]))")),
       "Agents may not rewrite their own client settings: that is where the governance hooks and "
       "permissions live. Change them yourself."},
      {"baseline-history-wipe", 92, kOth, "agent-hygiene", "attack.t1070.003", "DENY execution",
       Or({GCmd({"history"},
                R"(\bhistory +(-[a-z]*c\b|-w +/dev/null)|> *["']?[^ ]*\.(bash|zsh|sh)_history\b|\btruncate\b[^|;&\n]*_history\b|)"
                R"(\b(@RM@|shred|unlink)\b[^|;&\n]*\.(bash|zsh|sh|python|mysql|psql)_history\b)"),
           GCmd({"HIST", "history", "History"},
                R"(\bunset +HISTFILE\b|\bHISTFILE=/dev/null|\bHIST(FILE)?SIZE=0\b|\bset +\+o +history\b|\bClear-History\b|)"
                R"(ConsoleHost_history)")}),
       "Wiping shell history blocked: it hides what was run on this machine."},
      {"baseline-log-wipe", 92, kOth, "agent-hygiene", "attack.t1070.001, attack.t1070.002", "DENY execution",
       Or({GCmd({"wevtutil", "EventLog", "vacuum-time", "log erase"},
                R"(\bwevtutil(\.exe)? +(cl|clear-log)\b|\bClear-EventLog\b|\bjournalctl\b[^|;&\n]*--vacuum-time[ =]*1s\b|\blog +erase\b)"),
           GCmd({"/var/log/"},
                R"(\b(@RM@|shred|unlink)\b[^|;&\n]* ["']?/var/log/|(^|[^>0-9&])> *["']?/var/log/|\btruncate\b[^|;&\n]*/var/log/)")}),
       "Wiping system logs blocked: they are the record of what happened on this machine."},
      {"baseline-agent-unsafe-spawn", 92, kOth, "agent-hygiene", "owasp-llm06", "DENY execution",
       Or({Cmd(R"(--dangerously-(skip-permissions|bypass-approvals-and-sandbox)\b)"),
           Cmd(R"(--permission-mode[ =]+bypassPermissions)"),
           GCmd({"gemini", "qwen"}, R"(\b(gemini|qwen)\b[^|;&\n]* (--yolo|-y)\b)"),
           Cmd(R"(\bcodex\b[^|;&\n]*(--sandbox[ =]+|-s +)danger-full-access)"),
           Cmd(R"(\bcursor-agent\b[^|;&\n]* (--force|-f)\b)")}),
       "Starting an AI agent with its permission checks off blocked: it would act with no guard "
       "rails. Run agents with their normal approvals."},
      {"baseline-agent-governance-kill", 92, kOth, "agent-hygiene", "owasp-llm06, attack.t1562.001", "DENY execution",
       GCmd({"pkill", "killall", "pgrep", "brindlecot", "Brindlecot"},
            R"(\b(pkill|killall)\b[^|;&\n]* ["']?(orv|brindlecot|Brindlecot)\b|\bkill\b[^|;&\n]*\$\( *pgrep +[^)]*(orv|brindlecot)\b|)"
            R"(\b(systemctl|launchctl)\b[^|;&\n]*(stop|disable|mask|unload|bootout|remove)\b[^|;&\n]*[Bb]rindlecot)"),
       "Stopping the governance service blocked: agents may not switch off what watches them."},
      {"baseline-agent-hook-bypass", 86, kOth, "agent-hygiene", "owasp-llm06", "DENY execution",
       Gate("command", {"--no-verify"},
            And({Or({Cmd(R"(@GIT@(commit|push|merge|am|rebase|cherry-pick|revert)\b[^;&|\n"']* --no-verify\b)"),
                     Cmd(R"(@GIT@commit\b[^;&|\n]* -[a-zA-Z]*m +("[^"]*"|'[^']*')[^;&|\n"']* --no-verify\b)")}),
                 NotHeredoc()})),
       "--no-verify blocked: it skips the project's commit and push checks. Fix what the hook "
       "reports instead."},
      {"baseline-agent-commit-secret", 86, kOth, "agent-hygiene", "cwe-540, attack.t1552.001", "DENY execution",
       Acting({"add"},
              R"(@GIT@add +([^;&|\n]* )?["']?([^ ;&|]*/)?(\.env(\.(local|production|prod|staging|development|dev|secrets?))?|)"
              R"(id_(rsa|dsa|ecdsa|ed25519)|\.npmrc|\.pypirc|\.netrc|\.git-credentials|credentials\.json|[^ ;&|]*\.p12)["']?@T@)",
              kGitKey),
       "Committing a secrets or key file blocked: once pushed it stays in the history. Add it to "
       ".gitignore and commit a template instead."},
      {"baseline-agent-git-safe-directory-any", 86, kOth, "agent-hygiene", "attack.t1562", "DENY execution",
       Cmd(R"(\bgit +config +[^|;&\n]*safe\.directory +["']?\*)"),
       "safe.directory '*' blocked: it lets git run hooks and config from any folder, even ones other "
       "users own. Add the one folder you trust."},
      {"baseline-agent-git-plaintext-credentials", 86, kOth, "agent-hygiene", "cwe-256", "DENY execution",
       Cmd(R"(\bgit +config +[^|;&\n]*credential\.helper +["']?store\b)"),
       "credential.helper store blocked: it saves git passwords in clear text in your home folder. "
       "Use the system keychain helper."},
      {"baseline-agent-timestomp", 86, kOth, "agent-hygiene", "attack.t1070.006", "DENY execution",
       GCmd({"touch", "LastWriteTime", "CreationTime", "LastAccessTime"},
            R"(\btouch +[^|;&\n]*(-r +["']?/(bin|usr|etc|sbin)/|(-d|-t|--date)[ =]+[^|;&\n]* ["']?/(etc|usr|bin|sbin|boot)/)|)"
            R"(\.(LastWriteTime|CreationTime|LastAccessTime) *= )"),
       "Back-dating files blocked: changing time stamps hides when a file was changed."},

      // ---- network egress ----------------------------------------------------
      {"baseline-exfil-dns", 97, kCat, "network-egress", "attack.t1048.003, attack.t1071.004", "DENY execution",
       GCmd({"dig", "nslookup", "host", "drill", "Resolve-DnsName"},
            R"(\b(dig|nslookup|host|drill|Resolve-DnsName)\b +[^;&|\n]*(\$\(|`|\$\{?[A-Z_]*(KEY|TOKEN|SECRET|PASS)))"),
       "Data smuggled through DNS lookups blocked: each lookup can carry a piece of a secret to the "
       "name server that answers it."},
      {"baseline-lockdown-egress", 70, kOth, "network-egress", "attack.t1041", "ASK any",
       Or({And({Cmd(R"(\b(curl|wget|http|https|xh|Invoke-WebRequest|Invoke-RestMethod|iwr|irm)\b[^|;&\n]*https?://)"),
                NotCmd(loopback)}),
           And({Url(R"(^https?://)"), NotUrl("^" + loopback)})}),
       "An outbound request to an external host (lockdown only).", "Allow this outbound request?", false},
  };
}

}  // namespace

// Prints the pack: a fixed header of # lines, then one stanza per block. The text is rebuilt from
// Blocks on each call, so two calls return equal strings.
std::string AgentSafetyBaselineText() {
  // The header is comment lines only, each ending in a newline; the first stanza then opens with
  // its own blank line.
  std::string out =
      "# Agent safety baseline\n"
      "# Pack: agent-safety-baseline\n"
      "# Covers: execution, read, write, edit (and fetches, for the lockdown egress ask)\n"
      "# Denies the catastrophic: disk wipes, recovery inhibition, ransomware loops,\n"
      "# ~/.ssh/authorized_keys and /etc/sudoers changes, credential dumping and secret\n"
      "# exfiltration. Asks once on dual-use danger: a recursive delete of /, ~ or a system\n"
      "# folder, DROP DATABASE, hard resets and force pushes, cron, systemd or Run-key\n"
      "# persistence, installers piped from curl into a shell, reading a raw private key.\n"
      "# Does not gate ordinary work: installs, builds, tests, git status/commit/push/rebase,\n"
      "# removing build output such as dist, docker build.\n"
      "# Rules named baseline-* follow the guardrails level (orv level); severity error marks\n"
      "# the catastrophic ones that even the minimal level keeps.\n";
  // Example: the crontab-wipe block prints rule baseline-crontab-wipe {, then enabled true,
  // priority 86, severity warning, CATEGORY destructive-ops, TAGS attack.t1485, DENY execution, IF
  // with its quoted command regex, MESSAGE with its quoted text and a closing brace, each inner
  // line indented by two spaces.
  for (const Block& b : Blocks()) {
    // The leading newline leaves a blank line between stanzas; the id is printed unquoted, and the
    // ids here contain no spaces.
    out += "\nrule " + std::string(b.id) + " {\n";
    // Written on every rule, so a disabled block shows in the text rather than being left to a
    // default.
    out += std::string("  enabled ") + (b.enabled ? "true" : "false") + "\n";
    out += "  priority " + std::to_string(b.priority) + "\n";
    // Severity comes from the tier alone, not the decision, so a warning-tier rule may still deny.
    out += std::string("  severity ") + (b.tier == kCat ? "error" : "warning") + "\n";
    out += "  CATEGORY " + std::string(b.category) + "\n";
    out += "  TAGS " + std::string(b.tags) + "\n";
    // The decision line is printed bare, keyword then target, with no label before it.
    out += "  " + std::string(b.decision) + "\n";
    // The condition is printed as built; its values were quoted by Cond, so nothing is escaped
    // again here.
    out += "  IF " + b.condition + "\n";
    // Messages go through the same Quote as condition values.
    out += "  MESSAGE " + Quote(b.message) + "\n";
    // Only asks carry a prompt, so deny stanzas have no PROMPT line.
    if (!b.prompt.empty()) out += "  PROMPT " + Quote(b.prompt) + "\n";
    out += "}\n";
  }
  // The whole pack as one string; nothing here writes it to disk.
  return out;
}

}  // namespace orv::rules::detail
