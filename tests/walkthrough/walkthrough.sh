#!/usr/bin/env bash
# Follows the README as a new admin would, so that it cannot go stale:
#  A. the demo (scripts/demo.sh, what scripts/run.sh runs without a config.json)
#     serves the generated calls without warning about itself;
#  B. an install from source beside a "real" PBX (a private MariaDB here), in a
#     throwaway Debian root that has only the README's run-time libraries: the
#     service user and run folder by the README's commands, the first start
#     writing config.json, a read-only PBX user by the README's GRANT,
#     config.json edited, the password protected as the service user,
#     -list-trunks, the service importing and serving the calls, the backup
#     commands, the README's unit checked by systemd-analyze;
#  C. the Debian package (BUILD_DIR/kalvion_*_amd64.deb, made by
#     scripts/package.sh) installed in another throwaway root: its files, user
#     and unit, its first start there, the password protected as its user,
#     remove keeping the data and purge removing it.
# The throwaway roots are copies of a minimal Debian 12 (with systemd, adduser
# and sqlite3, as an admin's machine has them) made once with debootstrap
# (network: the Debian mirror) and kept in BUILD_DIR/throwaway-root.
# Runs as root. Usage: walkthrough.sh BUILD_DIR
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
kalvion="$build/kalvion"
harness="$repo/tests/integration/mariadb.sh"
export KALVION_MARIADB_CACHE="$build/mariadb-cache"
mirror="${KALVION_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

work="$(mktemp -d /tmp/kalvion-walkthrough-XXXXXX)"
pids=()
env_file="$work/pbx.env"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -f "$env_file" ] && "$harness" stop "$env_file" >/dev/null 2>&1 || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

