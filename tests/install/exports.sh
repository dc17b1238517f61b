#!/usr/bin/env bash
# exports.sh LIBRARY ALLOWED_LIST
# Checks the dynamic symbols of the shared library: no test hook is exported
# (as a function or a class member), and every exported free function is one
# of the allowed list (the calls a host makes). Prints the exported set.
set -euo pipefail
lib=$1 allowed=$2
syms=$(nm -D --defined-only -C "$lib" | awk '$2 ~ /^[TWBDRV]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }')
status=0
hooks=$(grep -E '(^|[^A-Za-z])(NvsTest|NvsVirtual|NvsRecordingWindow|NvsSetTestClock|NvsClearTestClock|NvsTraceSetSendTimeout|NvsTraceResetViewerCache|NvsDisplaySetFault|NvsDisplayGetStats|NvsDisplayReset)' <<<"$syms" || true)
if [ -n "$hooks" ]; then
  echo "test hooks exported:" >&2
  echo "$hooks" >&2
  status=1
fi
# Free functions (strong text symbols with no scope before the name; weak
# ones are inline and template copies).
free=$(nm -D --defined-only -C "$lib" | awk '$2 == "T" { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
       grep -E '\(' | sed -E 's/\[abi:cxx11\]//; s/\(.*$//; s/^.* //' | grep -v '::' | sort -u)
count=$(wc -l <<<"$free")
echo "exported free functions ($count):"
echo "$free" | sed 's/^/  /'
extra=$(comm -23 <(echo "$free") <(grep -vE '^\s*(#|$)' "$allowed" | sort -u))
if [ -n "$extra" ]; then
  echo "exported but not in $(basename "$allowed") (make them internal, or add a host call there):" >&2
  echo "$extra" | sed 's/^/  /' >&2
  status=1
fi
exit $status
