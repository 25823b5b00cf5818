#!/usr/bin/env bash
# The unit and integration tests under ThreadSanitizer, built in build-tsan
# (see scripts/sanitized.sh); arguments go to ctest, e.g. scripts/tsan.sh -L unit
exec "$(dirname "$0")/sanitized.sh" tsan "$@"