fail() { echo "walkthrough: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "runs as root (throwaway roots, a service user)"
source "$repo/tests/tools/free_port.sh"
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
# The lines of the README's code block that starts with a line matching $1,
# up to and including the first line matching $2.
readme_lines() { sed -n "/$1/,/$2/p" "$repo/README.md"; }
# A fresh copy of the cached minimal root in $work/$1; the cache is made on
# first use with the README's run-time libraries and the tools its steps use.
root_cache=""
fresh_root() {
  if [ -z "$root_cache" ]; then
    local libs key
    libs="$(grep -m1 '^apt install libfmt9' "$repo/README.md" | sed 's/^apt install //')"
    [ -n "$libs" ] || fail "README names no run-time libraries"
    local include="adduser,sqlite3,systemd,${libs// /,}"
    key="$(echo "bookworm minbase $include" | sha256sum | cut -c1-16)"
    root_cache="$build/throwaway-root/minbase-$key.tar"
    if [ ! -f "$root_cache" ]; then
      echo "   making the throwaway root (debootstrap, once): $include" >&2
      mkdir -p "$build/throwaway-root"
      local made="$work/made-root"
      debootstrap --variant=minbase --include="$include" bookworm "$made" "$mirror" \
        >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
      tar -C "$made" -cf "$root_cache.tmp" . && mv "$root_cache.tmp" "$root_cache"
      rm -rf --one-file-system "$made"
    fi
  fi
  mkdir "$work/$1"
  tar -C "$work/$1" -xf "$root_cache"
  echo "$work/$1"
}
# Runs a command in root $1 with a clean environment, as root there.
root_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
in_root() {
  local root="$1"
  shift
  env -i PATH="$root_path" LANG=C.UTF-8 chroot "$root" "$@"
}

echo "== A. demo"
port="$(free_port)"
KALVION_DEMO_LISTEN="127.0.0.1:$port" "$repo/scripts/demo.sh" >"$work/demo.out" 2>"$work/demo.err" &
demo_pid=$!
pids+=("$demo_pid")
wait_for_calls "http://127.0.0.1:$port" >/dev/null || { cat "$work/demo.err" >&2; fail "the demo shows no calls"; }
grep -q "^Web rozhranie bezi na http://127.0.0.1:$port$" "$work/demo.out" || fail "demo address line: $(cat "$work/demo.out")"
# The demo does not warn about itself: a stamped build, a protected password.
grep -E "vyvojovy build|citatelnej podobe" "$work/demo.err" && fail "the demo warns about itself"
kill "$demo_pid"
wait "$demo_pid" 2>/dev/null || true
pgrep -f -- "-config $repo/build/demo/config.json" >/dev/null && fail "the demo left the service running"

echo "== B. install from source beside a PBX, in a throwaway root"
"$harness" start "$env_file" >/dev/null
# shellcheck disable=SC1090
. "$env_file"
mariadb --defaults-file="$KALVION_DB_CLIENT_CNF" "$KALVION_DB_DATABASE" <"$repo/scripts/demo/calls.sql"
root="$(fresh_root manual)"

# 1. The build and the pricelists where the README's commands expect them,
#    then the service user and the run folder by those commands.
mkdir -p "$root/src/build"
cp "$kalvion" "$root/src/build/kalvion"
cp -r "$repo/pricelists" "$root/src/pricelists"
steps="$(readme_lines '^adduser --system' '^cd \/opt\/kalvion$')"
[[ "$steps" == *"install -d -o kalvion -g kalvion /opt/kalvion"* ]] || fail "README lacks the service user steps: $steps"
in_root "$root" sh -ec "cd /src; $steps" >"$work/user.out" 2>&1 || fail "service user steps: $(cat "$work/user.out")"
in_root "$root" getent passwd kalvion | grep -q ':/var/lib/kalvion:' || fail "no kalvion user with home /var/lib/kalvion"
run="$root/opt/kalvion"
# Runs a README command line in the run folder of root B (as root there).
as_admin() { in_root "$root" sh -c "cd /opt/kalvion && $1"; }

# 3. The first start as the service user writes config.json with the defaults,
#    the owner's alone (their PBX address is a sample: no network for this run).
unshare -n env -i PATH="$root_path" chroot "$root" \
  sh -c 'cd /opt/kalvion && timeout 2 runuser -u kalvion -- kalvion' >/dev/null 2>"$work/first.err" || true
grep -q "Vytvoreny vzorovy konfiguracny subor: config.json" "$work/first.err" || fail "no sample config: $(cat "$work/first.err")"
grep -q '"host": "192.168.1.10"' "$run/config.json" || fail "sample config lacks the sample host"
[ "$(in_root "$root" stat -c '%a %U' /opt/kalvion/config.json)" = "600 kalvion" ] || fail "config.json is not the service user's alone"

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
  -e "s/\"password\": \"\"/\"password\": \"$reader_password\"/" "$run/config.json"

# 4. Protect the password as the service user (nothing piped: the one in the
#    file); the key lands in its home.
grep -q "^printf '%s' 'the-password' | runuser -u kalvion -- kalvion -encrypt-password" "$repo/README.md" ||
  fail "README does not protect the password as the service user"
as_admin "runuser -u kalvion -- kalvion -config /opt/kalvion/config.json -encrypt-password </dev/null" 2>"$work/encrypt.err" || fail "encrypt: $(cat "$work/encrypt.err")"
grep -q '"password": "dpapi:' "$run/config.json" || fail "password not protected"
grep -q "$reader_password" "$run/config.json" "$work/encrypt.err" && fail "plain password left behind"
[ "$(in_root "$root" stat -c '%a %U' /opt/kalvion/config.json /var/lib/kalvion/.config/kalvion/secret.key)" = \
  "$(printf '600 kalvion\n600 kalvion')" ] || fail "the rewrite or the key is not the service user's alone"

# 5. The trunks seen in the PBX, and the snippet for config.json.
as_admin "runuser -u kalvion -- kalvion -config /opt/kalvion/config.json -list-trunks" >"$work/trunks.out" 2>"$work/trunks.err" || fail "list-trunks: $(cat "$work/trunks.err")"
for trunk in telekom-sip o2-biz pobocka-ke; do
  grep -q "^  $trunk " "$work/trunks.out" || fail "trunk $trunk not listed: $(cat "$work/trunks.out")"
done
grep -q '"telekom-sip": { "operator": "", "pricelist": "" }' "$work/trunks.out" || fail "no snippet"

# 10. The README's unit, checked against this root; then the service as its
#     unit runs it: the user's home, the run folder, the unit's command.
readme_lines '^# \/etc\/systemd\/system\/kalvion.service' '^WantedBy=' >"$root/etc/systemd/system/kalvion.service"
grep -q '^User=kalvion$' "$root/etc/systemd/system/kalvion.service" || fail "README unit lacks User=kalvion"
systemd-analyze verify --root="$root" kalvion.service >"$work/verify.out" 2>&1 || fail "README unit: $(cat "$work/verify.out")"
exec_start="$(sed -n 's/^ExecStart=//p' "$root/etc/systemd/system/kalvion.service")"
env -i PATH="$root_path" HOME=/var/lib/kalvion chroot --userspec=kalvion:kalvion "$root" \
  sh -c "cd /opt/kalvion && exec $exec_start" >"$work/service.out" 2>"$work/service.err" &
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
grep -q "Importovanych [0-9]* novych hovorov" "$work/service.err" || fail "no import line: $(cat "$work/service.err")"

# 9. The backup commands of the README, while the service runs.
backup="$(readme_lines '^runuser -u kalvion -- mkdir -p backup' '^runuser -u kalvion -- sqlite3 data')"
[ "$(echo "$backup" | wc -l)" = 2 ] || fail "README backup commands: $backup"
as_admin "$backup" >"$work/backup.out" 2>&1 || fail "backup: $(cat "$work/backup.out")"
[ "$(in_root "$root" sh -c 'sqlite3 /opt/kalvion/backup/kalvion-*.db "SELECT COUNT(*) > 0 FROM calls"')" = 1 ] ||
  fail "backup holds no calls"
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true

echo "== C. the package in a throwaway root"
debs=("$build"/kalvion_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "no package in $build (scripts/package.sh $build)"
root="$(fresh_root package)"
cp "${debs[0]}" "$root/tmp/kalvion.deb"
in_root "$root" dpkg -i /tmp/kalvion.deb >"$work/dpkg.out" 2>&1 || fail "install: $(cat "$work/dpkg.out")"
for f in /usr/bin/kalvion /usr/share/kalvion/pricelists/sk_vzor.csv /lib/systemd/system/kalvion.service \
  /var/lib/kalvion/pricelists/sk_vzor.csv /usr/share/doc/kalvion/copyright; do
  [ -f "$root$f" ] || fail "package lacks $f"
done
in_root "$root" test -x /usr/bin/kalvion || fail "/usr/bin/kalvion is not executable"
user="$(in_root "$root" getent passwd kalvion)" || fail "no user kalvion"
IFS=: read -r _ _ uid _ _ home shell <<<"$user"
[ "$uid" -lt 1000 ] && [ "$home" = /var/lib/kalvion ] && [ "$shell" = /usr/sbin/nologin ] ||
  fail "user kalvion: $user"
[ "$(in_root "$root" stat -c '%a %U %G' /var/lib/kalvion)" = "750 kalvion kalvion" ] || fail "run folder not the user's"
unit="$root/lib/systemd/system/kalvion.service"
for line in User=kalvion WorkingDirectory=/var/lib/kalvion Restart=on-failure LimitNOFILE=65536 StandardError=journal; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
systemd-analyze verify --root="$root" kalvion.service >"$work/verify.out" 2>&1 || fail "unit: $(cat "$work/verify.out")"
# The unit's sandbox: an exposure of at most 2.0 (of 10).
systemd-analyze security --offline=true --threshold=20 --root="$root" kalvion.service >"$work/security.out" 2>&1 ||
  fail "unit sandbox: $(tail -n 1 "$work/security.out")"
[ -L "$root/etc/systemd/system/multi-user.target.wants/kalvion.service" ] || fail "unit not enabled on install"

# The installed program's first start, as its unit runs it (the sample PBX
# address: no network).
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
first_start() {
  unshare -n env -i PATH="$root_path" HOME=/var/lib/kalvion \
    chroot --userspec=kalvion:kalvion "$root" sh -c "cd /var/lib/kalvion && exec timeout 2 $exec_start" \
    >"$work/pkg.out" 2>"$work/pkg.err" || true
}
first_start
grep -q "Vytvoreny vzorovy konfiguracny subor: /var/lib/kalvion/config.json" "$work/pkg.err" || fail "first start: $(cat "$work/pkg.err")"
grep -q "Cennik nacitany: sk_vzor" "$work/pkg.err" || fail "pricelist not found: $(cat "$work/pkg.err")"
grep -q "^Web rozhranie bezi na http://localhost:8088$" "$work/pkg.out" || fail "no address line: $(cat "$work/pkg.out")"
grep -q "vyvojovy build" "$work/pkg.err" && fail "the package holds a developer build"
[ "$(in_root "$root" stat -c '%a %U' /var/lib/kalvion/config.json)" = "600 kalvion" ] &&
  [ "$(in_root "$root" stat -c '%U' /var/lib/kalvion/data/kalvion.db)" = kalvion ] ||
  fail "first start's files: $(in_root "$root" ls -laR /var/lib/kalvion)"

# The password protected as the package's user, as the README says, and
# opened again by the next start (the sample PBX address: no network).
sed -i 's/"password": ""/"password": "tajne"/' "$root/var/lib/kalvion/config.json"
unshare -n env -i PATH="$root_path" LANG=C.UTF-8 chroot "$root" sh -c "cd /var/lib/kalvion &&
  printf '%s' 'tajne-pkg' | runuser -u kalvion -- kalvion -config /var/lib/kalvion/config.json -encrypt-password" \
  2>"$work/pkg-encrypt.err" || fail "encrypt: $(cat "$work/pkg-encrypt.err")"
first_start
grep -q "Chyba hesla\|citatelnej podobe" "$work/pkg.err" && fail "protected password: $(cat "$work/pkg.err")"
grep -q "^Web rozhranie bezi na" "$work/pkg.out" || fail "no start with the protected password: $(cat "$work/pkg.err")"

in_root "$root" dpkg -r kalvion >"$work/dpkg.out" 2>&1 || fail "remove: $(cat "$work/dpkg.out")"
[ ! -e "$root/usr/bin/kalvion" ] && [ -f "$root/var/lib/kalvion/config.json" ] && [ -f "$root/var/lib/kalvion/data/kalvion.db" ] ||
  fail "remove must take the program and keep the data"
in_root "$root" dpkg -P kalvion >"$work/dpkg.out" 2>&1 || fail "purge: $(cat "$work/dpkg.out")"
[ ! -e "$root/var/lib/kalvion" ] || fail "purge kept /var/lib/kalvion"
echo "walkthrough: ok"
