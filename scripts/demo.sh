#!/usr/bin/env bash
# Runs the service against a demo PBX: a private MariaDB on 127.0.0.1 with a
# FreePBX-like `cdr` table holding three months of made-up calls, plus a new
# call now and then while it runs. Everything lives in build/demo/ (also the
# key of the protected PBX password) and is made anew on each start; stopping
# this script (Ctrl+C) stops what it started.
# Environment: KALVION_DEMO_LISTEN (default 127.0.0.1:8088).
set -euo pipefail
cd "$(dirname "$0")/.."

demo="$PWD/build/demo"
env_file="$demo/mariadb.env"
harness=tests/integration/mariadb.sh
mkdir -p "$demo"
rm -rf "$demo/data"

kalvion_pid=""
feeder_pid=""
stop_all() {
  trap - EXIT INT TERM
  [ -n "$kalvion_pid" ] && kill "$kalvion_pid" 2>/dev/null || true
  [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null || true
  [ -f "$env_file" ] && "$harness" stop "$env_file" >/dev/null || true
}
trap stop_all EXIT
trap 'exit 130' INT TERM

KALVION_MARIADB_CACHE="$PWD/build/mariadb-cache" "$harness" start "$env_file" >/dev/null
# shellcheck disable=SC1090
. "$env_file"
sql() { mariadb --defaults-file="$KALVION_DB_CLIENT_CNF" "$KALVION_DB_DATABASE" "$@"; }

echo "Demo: generujem hovory ustredne..." >&2
sql <scripts/demo/calls.sql

# Kalvion reads the PBX as a user that may only read the call records, as
# the README recommends for a real PBX.
reader_password="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mariadb --no-defaults --socket="$KALVION_DB_DIR/mysqld.sock" -uroot -e "CREATE USER 'cdruser'@'127.0.0.1' IDENTIFIED BY '$reader_password';
        GRANT SELECT ON $KALVION_DB_DATABASE.cdr TO 'cdruser'@'127.0.0.1';"

[ -f "$demo/klapky.csv" ] || cp scripts/demo/klapky.csv "$demo/klapky.csv"
(
  umask 077
  cat >"$demo/config.json" <<JSON
{
  "listen": "${KALVION_DEMO_LISTEN:-127.0.0.1:8088}",
  "data_dir": "$demo/data",
  "poll_sec": 15,
  "ext_names": "$demo/klapky.csv",
  "freepbx": {
    "host": "127.0.0.1",
    "port": $KALVION_DB_PORT,
    "user": "cdruser",
    "password": "$reader_password",
    "database": "$KALVION_DB_DATABASE"
  },
  "trunks": {
    "telekom-sip": { "operator": "Slovak Telekom", "pricelist": "" },
    "o2-biz": { "operator": "O2", "pricelist": "" },
    "pobocka-ke": { "operator": "Pobočka Košice", "pricelist": "" }
  }
}
JSON
)

# Now and then a call ends: its row appears with its start as calldate.
(
  while sleep 20; do
    sql -e "
      SET @talk = 20 + FLOOR(RAND() * 400), @ext = CAST(101 + FLOOR(RAND() * 25) AS CHAR),
          @n = CONCAT('0905', 100000 + FLOOR(RAND() * 900000));
      INSERT INTO cdr (calldate, src, dst, dcontext, channel, dstchannel, lastapp, duration,
                       billsec, disposition, uniqueid)
      VALUES (NOW() - INTERVAL @talk + 8 SECOND, @ext, @n, 'from-internal',
              CONCAT('PJSIP/', @ext, '-', LPAD(LOWER(HEX(FLOOR(RAND() * 16777216))), 8, '0')),
              CONCAT('PJSIP/telekom-sip-', LPAD(LOWER(HEX(FLOOR(RAND() * 16777216))), 8, '0')),
              'Dial', @talk + 8, @talk, 'ANSWERED', CONCAT(UNIX_TIMESTAMP(), '.', FLOOR(RAND() * 1000)));" \
      >/dev/null 2>&1 || exit 0
  done
) &
feeder_pid=$!

# The generated password is protected as an admin would protect a real one;
# the key lies in build/demo too, not in the user's home.
export XDG_CONFIG_HOME="$demo/xdg"
build/kalvion -config "$demo/config.json" -encrypt-password </dev/null >/dev/null 2>"$demo/encrypt.log" ||
  { cat "$demo/encrypt.log" >&2; exit 1; }

build/kalvion -config "$demo/config.json" &
kalvion_pid=$!
wait "$kalvion_pid"
