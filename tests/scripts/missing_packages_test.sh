#!/usr/bin/env bash
# scripts/missing-packages against a stand-in dpkg on an amd64 host: a package counts as
# installed only for amd64 or all, never for another architecture alone.
set -euo pipefail
script=$(cd "$(dirname "$0")/../../scripts" && pwd)/missing-packages
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
cat >"$stubs/dpkg" <<'STUB'
#!/bin/sh
echo amd64
STUB
cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/sh
for last; do :; done
case "$last" in
  native) echo "amd64 install ok installed" ;;
  indep) echo "all install ok installed" ;;
  both) printf 'arm64 install ok installed\namd64 install ok installed\n' ;;
  cross) echo "arm64 install ok installed" ;;
  removed) echo "amd64 deinstall ok config-files" ;;
  *) echo "dpkg-query: no packages found matching $last" >&2; exit 1 ;;
esac
STUB
chmod +x "$stubs/dpkg" "$stubs/dpkg-query"
got=$(PATH="$stubs:$PATH" "$script" native indep both cross removed absent)
expected=$(printf 'cross:amd64\nremoved:amd64\nabsent:amd64')
if [ "$got" != "$expected" ]; then
  printf 'missing-packages printed:\n%s\nexpected:\n%s\n' "$got" "$expected" >&2
  exit 1
fi
