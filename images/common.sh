#!/usr/bin/env bash
# Touches shared by every image's root file system ($1): the workspace the
# drive is mounted on, the managed-policy folders the browser policy is written
# to, and the folder murvo-runner is installed into (install-runner.sh).
set -euo pipefail
root="$1"
install -d -m 0755 "$root/workspace" "$root/usr/local/bin" \
  "$root/etc/chromium/policies/managed" "$root/etc/opt/chrome/policies/managed"
