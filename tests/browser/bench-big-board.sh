#!/usr/bin/env bash
# A figure, not a test: how long headless Chromium takes to open and render the HTML report
# of the default board with N more PCI functions (default 400).
# Usage: bench-big-board.sh PCISIM [N]
set -euo pipefail
pcisim=$1 count=${2:-400}
browser=$(command -v chromium || command -v chromium-browser)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
  printf '{ "name": "big-%d", "pci_add": [\n' "$count"
  for ((i = 0; i < count; i++)); do
    [ "$i" -gt 0 ] && printf ',\n'
    printf '  {"name": "nic %d", "bus": %d, "device": %d, "function": 0, "vendor_id": "0x8086", "device_id": "0x%04X", "class": "0x020000"}' \
      "$i" $((0x10 + i / 32)) $((i % 32)) $((0x1000 + i))
  done
  printf '\n] }\n'
} > "$work/board.json"
start=$(date +%s.%N)
"$pcisim" boot --board "$work/board.json" --html "$work/page.html" > /dev/null || true
made=$(date +%s.%N)
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/profile")
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
"$browser" "${flags[@]}" --dump-dom "file://$work/page.html" > "$work/page.dom" 2> /dev/null
opened=$(date +%s.%N)
"$browser" "${flags[@]}" --window-size=1400,1600 --screenshot="$work/page.png" "file://$work/page.html" > /dev/null 2>&1
shot=$(date +%s.%N)
marks=$(grep -o 'class="mark ' "$work/page.dom" | wc -l)
rows=$(grep -o '<tr' "$work/page.dom" | wc -l)
printf 'board with %d more functions: page %d bytes, %d marks, %d table rows\n' "$count" \
  "$(stat -c %s "$work/page.html")" "$marks" "$rows"
awk -v a="$start" -v b="$made" -v c="$opened" -v d="$shot" 'BEGIN {
  printf "boot + page: %.2f s; browser open, script and DOM dump: %.2f s; screenshot run: %.2f s\n", b - a, c - b, d - c }'
