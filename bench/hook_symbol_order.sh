#!/bin/sh
# Regenerates src/cmd/orv/hook_symbols.txt, the order in which the linker
# places the functions of `orv hook eval` (see src/cmd/orv/CMakeLists.txt):
# the functions one hook call runs, first through a daemon, then on the
# in-process fallback with 500 rules, as callgrind records them, limited to
# functions defined in orv. Functions missing from the list only start
# slower; the list need not be exact.
#   bench/hook_symbol_order.sh build/orv [store] > src/cmd/orv/hook_symbols.txt
# With a store (a rules.db holding rules, such as the hook bench's), the
# fallback reads its rules from that store's rules cache, as it does in use;
# without one it reads the rule files written below.
set -eu
orv=$(readlink -f "$1")
work=$(mktemp -d /tmp/orv-order-XXXXXX)
trap 'kill "$daemon" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/.brindlecot/rules"
if [ $# -gt 1 ]; then cp "$2" "$work/.brindlecot/rules.db"; fi
i=0
while [ $i -lt 500 ]; do
  printf 'rule bench-%d {\n  DENY execution\n  MESSAGE "bench rule %d"\n  IF command CONTAINS "forbidden-%d"\n}\n' $i $i $i
  i=$((i + 1))
done > "$work/.brindlecot/rules/bench.rules"
payload='{"session_id":"order","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"git status --short"}}'
export BRINDLECOT_TEST_DIR="$work" HOME="$work" CLAUDECODE=1 ORV_NO_AUTOSTART=1
cd "$work"
# The daemon of this folder's workspace, for the daemon road.
"$orv" daemon >/dev/null 2>&1 &
daemon=$!
sleep 2
printf '%s' "$payload" | valgrind -q --tool=callgrind --demangle=no \
  --callgrind-out-file="$work/daemon.cg" "$orv" hook eval >/dev/null 2>&1 || true
kill "$daemon" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
# One call first, so that the recorded one reads the rules cache it wrote.
printf '%s' "$payload" | "$orv" hook eval >/dev/null 2>&1 || true
printf '%s' "$payload" | valgrind -q --tool=callgrind --demangle=no \
  --callgrind-out-file="$work/fallback.cg" "$orv" hook eval >/dev/null 2>&1 || true
nm --defined-only "$orv" | awk '$2 ~ /^[tTwWi]$/ {print $3}' | sort -u > "$work/defined"
cat "$work/daemon.cg" "$work/fallback.cg" |
  sed -n 's/^c\{0,1\}fn=([0-9]*) \(.*\)$/\1/p' |
  awk 'NR == FNR { defined[$0] = 1; next } defined[$0] && !seen[$0]++' "$work/defined" -
