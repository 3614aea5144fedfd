#!/usr/bin/env bash
# Says why each GoogleTest case was skipped, one line each, at the end of a run: ctest keeps
# the reasons in its LastTest.log only, and a suite's own summary names its skips without them.
#   scripts/skip-reasons.sh LOG...              the skips in these logs (ctest's, or a suite's output)
#   scripts/skip-reasons.sh --run LOG CMD...    runs CMD with its output shown and kept in LOG,
#                                               then its skips; exits with CMD's status
set -uo pipefail

if [[ ${1:-} == --run ]]; then
    log=$2
    shift 2
    "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    "$0" "$log"
    exit "$status"
fi

# A skip is "FILE:LINE: Skipped", its message, then "[  SKIPPED ] NAME (N ms)".
awk '
    / Skipped$/ { reason = ""; taking = 1; next }
    taking && /^\[  SKIPPED \] / {
        name = $0
        sub(/^\[  SKIPPED \] /, "", name)
        sub(/ \([0-9]+ ms\)$/, "", name)
        print "skipped " name ": " (reason == "" ? "(no reason given)" : reason)
        taking = 0
        next
    }
    taking && NF { reason = reason (reason == "" ? "" : " ") $0 }
' "$@"
