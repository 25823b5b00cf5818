#!/usr/bin/env bash
# build-windows/kalvion.exe under Wine beside build/kalvion, both against the
# private MariaDB on 127.0.0.1, in a folder with a non-ASCII name, the local
# zone Europe/Bratislava for both:
#  - the same command lines give the same standard output, standard error
#    lines (less their time stamps) and exit statuses;
#  - -list-trunks prints the same listing;
#  - -encrypt-password writes a "dpapi:" value, the rest of config.json
#    (non-ASCII text kept) as the Linux build writes it;
#  - the service opens that password, imports the calls and answers the page
#    and the API byte for byte as the Linux service does, names from a names
#    file with a non-ASCII name included; the calls include one in the
#    repeated autumn hour and some at local midnight, asked for by days.
# Every run gets its folder's configuration by an absolute path, and no
# Windows run starts unless Wine starts it in that folder.
# Usage: end_to_end.sh SOURCE_DIR BUILD_DIR
# Environment: KALVION_MARIADB_ENV (the fixture's server), WINEPREFIX.
set -euo pipefail
repo=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
exe=$repo/build-windows/kalvion.exe
linux=$build/kalvion
[ -x "$linux" ] || { echo "no $linux"; exit 1; }
[ -f "$exe" ] || { echo "no $exe (scripts/build-windows.sh builds it)"; exit 1; }
# shellcheck disable=SC1090
. "$KALVION_MARIADB_ENV"
source "$repo/tests/windows/wine_env.sh"
export TZ=Europe/Bratislava

