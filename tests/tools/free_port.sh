# Sourced by the test and benchmark scripts that start servers.
#   free_port   prints a TCP port in 20000-32767 that nothing listens on now:
#               below Linux's range for outgoing connections (32768 up), so
#               that no client's connection takes it before the server binds
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12768))
    ss -Htln "sport = :$port" 2>/dev/null | grep -q . || { echo "$port"; return; }
  done
}
