#!/bin/bash
# Test stand-in of the skill scanner image: prints a version line, and for
# "scan <target> --format json [--no-llm]" a JSON report on the folder
# mounted at /scan (target "./") or on a repository address. A file
# "scanner.control" in the scanned folder (or /fixtures/<repository
# name>.control for an address) scripts it, one NAME=value a line:
# EXIT, STDERR, DELAY (seconds), RECOMMENDATION, SCORE, SEVERITY, REPORT
# ("none": print no report), VERSION ("none": the report names no version).
set -u
if [ "${1:-}" = "--version" ]; then
  [ -n "${SCANNER_SILENT:-}" ] || printf 'SkillSpector v%s\nbuilt for tests\n' "${SCANNER_VERSION:-1.4.0}"
  exit 0
fi
if [ "${1:-}" != "scan" ]; then
  echo "usage: scan <target> --format json [--no-llm]" >&2
  exit 64
fi
target="${2:-}"
EXIT=0 STDERR="" DELAY=0 RECOMMENDATION=SAFE SCORE=0 SEVERITY=LOW REPORT=json VERSION="${SCANNER_VERSION:-1.4.0}"
if [ "$target" = "./" ]; then
  root=/scan
  control=/scan/scanner.control
else
  root=""
  repo="${target%%/tree/*}"
  control="/fixtures/${repo##*/}.control"
fi
if [ -f "$control" ]; then
  while IFS='=' read -r k v; do
    case "$k" in EXIT|STDERR|DELAY|RECOMMENDATION|SCORE|SEVERITY|REPORT|VERSION) printf -v "$k" '%s' "$v" ;; esac
  done < "$control"
fi
[ "$DELAY" != 0 ] && sleep "$DELAY"
scripts=false
if [ -n "$root" ] && [ -d "$root/scripts" ]; then scripts=true; fi
files=""
if [ -n "$root" ]; then
  while IFS= read -r f; do
    f="${f#/scan/}"
    f="${f//\\/\\\\}"
    f="${f//\"/\\\"}"
    files+="${files:+,}\"$f\""
  done < <(find /scan -type f | LC_ALL=C sort)
fi
args=""
for a in "$@"; do
  a="${a//\\/\\\\}"
  a="${a//\"/\\\"}"
  args+="${args:+,}\"$a\""
done
ver=""
[ "$VERSION" = none ] || ver=",\"skillspector_version\":\"$VERSION\""
if [ "$REPORT" = json ]; then
  printf '{"skill":{"name":"scanned","source":"%s","scanned_at":"2026-01-01T00:00:00Z"},' "${target//\"/}"
  printf '"risk_assessment":{"score":%s,"severity":"%s","recommendation":"%s"},"issues":[],' "$SCORE" "$SEVERITY" "$RECOMMENDATION"
  printf '"metadata":{"has_executable_scripts":%s%s,"llm_requested":false,"llm_available":false},' "$scripts" "$ver"
  printf '"args":[%s],"files":[%s]}\n' "$args" "$files"
fi
[ -n "$STDERR" ] && printf '%s\n' "$STDERR" >&2
exit "$EXIT"
