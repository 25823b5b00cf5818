#!/usr/bin/env bash
# Follows the README as a new admin would, so that it cannot go stale:
#  A. the demo (scripts/demo.sh, what scripts/run.sh runs without a config.json)
#     serves the generated calls;
#  B. an install beside a "real" PBX (a private MariaDB here): an empty folder,
#     the first start writing config.json, a read-only PBX user by the README's
#     GRANT, config.json edited, the password protected, -list-trunks, the
#     service importing and serving the calls, the backup command.
# Usage: walkthrough.sh BUILD_DIR
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
kalvion="$build/kalvion"
harness="$repo/tests/integration/mariadb.sh"
export KALVION_MARIADB_CACHE="$build/mariadb-cache"

work="$(mktemp -d /tmp/kalvion-walkthrough-XXXXXX)"
pids=()
env_file="$work/pbx.env"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -f "$env_file" ] && "$harness" stop "$env_file" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "walkthrough: $*" >&2; exit 1; }
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}
# Waits until $1 answers calls with a total above 0; prints the answer.
wait_for_calls() {
  local url="$1" body i
  for ((i = 0; i < 150; i++)); do
    body="$(curl -sf "$url/api/calls?limit=1" || true)"
    if [[ "$body" =~ \"total\":([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -gt 0 ]; then
      echo "$body"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

echo "== A. demo"
port="$(free_port)"
KALVION_DEMO_LISTEN="127.0.0.1:$port" "$repo/scripts/demo.sh" >"$work/demo.out" 2>"$work/demo.err" &
demo_pid=$!
pids+=("$demo_pid")
wait_for_calls "http://127.0.0.1:$port" >/dev/null || { cat "$work/demo.err" >&2; fail "the demo shows no calls"; }
grep -q "^Web rozhranie bezi na http://127.0.0.1:$port$" "$work/demo.out" || fail "demo address line: $(cat "$work/demo.out")"
kill "$demo_pid"
wait "$demo_pid" 2>/dev/null || true
pgrep -f -- "-config $repo/build/demo/config.json" >/dev/null && fail "the demo left the service running"

echo "== B. install beside a PBX"
"$harness" start "$env_file" >/dev/null
# shellcheck disable=SC1090
. "$env_file"
mariadb --defaults-file="$KALVION_DB_CLIENT_CNF" "$KALVION_DB_DATABASE" <"$repo/scripts/demo/calls.sql"

# 1. Build, then copy the program and the pricelists into the run folder.
run="$work/opt-kalvion"
mkdir -p "$run"
cp "$kalvion" "$run/kalvion"
cp -r "$repo/pricelists" "$run/pricelists"
cd "$run"
export HOME="$work/home"  # the password key of step 4 goes here, not to the real home
mkdir -p "$HOME"

# 3. The first start in an empty folder writes config.json with the defaults
#    (their PBX address is a sample: no network for this run).
timeout 2 unshare -n ./kalvion >/dev/null 2>"$work/first.err" || true
grep -q "Vytvoreny vzorovy konfiguracny subor: config.json" "$work/first.err" || fail "no sample config: $(cat "$work/first.err")"
grep -q '"host": "192.168.1.10"' config.json || fail "sample config lacks the sample host"

# 2. The read-only PBX user, by the README's statements.
reader_password="walk-$RANDOM$RANDOM"
grant="$(sed -n '/^CREATE USER .cdruser/,/^GRANT SELECT/p' "$repo/README.md" |
  sed -e "s/192.0.2.20/127.0.0.1/g" -e "s/a-long-random-password/$reader_password/")"
[ -n "$grant" ] || fail "README has no GRANT statement"
mariadb --no-defaults --socket="$KALVION_DB_DIR/mysqld.sock" -uroot -e "$grant"

# 3. Edit config.json: the PBX, a free port, the password in plain text.
web_port="$(free_port)"
sed -i -e "s/\"host\": \"192.168.1.10\"/\"host\": \"127.0.0.1\"/" \
  -e "s/\"port\": 3306/\"port\": $KALVION_DB_PORT/" \
  -e "s/\"listen\": \":8088\"/\"listen\": \"127.0.0.1:$web_port\"/" \
  -e "s/\"password\": \"\"/\"password\": \"$reader_password\"/" config.json

# 4. Protect the password (nothing piped: the one in the file).
./kalvion -encrypt-password </dev/null 2>"$work/encrypt.err" || fail "encrypt: $(cat "$work/encrypt.err")"
grep -q '"password": "dpapi:' config.json || fail "password not protected"
grep -q "$reader_password" config.json "$work/encrypt.err" && fail "plain password left behind"

# 5. The trunks seen in the PBX, and the snippet for config.json.
./kalvion -list-trunks >"$work/trunks.out" 2>"$work/trunks.err" || fail "list-trunks: $(cat "$work/trunks.err")"
for trunk in telekom-sip o2-biz pobocka-ke; do
  grep -q "^  $trunk " "$work/trunks.out" || fail "trunk $trunk not listed: $(cat "$work/trunks.out")"
done
grep -q '"telekom-sip": { "operator": "", "pricelist": "" }' "$work/trunks.out" || fail "no snippet"

# The service imports the calls and serves them.
./kalvion >"$work/service.out" 2>"$work/service.err" &
pids+=($!)
body="$(wait_for_calls "http://127.0.0.1:$web_port")" || fail "no calls served: $(cat "$work/service.err")"
[[ "$body" == *'"direction":'* ]] || fail "unexpected answer: $body"
grep -q "citatelnej podobe" "$work/service.err" && fail "a protected password was reported as plain"
# The pass commits its calls before it logs them: the line may come a moment
# after the calls are served.
for ((i = 0; i < 100; i++)); do
  grep -q "Importovanych [0-9]* novych hovorov" "$work/service.err" && break
  sleep 0.1
done
grep -q "Importovanych [0-9]* novych hovorov" "$work/service.err" || fail "no import line"

# 9. The backup command of the README, while the service runs.
mkdir -p backup
eval "$(grep -m1 '^sqlite3 data/kalvion.db ".backup' "$repo/README.md")"
[ "$(sqlite3 backup/kalvion-*.db 'SELECT COUNT(*) > 0 FROM calls')" = 1 ] || fail "backup holds no calls"
echo "walkthrough: ok"
