#!/usr/bin/env bash
# Final touches of the python image's root file system ($1).
set -euo pipefail
root="$1"
chmod 0755 "$root/workspace"
