#!/usr/bin/env bash
# Finishes one image in a container of the shared stage (build.sh):
#
#   finish.sh NAME [PACKAGE ...]
#
# installs the image's own packages, copies NAME/rootfs over the file system,
# runs NAME/customize.sh on it and leaves no package lists, downloaded
# packages or files of its own behind.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
name="$1"
shift
# Nothing that a package installs is started.
printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
chmod 0755 /usr/sbin/policy-rc.d
# Without dpkg's syncs, as in the stage: a failed build is thrown away.
if [ $# -gt 0 ]; then
  apt-get -o DPkg::Options::=--force-unsafe-io install -y -qq --no-install-recommends "$@" > /tmp/murvo-image/apt.log 2>&1 ||
    { cat /tmp/murvo-image/apt.log >&2; exit 1; }
fi
rm -f /usr/sbin/policy-rc.d
if [ -d "$here/$name/rootfs" ]; then cp -a "$here/$name/rootfs/." /; fi
bash "$here/$name/customize.sh" /
apt-get clean
rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin "$here"
