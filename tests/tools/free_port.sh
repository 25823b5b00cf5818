# Sourced by the test and benchmark scripts that start servers.
#   free_port   prints a TCP port in 20000-59999 that nothing listens on now
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$port" 2>/dev/null | grep -q . || { echo "$port"; return; }
  done
}
