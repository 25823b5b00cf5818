# Sourced by the scripts that keep the output of their steps in a log.
#   start_log FILE   empties FILE and makes it the log
#   quietly CMD...   runs CMD with its output added to the log; when it fails,
#                    names it, shows the log's last 40 lines and exits 1
start_log() {
  log="$1"
  : >"$log"
}

quietly() {
  if ! "$@" >>"$log" 2>&1; then
    echo "Chyba: $* (koniec zaznamu $log):" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}
