#!/usr/bin/env bash
# A private MariaDB server for tests and the demo, listening on 127.0.0.1 only,
# on a random free port, with a PBX-like `cdr` table in `asteriskcdrdb`.
#
#   mariadb.sh start   ENV_FILE   start a fresh server, write ENV_FILE
#   mariadb.sh stop    ENV_FILE   stop that server, remove its data and ENV_FILE
#   mariadb.sh suspend ENV_FILE   stop the server, keep its data and port
#   mariadb.sh resume  ENV_FILE   start it again on the same data and port
#
# ENV_FILE (mode 600) holds shell-style lines to source or parse:
#   KALVION_DB_HOST, KALVION_DB_PORT, KALVION_DB_USER, KALVION_DB_PASSWORD,
#   KALVION_DB_DATABASE   where and as whom to connect (TCP); the user may
#                         create further databases
#   KALVION_DB_CLIENT_CNF an option file for the mariadb client:
#                         mariadb --defaults-file=$KALVION_DB_CLIENT_CNF DB
#   KALVION_DB_PID, KALVION_DB_DIR   the server process and its folder
#   KALVION_MARIADB_CACHE            the template cache it was made from
# Only the process this script started (its PID, checked against its data
# folder) is ever signalled.
#
# The first start initialises a template data folder (mariadb-install-db) in
# $KALVION_MARIADB_CACHE (default: build/mariadb-cache of this checkout) with
# a random password for the user; later starts copy it.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
cache="${KALVION_MARIADB_CACHE:-$repo/build/mariadb-cache}"
db_user=kalvion
db_name=asteriskcdrdb

die() { echo "mariadb.sh: $*" >&2; exit 1; }

# The template is keyed by the server version and the table definition, so a
# change of either makes a new one.
template_dir() {
  local key
  key="$( (mariadbd --version; cat "$here/cdr-table.sql") | sha256sum | cut -c1-16)"
  echo "$cache/template-$key"
}

make_template() {
  local tpl="$1"
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  if [ -d "$tpl/data" ]; then exec 9>&-; return; fi
  local work
  work="$(mktemp -d "$cache/.build-XXXXXX")"
  chmod 700 "$work"
  local password
  password="$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  # The bootstrap wants one statement per line and grant tables reloaded
  # before CREATE USER.
  {
    echo "FLUSH PRIVILEGES;"
    echo "CREATE USER '$db_user'@'127.0.0.1' IDENTIFIED BY '$password';"
    echo "GRANT ALL PRIVILEGES ON *.* TO '$db_user'@'127.0.0.1';"
    echo "CREATE DATABASE $db_name CHARACTER SET utf8mb4;"
    echo "USE $db_name;"
    grep -v '^--' "$here/cdr-table.sql" | tr '\n' ' ' | sed 's/  */ /g'
    echo
  } >"$work/init.sql"
  if ! mariadb-install-db --no-defaults --user=root --datadir="$work/data" \
      --skip-test-db --extra-file="$work/init.sql" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    die "mariadb-install-db failed"
  fi
  rm -f "$work/init.sql"
  (umask 077; echo "$password" >"$work/password")
  mv "$work" "$tpl"
  exec 9>&-
}

# Starts mariadbd on $dir/data and $port; sets pid. Fails when it does not
# come up (the port taken, for one).
launch() {
  local dir="$1" port="$2"
  rm -f "$dir/mysqld.pid"
  setsid mariadbd --no-defaults --user=root --datadir="$dir/data" \
    --skip-networking=0 --bind-address=127.0.0.1 --port="$port" \
    --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --innodb-flush-method=nosync \
    --skip-log-bin --skip-name-resolve --innodb-buffer-pool-size=64M \
    </dev/null >/dev/null 2>&1 &
  pid=$!
  local i
  for ((i = 0; i < 300; i++)); do
    if ! alive "$pid"; then return 1; fi
    # Reached over TCP and it is this server (another may run on the machine).
    if [ "$(mariadb --defaults-file="$dir/client.cnf" -N -B -e 'SELECT @@datadir' 2>/dev/null)" \
         = "$dir/data/" ]; then
      return 0
    fi
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  return 1
}

# A process that has exited may linger as a zombie for a moment: Z counts as gone.
alive() {
  local state
  state="$(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null || true)"
  [ -n "$state" ] && [ "$state" != Z ]
}

