#!/usr/bin/env bash
# Makes rootful podman run containers on this kind of machine. It writes one
# drop-in, /etc/containers/containers.conf.d/50-murvo.conf, and changes nothing
# else:
#   - runtime "runc": the default crun fails on the cgroup layout of these
#     kernels, and runc works wherever podman does;
#   - default ulimits no higher than the limits podman itself runs under:
#     podman's built-in defaults (open files 1048576, processes above 32768)
#     exceed the hard limits of these machines, and runc then refuses to start
#     any container ("error setting rlimit ... operation not permitted").
# Limits a machine allows beyond those defaults are left as podman sets them.
# MURVO_PODMAN_CONF=skip leaves the system's podman configuration alone.
set -euo pipefail
[ "${MURVO_PODMAN_CONF:-}" = "skip" ] && exit 0
command -v podman >/dev/null || exit 0
[ "$(id -u)" = "0" ] || { echo "podman set-up: not root, leaving the configuration alone"; exit 0; }

min() { if [ "$1" = "unlimited" ]; then echo "$2"; elif [ "$1" -lt "$2" ]; then echo "$1"; else echo "$2"; fi; }
nofile="$(min "$(ulimit -Hn)" 1048576)"
# podman lowers its own process limit (and so conmon's) to 32768.
nproc="$(min "$(ulimit -Hu)" 32768)"

ulimits=()
[ "$nofile" -lt 1048576 ] && ulimits+=("\"nofile=$nofile:$nofile\"")
ulimits+=("\"nproc=$nproc:$nproc\"")

conf="/etc/containers/containers.conf.d/50-murvo.conf"
want="# Written by murvos scripts/setup.d/40-podman.sh; see that file for why.
[containers]
default_ulimits = [$(IFS=,; echo "${ulimits[*]}" | sed 's/,/, /g')]

[engine]"
if command -v runc >/dev/null; then
  want="$want
runtime = \"runc\""
fi
if [ ! -f "$conf" ] || [ "$(cat "$conf")" != "$want" ]; then
  mkdir -p "$(dirname "$conf")"
  printf '%s\n' "$want" > "$conf"
  echo "podman set-up: wrote $conf"
fi
