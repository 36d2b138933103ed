#!/usr/bin/env bash
# Final touches of the go image's root file system ($1): GOPATH is /go, where
# the module cache volume is mounted.
set -euo pipefail
root="$1"
install -d -m 0755 "$root/go" "$root/go/pkg/mod" "$root/go/bin"
chmod 0755 "$root/workspace"