# True when $1 is the mariadbd of folder $2, so a reused PID is never signalled.
ours() {
  [ -n "$1" ] && alive "$1" && tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "--datadir=$2/data "
}

terminate() {
  local pid="$1" dir="$2" i
  ours "$pid" "$dir" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  ours "$pid" "$dir" && kill -KILL "$pid" 2>/dev/null || true
}

write_env() {
  local file="$1" dir="$2" port="$3" pid="$4" password="$5"
  (
    umask 077
    cat >"$file.tmp" <<EOF
KALVION_DB_HOST=127.0.0.1
KALVION_DB_PORT=$port
KALVION_DB_USER=$db_user
KALVION_DB_PASSWORD=$password
KALVION_DB_DATABASE=$db_name
KALVION_DB_CLIENT_CNF=$dir/client.cnf
KALVION_DB_PID=$pid
KALVION_DB_DIR=$dir
KALVION_MARIADB_CACHE=$cache
EOF
  )
  mv "$file.tmp" "$file"
}

write_client_cnf() {
  local dir="$1" port="$2" password="$3"
  (
    umask 077
    cat >"$dir/client.cnf" <<EOF
[client]
protocol=tcp
host=127.0.0.1
port=$port
user=$db_user
password=$password
EOF
  )
}

read_env() {
  [ -f "$1" ] || die "$1: no such file"
  # shellcheck disable=SC1090
  . "$1"
}

cmd_start() {
  local env_file="$1"
  # A server left behind by an interrupted run goes first.
  if [ -f "$env_file" ]; then cmd_stop "$env_file"; fi
  command -v mariadbd >/dev/null || die "mariadbd not installed (scripts/setup.sh installs it)"
  local tpl
  tpl="$(template_dir)"
  make_template "$tpl"
  local password dir port attempt
  password="$(cat "$tpl/password")"
  dir="$(mktemp -d /tmp/kalvion-mariadb-XXXXXX)"
  chmod 700 "$dir"
  cp -a "$tpl/data" "$dir/data"
  for attempt in 1 2 3 4 5 6; do
    port=$((20000 + RANDOM % 40000))
    # A port found taken fails the start below, and the next one is tried.
    if command -v ss >/dev/null && ss -Htln "sport = :$port" | grep -q .; then continue; fi
    write_client_cnf "$dir" "$port" "$password"
    if launch "$dir" "$port"; then
      write_env "$env_file" "$dir" "$port" "$pid" "$password"
      echo "MariaDB on 127.0.0.1:$port (PID $pid, $dir)"
      return 0
    fi
  done
  [ -f "$dir/error.log" ] && tail -n 20 "$dir/error.log" >&2
  rm -rf "$dir"
  die "the server did not start"
}

cmd_stop() {
  local env_file="$1"
  read_env "$env_file"
  terminate "$KALVION_DB_PID" "$KALVION_DB_DIR"
  case "$KALVION_DB_DIR" in
    /tmp/kalvion-mariadb-*) rm -rf "$KALVION_DB_DIR" ;;
  esac
  rm -f "$env_file"
}

cmd_suspend() {
  local env_file="$1"
  read_env "$env_file"
  terminate "$KALVION_DB_PID" "$KALVION_DB_DIR"
  write_env "$env_file" "$KALVION_DB_DIR" "$KALVION_DB_PORT" "" "$KALVION_DB_PASSWORD"
}

cmd_resume() {
  local env_file="$1"
  read_env "$env_file"
  if ours "$KALVION_DB_PID" "$KALVION_DB_DIR"; then return 0; fi
  launch "$KALVION_DB_DIR" "$KALVION_DB_PORT" || {
    tail -n 20 "$KALVION_DB_DIR/error.log" >&2
    die "the server did not start again on port $KALVION_DB_PORT"
  }
  write_env "$env_file" "$KALVION_DB_DIR" "$KALVION_DB_PORT" "$pid" "$KALVION_DB_PASSWORD"
}

[ $# -eq 2 ] || die "usage: mariadb.sh start|stop|suspend|resume ENV_FILE"
case "$1" in
  start) cmd_start "$2" ;;
  stop) cmd_stop "$2" ;;
  suspend) cmd_suspend "$2" ;;
  resume) cmd_resume "$2" ;;
  *) die "unknown command: $1" ;;
esac
