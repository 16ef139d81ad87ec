#include "cli/man/man.h"

#include <unistd.h>

#include <ostream>

#include "base/platform.h"
#include "base/proc_attached.h"
#include "base/stdstreams.h"

namespace orv::cli {

namespace {

constexpr std::string_view kRulesReference = R"ref(ORV RULES DSL — COMPLETE REFERENCE
==================================

Rules live in .rules files, one directive per line. Lines starting with #
are comments (a comment may also end a condition line, no other line).
Keywords are case-sensitive; indentation is free. An optional first line
"# version 1" names the language version.

STRUCTURE
---------

  rule block-force-push {
    priority 90
    severity error
    enabled true
    DENY execution
    IF command CONTAINS "git push --force"
    OR command CONTAINS "git push -f"
    MESSAGE "Force-pushing rewrites shared history. Push a new commit instead."
  }

  rule <id> {            id: letters, digits, "-" and "_"; "}" closes it
  priority <0-100>       default 50; higher priorities are checked first
  severity <level>       error, warning or info; default warning
  enabled <true|false>   default true; a disabled rule never matches
  <DECISION> <target>    what happens on a match; default LOG any
  IF <condition>         starts a condition; several IF lines are alternatives
  OR <condition>         another alternative for the IF line above it
  MESSAGE "<text>"       required: the reason shown to the agent and audited
  PROMPT "<text>"        required for ASK: the question put to the human
  SUBSTITUTE "<text>"    required for FORCE: what runs instead
  CONTEXT "<text>"       optional: guidance for the agent
  RUN "<command>"        optional trigger (see TRIGGERS)
  WEBHOOK "<url>"        optional trigger (see TRIGGERS)
  EXCEPTION <id> { }     optional waiver block (see EXCEPTIONS)
  CATEGORY <word>        optional label, such as destructive-ops
  TAGS a,b,c             optional labels: letters, digits, . _ : -

Values are double-quoted: \" is a quote, \\ a backslash, and any other
backslash stays as written (regular expressions keep their escapes).
Every rule needs a MESSAGE and, unless AMBIENT, at least one IF line.

AMBIENT KNOWLEDGE RULES
-----------------------

  rule test-layout {
    AMBIENT
    MESSAGE "Tests run with: make test"
    CONTEXT "Unit tests sit beside the code in *_test files; run make test."
  }

An AMBIENT rule carries project knowledge and never gates a tool call: the
MESSAGE is its headline, the CONTEXT the text surfaced to the agent at the
start of a session. No IF/OR lines, no decision line. See: orv recall

EXCEPTIONS
----------

A per-rule waiver, inside the rule block:

    EXCEPTION release-branch {
      REASON accepted_risk
      JUSTIFICATION "Release managers rebase the release branch"
      CREATED_BY "alice@example.com"
      EXPIRES "30d"
      APPROVED_BY "bob@example.com"
      SOURCE "SEC-142"
      IF command CONTAINS "origin release"
      OR command CONTAINS "origin hotfix"
    }

Required: REASON, JUSTIFICATION (at least 10 characters) and CREATED_BY.
Optional: CREATED_AT, LAST_REVIEWED (RFC 3339 times), EXPIRES (an RFC 3339
time or a duration: digits and one of s m h d w M y, such as 30d, 6M, 1y),
APPROVED_BY, SOURCE, NOTE, and IF/OR lines that narrow the waiver.

REASON CODES
------------

  false_positive        nothing is wrong here
  accepted_risk         a real risk, accepted      needs EXPIRES and APPROVED_BY
  compensating_control  another control covers it  needs EXPIRES and APPROVED_BY
  mitigated             reduced by other means     needs EXPIRES
  not_applicable        the rule does not fit here
  wont_fix              known, no remedy planned
  temporary             a time-boxed bypass        needs EXPIRES
  deprecated_path       code about to be removed   needs EXPIRES
  maintenance_window    an operational window      needs EXPIRES
  vendor_dependency     caused upstream            needs EXPIRES

DECISIONS
---------

  DENY     block the call; the agent sees the MESSAGE
  ALLOW    let the call through
  LOG      let it through and record it (the default)
  SHADOW   record the match silently; nothing is shown
  ASK      hold the call until a human approves it (PROMPT required)
  FORCE    run the SUBSTITUTE instead (SUBSTITUTE required)

TRIGGERS
--------

  RUN "<command>"   runs a command when the rule matches
  WEBHOOK "<url>"   posts to a URL when the rule matches

Both are fire-and-forget, with a JSON payload of tool, input, rule_id,
decision and matched_pattern. The webhook times out after 5 s. Failures are
logged and never change the verdict.

TARGETS
-------

  execution  shell commands     search   grep, glob, find, ls
  read       file reads         agent    sub-agents and tasks
  write      file writes        network  web fetch and search
  edit       file edits         any      every tool call

FIELDS
------

  command      the shell command
  path         the file or target path
  content      the text being written
  tool         the tool name
  input.<key>  a top-level string of the tool input (input.url)

OPERATORS
---------

  CONTAINS       the value occurs in the field
  EQUALS         the field is exactly the value
  STARTS_WITH    the field begins with the value
  ENDS_WITH      the field ends with the value
  GLOB           the whole field matches a glob (* ? ** [a-z])
  REGEX          a regular expression matches anywhere in the field
  MATCHES        another name for REGEX
  WORD           the value occurs as a whole word
  LINE_CONTAINS  some line contains the value, outside // comments
  LINE_REGEX     a regex matches some line, outside // comments
  LENGTH_GT      the field is longer than N bytes
  LENGTH_LT      the field is shorter than N bytes
  TOKENS_GT      more than N tokens (tokens estimated as bytes / 4)
  TOKENS_LT      fewer than N tokens

Numeric operators never match a value that is not a whole number. Matching
is case-sensitive. NOT negates one condition, before or after the field:
  IF command NOT STARTS_WITH "git "

REGEX and LINE_REGEX use orv's own dialect, linear in the input: . ^ $
[...] [^...], \d \w \s \D \W \S (inside brackets too), \b \n \r \t,
(...) (?:...) (?=...) (?!...), | and * + ? {n} {n,} {n,m} (counts up to 20).
Lazy quantifiers (*? +? ??), back-references, \A \Z \z \B, \x.. and \p{...}
are refused: a refused pattern matches every input, so its rule still fires.

CONDITIONS
----------

  IF command CONTAINS "curl" AND command CONTAINS "| sh"
  IF path GLOB "**/.env" OR path GLOB "**/*.pem"
  IF (tool EQUALS "Bash" OR tool EQUALS "Shell") AND command WORD "rm"

AND binds tighter than OR: a OR b AND c means a OR (b AND c). Parentheses
group, and expand to the equivalent OR groups: (a OR b) AND c becomes
(a AND c) OR (b AND c). An AND line applies to everything since the last IF.

PRIORITY GUIDE
--------------

  90-100  catastrophic: data loss, credential theft, disabling governance
  70-89   security: secrets, privilege escalation, supply chain
  50-69   policy: team conventions, risky defaults
  30-49   hygiene: style and best practice
  10-29   observation: LOG and SHADOW rules

QUICK START
-----------

  orv new --name=<kebab-id> --decision=deny --target=execution \
      --field=command --op=CONTAINS --value=<text>    scaffold a rule file
  orv lint             check the .rules files
  orv list             show the loaded rules
  orv recall [query]   show ambient knowledge
  orv man              this reference

FILES
-----

  .brindlecot/rules/*.rules     the project's rules
  .brindlecot/presets/*.rules   starter presets, copied into rules/ to use
  .brindlecot/config.toml       project configuration
  ~/.brindlecot/rules.db        the local store that rules are synced into
)ref";

}  // namespace

std::string_view rulesReference() { return kRulesReference; }

void runMan(cmdline::Command& cmd) {
  std::ostream& out = cmd.OutOrStdout();
  // Only the process's own standard output can be a terminal worth paging.
  if (&out == &base::Stdout() && base::IsTerminal(STDOUT_FILENO)) {
    std::string pager = base::Getenv("PAGER");
    if (pager.empty()) pager = "less";
    // The pager is started by its name alone, with no arguments.
    base::AttachedRun run{.argv = {pager}, .stdin_data = std::string(kRulesReference)};
    if (!base::LookupEnv("LESS")) run.extra_env.push_back("LESS=-R");
    base::Stdout().flush();
    base::Result<int> code = base::RunAttached(run);
    if (code && *code == 0) return;
  }
  cmd.Out(kRulesReference);
}

std::unique_ptr<cmdline::Command> newManCmd() {
  return cmdline::Command::New({
      .use = "man",
      .short_help = "Print the complete .rules DSL reference (designed for AI agent context)",
      .long_help = "Prints the full .rules DSL syntax reference to stdout. Pipes through $PAGER "
                   "when interactive.",
      .args = cmdline::ArbitraryArgs(),
      .run = [](cmdline::Command& cmd, const cmdline::Args&) -> base::Status {
        runMan(cmd);
        return base::Ok();
      },
  });
}

}  // namespace orv::cli
