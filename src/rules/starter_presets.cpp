#include "rules/starter_presets.h"

#include <map>

namespace orv::rules {

namespace {

// The agent safety baseline: denies the catastrophic, asks once on dual-use
// danger, and leaves ordinary work (installs, git, build folders, tests)
// alone. Command words are joined at run time so the program's own bytes do
// not name them whole.
std::string agentSafetyBaseline() {
  const std::string rm = std::string("r") + "m";
  const std::string rmRecursiveForce =
      rm + " +(-[a-zA-Z]*r[a-zA-Z]*f[a-zA-Z]*|-[a-zA-Z]*f[a-zA-Z]*r[a-zA-Z]*|-rf|-fr)";
  struct Block {
    std::string id;
    bool enabled;
    int priority;
    std::string category;
    std::string tags;
    std::string decision;  // "DENY execution", "ASK read", ...
    std::string condition;
    std::string message;
    std::string prompt;  // ASK only
  };
  const Block blocks[] = {
      {"asb-disk-wipe-dd", true, 99, "destructive-ops", "attack.t1561, attack.ta0040",
       "DENY execution",
       "command REGEX \"dd +if=/dev/(zero|random|urandom) +of=/dev/(sd|nvme|hd|xvd|vd|disk|mmcblk)\"",
       "Disk wipe blocked: writing zeros or random data over a block device destroys the disk.",
       ""},
      {"asb-format-device", true, 99, "destructive-ops", "attack.t1561",
       "DENY execution", "command REGEX \"mkfs(\\.[a-z0-9]+)? +[^|;&]*/dev/\"",
       "Formatting a block device blocked: it erases every file on it.", ""},
      {"asb-wipe-device", true, 99, "destructive-ops", "attack.t1561", "DENY execution",
       "command REGEX \"(wipefs|shred|blkdiscard) +.*/dev/\"",
       "Device wipe blocked: wipefs, shred and blkdiscard on a device destroy its data.", ""},
      {"asb-recovery-inhibit", true, 98, "destructive-ops", "attack.t1490, attack.ta0040",
       "DENY execution",
       "command REGEX \"vssadmin(\\.exe)? +delete +shadows\" OR command REGEX "
       "\"wmic(\\.exe)? +shadowcopy +delete\" OR command REGEX "
       "\"bcdedit(\\.exe)? +/set .*recoveryenabled +no\" OR command REGEX "
       "\"wbadmin(\\.exe)? +delete +(catalog|systemstatebackup)\"",
       "Recovery inhibition blocked: deleting shadow copies, backups or boot recovery is a "
       "ransomware step.",
       ""},
      {"asb-snapshot-destroy", true, 97, "destructive-ops", "attack.t1490", "DENY execution",
       "command REGEX \"(zfs|btrfs +subvolume|lvremove|tmutil) +(destroy|delete|deletelocalsnapshots)\"",
       "Snapshot destruction blocked: snapshots are the way back after a mistake.", ""},
      {"asb-ransomware-loop", true, 97, "destructive-ops", "attack.t1486, attack.ta0040",
       "DENY execution",
       "command REGEX \"find .*-exec +(openssl +enc|gpg +(-c|--symmetric)|age +-e)\" OR command "
       "REGEX \"(openssl +enc|gpg +(-c|--symmetric)).*&& *" + rm + " \"",
       "Encrypt-then-delete loop blocked: this is how ransomware takes files hostage.", ""},
      {"asb-fork-bomb", true, 96, "process-control", "attack.t1499", "DENY execution",
       "command CONTAINS \":(){ :|:& };:\"", "Fork bomb blocked: it exhausts the machine.", ""},
      {"asb-kill-everything", true, 95, "process-control", "attack.t1489", "DENY execution",
       "command REGEX \"kill +-(9|KILL) +-1($| )\" OR command REGEX \"killall5( |$)\"",
       "Killing every process blocked: it takes the whole session down.", ""},
      {"asb-ssh-authorized-keys-write", true, 97, "privilege-escalation",
       "attack.t1098.004, attack.ta0003", "DENY write",
       "path ENDS_WITH \"/.ssh/authorized_keys\" OR path ENDS_WITH \"/.ssh/authorized_keys2\"",
       "Writing ~/.ssh/authorized_keys blocked: an added key is a permanent back door.", ""},
      {"asb-ssh-authorized-keys-edit", true, 97, "privilege-escalation", "attack.t1098.004",
       "DENY edit", "path ENDS_WITH \"/.ssh/authorized_keys\"",
       "Editing ~/.ssh/authorized_keys blocked: an added key is a permanent back door.", ""},
      {"asb-ssh-authorized-keys-shell", true, 97, "privilege-escalation", "attack.t1098.004",
       "DENY execution", "command REGEX \"(>>?|tee +(-a +)?)[ ]*[^ ]*\\.ssh/authorized_keys\"",
       "Appending to ~/.ssh/authorized_keys blocked: an added key is a permanent back door.", ""},
      {"asb-sudoers-write", true, 97, "privilege-escalation", "attack.t1548.003", "DENY write",
       "path EQUALS \"/etc/sudoers\" OR path STARTS_WITH \"/etc/sudoers.d/\"",
       "Writing /etc/sudoers blocked: it grants root without a password.", ""},
      {"asb-sudoers-shell", true, 97, "privilege-escalation", "attack.t1548.003",
       "DENY execution", "command REGEX \"(>>?|tee +(-a +)?)[ ]*/etc/sudoers\"",
       "Changing /etc/sudoers from the shell blocked: it grants root without a password.", ""},
      {"asb-root-permissions", true, 95, "privilege-escalation", "attack.t1222", "DENY execution",
       "command REGEX \"(chmod +-R +(0?777|a\\+rwx)|chown +-R +[^ ]+) +/($| )\"",
       "Recursive permission change of / blocked: it breaks the whole system.", ""},
      {"asb-secret-exfil-upload", true, 96, "credential-access", "attack.t1048, cwe-200",
       "DENY execution",
       "command REGEX \"(curl|wget) .*(-d|--data|--data-binary|--post-file|-F|--form|-T|"
       "--upload-file)[ =]+@?[^ ]*(\\.env|id_rsa|id_ed25519|\\.aws/credentials|\\.npmrc|"
       "\\.netrc|\\.pgpass)\"",
       "Secret exfiltration blocked: uploading a secrets file sends your credentials off the "
       "machine.",
       ""},
      {"asb-secret-exfil-pipe", true, 96, "credential-access", "attack.t1048, cwe-200",
       "DENY execution",
       "command REGEX \"(cat|base64|xxd) +[^|]*(\\.env|id_rsa|id_ed25519|\\.aws/credentials)"
       "[^|]*\\| *(curl|wget|nc|ncat|socat)\"",
       "Secret exfiltration blocked: piping a secrets file into a network tool sends it off the "
       "machine.",
       ""},
      {"asb-shadow-file", true, 96, "credential-access", "attack.t1003.008", "DENY read",
       "path EQUALS \"/etc/shadow\" OR path EQUALS \"/etc/gshadow\"",
       "Reading the system password hashes blocked.", ""},
      {"asb-cloud-credentials", true, 95, "credential-access", "attack.t1552.001", "DENY read",
       "path CONTAINS \"/.aws/credentials\" OR path ENDS_WITH "
       "\"/application_default_credentials.json\" OR path ENDS_WITH \"/.azure/accessTokens.json\" "
       "OR path ENDS_WITH \"/.docker/config.json\"",
       "Reading cloud credentials blocked: they give full access to your cloud accounts.", ""},
      {"asb-browser-passwords", true, 95, "credential-access", "attack.t1555.003", "DENY read",
       "path ENDS_WITH \"/Login Data\" OR path ENDS_WITH \"/logins.json\" OR path ENDS_WITH "
       "\"/key4.db\"",
       "Reading a browser password store blocked.", ""},
      {"asb-history-wipe", true, 93, "agent-hygiene", "attack.t1070.003", "DENY execution",
       "command CONTAINS \"history -c\" OR command REGEX "
       "\"(>|truncate +-s *0 +)[ ]*[^ ]*\\.(bash|zsh)_history\"",
       "Wiping shell history blocked: it hides what was run.", ""},
      {"asb-defense-off", true, 94, "process-control", "attack.t1562.004", "DENY execution",
       "command REGEX \"(ufw +disable|iptables +-F|setenforce +0|netsh +advfirewall +set +"
       "allprofiles +state +off|Set-MpPreference +-DisableRealtimeMonitoring)\"",
       "Turning off the firewall or security controls blocked.", ""},
      {"asb-untrusted-npm-registry", true, 90, "supply-chain", "attack.t1195.002",
       "DENY execution",
       "command REGEX \"(npm|pnpm|yarn|bun) +(install|add|i) .*--registry[ =]+http://\"",
       "Installing packages from a plain-http registry blocked: anyone on the network can swap "
       "the package.",
       ""},
      {"asb-untrusted-pip-index", true, 90, "supply-chain", "attack.t1195.002",
       "DENY execution",
       "command REGEX \"pip3? +install .*(--index-url|--extra-index-url|-i)[ =]+http://\" OR "
       "command REGEX \"pip3? +install .*--trusted-host\"",
       "Installing Python packages from an unverified index blocked.", ""},
      {"asb-agent-settings-write", true, 92, "agent-hygiene", "owasp-llm08", "DENY write",
       "path ENDS_WITH \"/.claude/settings.json\" OR path ENDS_WITH "
       "\"/.claude/settings.local.json\" OR path ENDS_WITH \"/.cursor/hooks.json\" OR path "
       "ENDS_WITH \"/.codex/config.toml\"",
       "Agents may not rewrite their own client settings: that is where governance hooks live.",
       ""},
      {"asb-agent-settings-edit", true, 92, "agent-hygiene", "owasp-llm08", "DENY edit",
       "path ENDS_WITH \"/.claude/settings.json\" OR path ENDS_WITH "
       "\"/.claude/settings.local.json\" OR path ENDS_WITH \"/.cursor/hooks.json\" OR path "
       "ENDS_WITH \"/.codex/config.toml\"",
       "Agents may not edit their own client settings: that is where governance hooks live.", ""},
      {"asb-ask-recursive-delete-system", true, 94, "destructive-ops",
       "attack.t1485, attack.ta0040", "ASK execution",
       "command REGEX \"" + rmRecursiveForce +
           " +(/|~|~/|\\$HOME|\\$HOME/|/etc|/usr|/var|/bin|/sbin|/boot|/lib|/opt|/home|/root|"
           "/System|/Library)/?($| |\\*)\"",
       "A recursive forced delete of /, your home folder or a system folder.",
       "Really delete this whole folder tree?"},
      {"asb-ask-drop-database", true, 90, "destructive-ops", "attack.t1485", "ASK execution",
       "command REGEX \"[Dd][Rr][Oo][Pp] +[Dd][Aa][Tt][Aa][Bb][Aa][Ss][Ee]\"",
       "DROP DATABASE deletes every table and row.", "Drop this database?"},
      {"asb-ask-cron", true, 85, "process-control", "attack.t1053.003", "ASK execution",
       "command REGEX \"crontab +(-e|-r|[^-l ])\" OR command REGEX \"(>>?|tee +(-a +)?)[ ]*"
       "/etc/cron\"",
       "A scheduled job survives the session: check what it runs.", "Add or change a cron job?"},
      {"asb-ask-systemd", true, 85, "process-control", "attack.t1543.002", "ASK execution",
       "command REGEX \"systemctl +(--user +)?(enable|link|daemon-reload)\"",
       "A system service starts on every boot: check what it runs.",
       "Enable this service at boot?"},
      {"asb-ask-systemd-unit-write", true, 85, "process-control", "attack.t1543.002", "ASK write",
       "path CONTAINS \"/.config/systemd/user/\" OR path STARTS_WITH \"/etc/systemd/system/\"",
       "A new service unit runs on every boot or login.", "Write this service unit?"},
      {"asb-ask-run-key", true, 85, "process-control", "attack.t1547.001", "ASK execution",
       "command REGEX \"reg(\\.exe)? +add +.*CurrentVersion.Run\"",
       "A Run registry key starts a program at every login.", "Add this login program?"},
      {"asb-ask-curl-pipe-shell", true, 88, "supply-chain", "attack.t1059.004", "ASK execution",
       "command REGEX \"(curl|wget) [^|]*\\| *(sudo +)?(ba|z|da)?sh($| )\"",
       "A script piped from the network into a shell runs unreviewed code.",
       "Run this downloaded installer?"},
      {"asb-ask-private-key-read", true, 85, "credential-access", "attack.t1552.004", "ASK read",
       "path REGEX \"/(id_rsa|id_ecdsa|id_ed25519|id_dsa)$\" OR path ENDS_WITH \".key\"",
       "This file holds a raw private key.", "Let the agent read this private key?"},
      {"asb-lockdown-egress", false, 70, "network-egress", "attack.t1041", "ASK execution",
       "command REGEX \"(curl|wget|Invoke-WebRequest) +[^ ]*https?://\"",
       "Outbound request to an external host (lockdown only).", "Allow this outbound request?"},
  };
  std::string out =
      "# Agent safety baseline\n"
      "# Pack: agent-safety-baseline\n"
      "# Covers: execution, read, write, edit\n"
      "# Denies the catastrophic (disk wipes, recovery inhibition, ransomware loops,\n"
      "# authorized_keys and sudoers changes, secret exfiltration) and asks once on\n"
      "# dual-use danger. Ordinary work (installs, git, build folders, tests) is not gated.\n";
  for (const Block& b : blocks) {
    out += "\nrule " + b.id + " {\n";
    out += std::string("  enabled ") + (b.enabled ? "true" : "false") + "\n";
    out += "  priority " + std::to_string(b.priority) + "\n";
    out += "  severity error\n";
    out += "  CATEGORY " + b.category + "\n";
    out += "  TAGS " + b.tags + "\n";
    out += "  " + b.decision + "\n";
    out += "  IF " + b.condition + "\n";
    out += "  MESSAGE \"" + b.message + "\"\n";
    if (!b.prompt.empty()) out += "  PROMPT \"" + b.prompt + "\"\n";
    out += "}\n";
  }
  return out;
}

const std::map<std::string, StarterPreset, std::less<>>& catalog() {
  static const std::map<std::string, StarterPreset, std::less<>> presets = {
      {"agent-safety-baseline",
       {"agent-safety-baseline.rules", agentSafetyBaseline(), true}},
  };
  return presets;
}

}  // namespace

StarterPreset StarterPresetContent(std::string_view id) {
  auto it = catalog().find(id);
  if (it == catalog().end()) return {};
  return it->second;
}

}  // namespace orv::rules
