#!/usr/bin/env bash
# The Windows build under Wine against the Linux build, the whole program on
# the same machine in one run:
#   import  a first start over a PBX backlog of ROWS calls, from the start of
#           the process until /api/calls shows them all (best of RUNS; each
#           run a fresh data folder);
#   export  /api/export.csv of all those calls (best of RUNS);
#   start   `-h` (the cost of starting a process, which Wine adds to the import).
# Prints each figure and the ratio Windows/Linux. Target: at most 1.5x.
# Usage: bench/windows_ratio.sh [ROWS=50000] [RUNS=3]; needs build/kalvion and
# build-windows/kalvion.exe. Starts its own MariaDB (tests/integration/mariadb.sh).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-50000}
runs=${2:-3}
linux=$repo/build/kalvion
exe=$repo/build-windows/kalvion.exe
harness=$repo/tests/integration/mariadb.sh
export KALVION_MARIADB_CACHE=$repo/build/mariadb-cache
export WINEPREFIX=${WINEPREFIX:-$repo/build/wine-prefix}
export TZ=${TZ:-Europe/Bratislava}
source "$repo/tests/windows/wine_env.sh"

work=$(mktemp -d /tmp/kalvion-winbench-XXXXXX)
env_file=$work/pbx.env
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -f "$env_file" ] && "$harness" stop "$env_file" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

"$harness" start "$env_file" >/dev/null
# shellcheck disable=SC1090
. "$env_file"
sql() { mariadb --defaults-file="$KALVION_DB_CLIENT_CNF" "$KALVION_DB_DATABASE" "$@"; }
# Outgoing, incoming and internal calls over the last 60 days, most answered.
sql <<EOF
INSERT INTO cdr (calldate, src, dst, dcontext, channel, dstchannel, duration, billsec, disposition, uniqueid)
SELECT NOW() - INTERVAL 60 DAY + INTERVAL (seq * (60 * 86400 DIV $rows)) SECOND,
       IF(seq % 3 = 1, CONCAT('09', 10000000 + seq % 99991), CAST(100 + seq % 50 AS CHAR)),
       IF(seq % 3 = 0, CONCAT('09', 10000000 + seq % 99989), IF(seq % 3 = 1, CAST(100 + seq % 50 AS CHAR), CAST(100 + seq % 47 AS CHAR))),
       'from-internal', CONCAT('PJSIP/', 100 + seq % 50, '-0001'), ELT(1 + seq % 3, 'PJSIP/o2-sk-0001', 'SIP/telekom-0002', 'PJSIP/101-0003'),
       30 + seq % 600, 20 + seq % 500, ELT(1 + seq % 5, 'ANSWERED', 'ANSWERED', 'ANSWERED', 'NO ANSWER', 'BUSY'),
       CONCAT('bench.', seq)
FROM seq_1_to_$rows;
EOF

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f\n", b - a }'; }
source "$repo/tests/tools/free_port.sh"

# import WHICH: seconds from the start to all calls shown; leaves the service
# running (pid, port) for the export.
import_once() {
  local which=$1 folder=$work/$1-$RANDOM
  port=$(free_port)
  mkdir -p "$folder"
  cp -r "$repo/pricelists" "$folder/"
  cat >"$folder/config.json" <<EOF
{"listen": "127.0.0.1:$port", "poll_sec": 3600,
 "freepbx": {"host": "127.0.0.1", "port": $KALVION_DB_PORT, "user": "$KALVION_DB_USER",
             "password": "$KALVION_DB_PASSWORD", "database": "$KALVION_DB_DATABASE"}}
EOF
  [ "$which" = windows ] && wine_check_folder "$folder"
  local start
  start=$(now)
  if [ "$which" = linux ]; then
    (cd "$folder" && exec "$linux" -config "$folder/config.json") >/dev/null 2>"$folder/err" &
  else
    (cd "$folder" && exec wine "$exe" -config "$(wine_path "$folder/config.json")") >/dev/null 2>"$folder/err" &
  fi
  pid=$!
  local i
  for ((i = 0; i < 6000; i++)); do
    if [[ "$(curl -sf "http://127.0.0.1:$port/api/calls?limit=1&from=2000-01-01" || true)" =~ \"total\":$rows[,}] ]]; then
      elapsed "$start"
      return
    fi
    sleep 0.02
  done
  cat "$folder/err" >&2
  echo "the $which service did not import $rows calls" >&2
  exit 1
}

export_once() {
  local start
  start=$(now)
  curl -sf -o /dev/null "http://127.0.0.1:$port/api/export.csv?from=2000-01-01"
  elapsed "$start"
}

start_once() {
  local start
  start=$(now)
  if [ "$1" = linux ]; then "$linux" -h 2>/dev/null; else wine "$exe" -h 2>/dev/null; fi
  elapsed "$start"
}

best() { sort -g | head -1; }

wine "$exe" -h >/dev/null 2>&1 || true  # the prefix made and its server started before timing
declare -A import export start
for which in linux windows; do
  imports=() exports=() starts=()
  for ((r = 0; r < runs; r++)); do
    import_once "$which" >"$work/import.time"  # not in a subshell: it sets pid and port
    imports+=("$(cat "$work/import.time")")
    exports+=("$(export_once)")
    kill "$pid" && wait "$pid" 2>/dev/null || true
    pid=""
    starts+=("$(start_once "$which")")
  done
  import[$which]=$(printf '%s\n' "${imports[@]}" | best)
  export[$which]=$(printf '%s\n' "${exports[@]}" | best)
  start[$which]=$(printf '%s\n' "${starts[@]}" | best)
done

row() { printf '%-8s linux %7.3f s   windows (Wine) %7.3f s   ratio %5.2f\n' "$1" "$2" "$3" "$(awk -v a="$2" -v b="$3" 'BEGIN { print b / a }')"; }
echo "$rows calls, best of $runs, zone $TZ"
row import "${import[linux]}" "${import[windows]}"
row export "${export[linux]}" "${export[windows]}"
row start "${start[linux]}" "${start[windows]}"
