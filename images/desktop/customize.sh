#!/usr/bin/env bash
# Final touches of the desktop image's root file system ($1).
set -euo pipefail
root="$1"
chmod 0755 "$root/usr/local/bin/murvo-chrome" \
  "$root/root/.config/openbox/autostart"
# Debian's Chromium reads /etc/chromium/policies/managed; the Chrome folder
# exists too, so policy files written there are accepted as well.
test -x "$root/usr/bin/chromium"
