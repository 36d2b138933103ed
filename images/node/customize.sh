#!/usr/bin/env bash
# Final touches of the node image's root file system ($1): Debian ships yarn
# as yarnpkg, and bookworm has no corepack; runs of a yarn or pnpm app call
# "corepack enable" first, which has nothing to switch on here.
set -euo pipefail
root="$1"
ln -sf /usr/bin/yarnpkg "$root/usr/local/bin/yarn"
cat > "$root/usr/local/bin/corepack" <<'SH'
#!/bin/sh
# The package managers of this image are installed already.
case "$1" in
  enable) exit 0 ;;
  *) echo "corepack: only \"enable\" is offered in this image" >&2; exit 1 ;;
esac
SH
chmod 0755 "$root/usr/local/bin/corepack" "$root/workspace"