work=$(mktemp -d /tmp/kalvion-wine-e2e-XXXXXX)
db=kalvion_win_$$_$RANDOM
pids=()
sql() { mariadb --defaults-file="$KALVION_DB_CLIENT_CNF" "$@"; }
cleanup() {
  # Only the services this script started, by their PIDs.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  sql -e "DROP DATABASE IF EXISTS $db" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
source "$repo/tests/tools/free_port.sh"

# The PBX: a few calls around the autumn change of 2026 (25 October, 02:00-03:00
# twice) and around local midnight, and a few recent ones.
sql -e "CREATE DATABASE $db CHARACTER SET utf8mb4"
sql "$db" <"$repo/tests/integration/cdr-table.sql"
sql "$db" <<'EOF'
INSERT INTO cdr (calldate, src, dst, dcontext, channel, dstchannel, duration, billsec, disposition, uniqueid) VALUES
 ('2026-10-25 01:59:30', '101', '0903123456', 'from-internal', 'PJSIP/101-1', 'PJSIP/Orange-1', 70, 60, 'ANSWERED', '1792886370.1'),
 ('2026-10-25 02:30:00', '102', '0212345678', 'from-internal', 'PJSIP/102-1', 'PJSIP/Orange-2', 130, 120, 'ANSWERED', '1792888200.2'),
 ('2026-10-25 02:30:00', '103', '00420212345678', 'from-internal', 'PJSIP/103-1', 'SIP/Telekom-3', 95, 90, 'ANSWERED', '1792891800.3'),
 ('2026-10-25 03:10:00', '0905111222', '101', 'from-trunk', 'PJSIP/Orange-4', 'PJSIP/101-4', 40, 35, 'ANSWERED', '1792894200.4'),
 ('2026-10-24 23:59:59', '104', '0911222333', 'from-internal', 'PJSIP/104-1', 'PJSIP/Orange-5', 20, 15, 'ANSWERED', '1792792799.5'),
 ('2026-10-25 00:00:00', '104', '0911222334', 'from-internal', 'PJSIP/104-1', 'PJSIP/Orange-6', 20, 15, 'ANSWERED', '1792792800.6'),
 ('2026-10-26 00:00:00', '105', '102', 'from-internal', 'PJSIP/105-1', 'PJSIP/102-7', 30, 25, 'ANSWERED', '1792882800.7'),
 ('2026-11-30 23:59:59', '101', '0944555666', 'from-internal', 'PJSIP/101-1', 'PJSIP/Orange-8', 61, 61, 'ANSWERED', '1796079599.8'),
 ('2026-12-01 00:00:00', '102', '0944555667', 'from-internal', 'PJSIP/102-1', 'SIP/Telekom-9', 0, 0, 'NO ANSWER', '1796079600.9');
EOF

# Two equal folders with a non-ASCII name, one per build.
setup_folder() {
  local folder="$1" port="$2"
  mkdir -p "$folder"
  cp -r "$repo/pricelists" "$folder/"
  printf 'klapka;meno\n101;Ján Šťastný\n102;Ľubica Ďurišová – recepcia\n' >"$folder/mená klapiek.csv"
  cat >"$folder/config.json" <<EOF
{
  "listen": "127.0.0.1:$port",
  "data_dir": "dáta",
  "ext_names": "mená klapiek.csv",
  "currency": "€",
  "freepbx": {"host": "127.0.0.1", "port": $KALVION_DB_PORT, "user": "$KALVION_DB_USER",
              "password": "$KALVION_DB_PASSWORD", "database": "$db"},
  "trunks": {"Orange": {"operator": "Orange Slovensko, a.s."}, "Telekom": {"operator": "Slovak Telekom – pevná sieť"}}
}
EOF
}
lin_port=$(free_port)
win_port=$(free_port)
lin_dir="$work/linux/Účtovanie hovorov"
win_dir="$work/windows/Účtovanie hovorov"
setup_folder "$lin_dir" "$lin_port"
setup_folder "$win_dir" "$win_port"

# The configurations by absolute paths, the Windows one as Windows names it.
lin_config="$lin_dir/config.json"
win_config=$(wine_path "$win_dir/config.json")
# A log without its time stamps, folders and addresses: plain FILE >CUT.
plain_log() {
  sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##' "$1" |
    sed "s#Z:$win_dir#FOLDER#g; s#$lin_dir#FOLDER#g; s#$win_dir#FOLDER#g;
         s#127.0.0.1:$lin_port#ADDRESS#g; s#127.0.0.1:$win_port#ADDRESS#g"
}

# Runs one build in its folder with its configuration: run_in linux|windows
# NAME ARGS... (standard input from $stdin_text); keeps out, err (time stamps
# cut) and status.
stdin_text=""
run_in() {
  local which="$1" name="$2"
  shift 2
  local status=0
  if [ "$which" = linux ]; then
    (cd "$lin_dir" && printf '%s' "$stdin_text" | timeout 120 "$linux" -config "$lin_config" "$@") \
      >"$work/$name.linux.out" 2>"$work/$name.linux.rawerr" || status=$?
  else
    wine_check_folder "$win_dir"
    (cd "$win_dir" && printf '%s' "$stdin_text" | timeout 120 wine "$exe" -config "$win_config" "$@") \
      >"$work/$name.windows.out" 2>"$work/$name.windows.rawerr" || status=$?
  fi
  plain_log "$work/$name.$which.rawerr" >"$work/$name.$which.err"
  echo "$status" >"$work/$name.$which.status"
}
same_run() {
  local name="$1"
  shift
  run_in linux "$name" "$@"
  run_in windows "$name" "$@"
  local part
  for part in out err status; do
    if ! cmp -s "$work/$name.linux.$part" "$work/$name.windows.$part"; then
      fail "$name: $part differs (Linux, then Windows):"
      diff "$work/$name.linux.$part" "$work/$name.windows.$part" >&2 || true
    fi
  done
}

echo "== command lines"
same_run bad-flag -bogus
same_run help -h
same_run months-malformed -list-trunks -list-trunks-months x
same_run list-trunks -list-trunks
grep -q 'Orange' "$work/list-trunks.windows.out" || fail "-list-trunks lists no Orange trunk"
same_run list-trunks-12 -list-trunks -list-trunks-months 12

echo "== -encrypt-password"
# The Linux build seals with a key file in its own home.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
stdin_text=""
same_run encrypt -encrypt-password
grep -q '"password": "dpapi:' "$win_dir/config.json" || fail "no dpapi: value in the Windows config"
# Less the password and the port, which differ by design.
grep -v '"password": ' "$lin_dir/config.json" | sed "s/:$lin_port/:PORT/" >"$work/config.linux"
grep -v '"password": ' "$win_dir/config.json" | sed "s/:$win_port/:PORT/" >"$work/config.windows"
cmp -s "$work/config.linux" "$work/config.windows" || {
  fail "config.json written differently"
  diff "$work/config.linux" "$work/config.windows" >&2 || true
}
grep -q 'Slovak Telekom – pevná sieť' "$work/config.windows" || fail "non-ASCII text lost in config.json"
same_run encrypt-again -encrypt-password

echo "== the service"
start_service() {
  local which="$1"
  if [ "$which" = linux ]; then
    (cd "$lin_dir" && exec "$linux" -config "$lin_config") >"$work/service.linux.out" 2>"$work/service.linux.err" &
  else
    wine_check_folder "$win_dir"
    (cd "$win_dir" && exec wine "$exe" -config "$win_config") >"$work/service.windows.out" 2>"$work/service.windows.err" &
  fi
  pids+=("$!")
}
start_service linux
start_service windows
# Both have imported when both show the nine calls.
for which in linux windows; do
  port=$lin_port
  [ "$which" = windows ] && port=$win_port
  ok=0
  for ((i = 0; i < 600; i++)); do
    if [[ "$(curl -sf "http://127.0.0.1:$port/api/calls?limit=1&from=2026-09-01" || true)" =~ \"total\":9[,}] ]]; then
      ok=1
      break
    fi
    sleep 0.2
  done
  [ "$ok" = 1 ] || { fail "$which service shows no import"; cat "$work/service.$which.err" >&2; }
done
grep -q "Web rozhranie bezi na http://127.0.0.1:$win_port" "$work/service.windows.out" ||
  fail "address line: $(cat "$work/service.windows.out")"
grep -qi 'desifrovat\|sifrovan' "$work/service.windows.err" && fail "password not opened: $(cat "$work/service.windows.err")"

same_answer() {
  local path="$1" name="$2"
  curl -s -D "$work/$name.linux.head" "http://127.0.0.1:$lin_port$path" -o "$work/$name.linux.body"
  curl -s -D "$work/$name.windows.head" "http://127.0.0.1:$win_port$path" -o "$work/$name.windows.body"
  local part
  for part in head body; do
    # The Date header and the time of the last import differ by the second.
    local which
    for which in linux windows; do
      grep -v -i '^date:' "$work/$name.$which.$part" |
        sed -E 's/"posledny_import":"[^"]*"/"posledny_import":"T"/' >"$work/$name.$which.$part.cmp" || true
    done
    if ! cmp -s "$work/$name.linux.$part.cmp" "$work/$name.windows.$part.cmp"; then
      fail "$path: $part differs (Linux, then Windows):"
      diff "$work/$name.linux.$part.cmp" "$work/$name.windows.$part.cmp" | head -20 >&2 || true
    fi
  done
}
same_answer "/" page
same_answer "/api/info" info
same_answer "/api/calls?from=2026-09-01&limit=100" calls-all
same_answer "/api/calls?from=2026-10-25&to=2026-10-25&limit=100" calls-autumn-day
same_answer "/api/calls?from=2026-10-26&to=2026-10-26&limit=100" calls-day-after
same_answer "/api/calls?from=2026-11-30&to=2026-11-30&limit=100" calls-month-end
same_answer "/api/summary?from=2026-10-01&to=2026-10-31" summary-october
same_answer "/api/export.csv?from=2026-09-01" export
same_answer "/api/extnames" extnames
grep -q 'Ján Šťastný' "$work/calls-all.windows.body" || fail "names from the names file missing"
# The repeated hour: both 02:30 calls, an hour apart, and 4 calls on that day.
[[ "$(cat "$work/calls-autumn-day.windows.body")" =~ \"total\":5[,}] ]] ||
  fail "25 October: $(head -c 300 "$work/calls-autumn-day.windows.body")"

echo "== names written back"
body='{"extensions":[{"ext":"101","name":"Ján Šťastný"},{"ext":"103","name":"Ödön Kráľ"}]}'
for which in linux windows; do
  port=$lin_port
  [ "$which" = windows ] && port=$win_port
  curl -s -o /dev/null -w '%{http_code}\n' -X POST -H 'Content-Type: application/json' \
    --data-binary "$body" "http://127.0.0.1:$port/api/extnames" >"$work/post.$which"
done
cmp -s "$work/post.linux" "$work/post.windows" || fail "names POST: $(cat "$work/post.linux") vs $(cat "$work/post.windows")"
cmp -s "$lin_dir/mená klapiek.csv" "$win_dir/mená klapiek.csv" || {
  fail "names file written differently"
  diff "$lin_dir/mená klapiek.csv" "$win_dir/mená klapiek.csv" >&2 || true
}

# The log lines of the two services (time stamps and addresses cut; two
# threads log, so their order may differ).
for which in linux windows; do
  plain_log "$work/service.$which.err" | sort >"$work/service.$which.cmp" || true
done
cmp -s "$work/service.linux.cmp" "$work/service.windows.cmp" || {
  fail "service log differs (Linux, then Windows):"
  diff "$work/service.linux.cmp" "$work/service.windows.cmp" >&2 || true
}

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "PASS"
