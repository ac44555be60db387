#!/usr/bin/env bash
# Writes tools/pcisim/text-order.txt: the functions of pcisim that `pcisim boot` runs on the
# default board, found by running it once under callgrind (valgrind). The link places them side
# by side at the start of pcisim's code, so a boot maps a few dozen pages of code instead of
# pages scattered over all of it. A name the code no longer has is passed over by the link, so
# a stale list costs only speed: run this again after changes that move much code.
#   scripts/text-order.sh [BUILD_DIR]      (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
pcisim="$build/bin/pcisim"
out=tools/pcisim/text-order.txt
command -v valgrind >/dev/null || { echo "text-order: valgrind is not installed" >&2; exit 2; }
[ -x "$pcisim" ] || { echo "text-order: no $pcisim: build it first" >&2; exit 2; }

profile=$(mktemp)
trap 'rm -f "$profile"' EXIT
valgrind --tool=callgrind --demangle=no --callgrind-out-file="$profile" "$pcisim" boot >/dev/null 2>&1 ||
  { echo "text-order: pcisim boot failed under callgrind" >&2; exit 1; }

# Callgrind names each object and function once, then refers to it by number: "fn=(12) name",
# later "fn=(12)". A function's costs follow the object line ("ob=") it was run from. Code of
# pcisim outside its .text section (the ordered functions of an earlier list) is put under an
# unknown object ("???"), so every object but the shared libraries is read; a name pcisim does
# not define places nothing.
names=$(awk '
  function define(line, table,    id, rest) {
    id = line; sub(/^[a-z]+=\(/, "", id); sub(/\).*/, "", id)
    rest = line; if (sub(/^[a-z]+=\([0-9]+\) /, "", rest)) table[id] = rest
    return id
  }
  /^ob=/  { object = objects[define($0, objects)]; next }
  /^cob=/ { define($0, objects); next }
  /^cfn=/ { define($0, functions); next }
  /^fn=/  { id = define($0, functions); if (object !~ /\.so(\.[0-9]+)*$/) print functions[id] }
' "$profile" | sed "s/'[0-9]*\$//" | grep -E '^[A-Za-z_][A-Za-z0-9_.$]*$' | LC_ALL=C sort -u)

count=$(echo "$names" | grep -c .) || true
if [ "$count" -lt 100 ]; then
  echo "text-order: only $count functions of pcisim found in callgrind's output: not written" >&2
  exit 1
fi
{
  echo "# The functions of pcisim that \`pcisim boot\` runs, placed together at the start of its code"
  echo "# (written by scripts/text-order.sh; one symbol per line)."
  echo "$names"
} >"$out"
echo "text-order: $count functions written to $out"
