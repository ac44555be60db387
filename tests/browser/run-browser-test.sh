#!/usr/bin/env bash
# Opens the HTML report of the default board and of a halted board in headless Chromium:
# the DOM after the page's script ran, the browser's console, and a screenshot; and the page of
# a reduced attack run (its script ran, every case shown, no console error).
# Usage: run-browser-test.sh PCISIM CHECKER DIR   (exit 77: no Chromium here, skipped)
set -uo pipefail
pcisim=$1 checker=$2 dir=$3
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "SKIP: no chromium on this machine (scripts/install-deps.sh installs it)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --window-size=1400,1600)
# Chromium's sandbox refuses to start as root.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
failed=0
fail() { echo "FAIL $*"; failed=1; }

# name, expected exit code of pcisim, pcisim arguments
run_case() {
  local name=$1 want=$2; shift 2
  "$pcisim" boot "$@" --json --html "$work/$name.html" > "$work/$name.json"
  local code=$?
  [ "$code" -eq "$want" ] || fail "$name: pcisim exit code $code, want $want"
  [ -s "$work/$name.html" ] || { fail "$name: no page written"; return; }
  grep -qE '(src|href)="(https?:)?//' "$work/$name.html" && fail "$name: the page refers to the network"

  "$browser" "${flags[@]}" --user-data-dir="$work/profile-$name-dom" --enable-logging=stderr --v=0 \
    --dump-dom "file://$work/$name.html" > "$work/$name.dom" 2> "$work/$name.log"
  echo "== $name: DOM after the script ran"
  "$checker" dom "$work/$name.json" "$work/$name.dom" || fail "$name: DOM"
  if grep -E 'Uncaught|CONSOLE.*(Error|error)' "$work/$name.log"; then
    fail "$name: script error in the browser's console"
  fi
  grep -q 'CONSOLE' "$work/$name.log" && echo "console said:" && grep 'CONSOLE' "$work/$name.log"

  "$browser" "${flags[@]}" --user-data-dir="$work/profile-$name-shot" \
    --screenshot="$work/$name.png" "file://$work/$name.html" > /dev/null 2>&1
  "$checker" png "$work/$name.png" || fail "$name: screenshot"
  [ -n "${PCISIM_KEEP_SCREENSHOTS:-}" ] && cp "$work/$name.png" "$work/$name.html" "$PCISIM_KEEP_SCREENSHOTS/"
}

run_case default 0
run_case halted 3 --board "$dir/halted-a0876.json"

# The attack page: its script ran, and its case table shows every case of the run.
"$pcisim" attack --reduced --class race --json --html "$work/attack.html" > "$work/attack.json" || fail "attack: pcisim"
"$browser" "${flags[@]}" --user-data-dir="$work/profile-attack" --enable-logging=stderr --v=0 \
  --dump-dom "file://$work/attack.html" > "$work/attack.dom" 2> "$work/attack.log"
cases=$(grep -c '"class":' "$work/attack.json")
grep -q 'data-scripts-ran="yes"' "$work/attack.dom" || fail "attack: the page's script did not run"
grep -q "id=\"t-cases\" data-rows=\"$cases\" data-shown=\"$cases\"" "$work/attack.dom" || fail "attack: not $cases rows shown"
grep -E 'Uncaught|CONSOLE.*(Error|error)' "$work/attack.log" && fail "attack: script error in the browser's console"

[ "$failed" -eq 0 ] && echo "browser test passed" || echo "browser test failed"
exit "$failed"
