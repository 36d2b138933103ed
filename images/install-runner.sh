#!/usr/bin/env bash
# Puts the step runner into the computer images:
#
#   images/install-runner.sh path/to/murvo-runner [base|desktop ...]
#
# The binary becomes /usr/local/bin/murvo-runner of each image (both by
# default). The image carries the binary's SHA-256 as the label
# murvo.runner.sha256, so a second call with the same binary does nothing.
# The root file system built by build.sh stays as it is underneath: the runner
# is one layer on top, replaced whenever the binary changes.
set -euo pipefail
bin="${1:?usage: install-runner.sh path/to/murvo-runner [base|desktop ...]}"
shift
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(base desktop)
[ -x "$bin" ] || { echo "install-runner: $bin is not an executable" >&2; exit 1; }
sum="$(sha256sum "$bin" | cut -d' ' -f1)"

for n in "${names[@]}"; do
  tag="murvo-$n:latest"
  podman image exists "$tag" || { echo "install-runner: $tag is missing (run images/build.sh)" >&2; exit 1; }
  have="$(podman image inspect --format '{{index .Labels "murvo.runner.sha256"}}' "$tag" 2>/dev/null || true)"
  [ "$have" = "$sum" ] && continue
  old="$(podman image inspect --format '{{.Id}}' "$tag")"
  # On the root file system of the build when it is there, so runner layers
  # never pile up.
  from="murvo-$n-rootfs:latest"
  podman image exists "$from" || from="$tag"
  ctr="$(podman create --network none --entrypoint sleep "$from" infinity)"
  trap 'podman rm -f "$ctr" >/dev/null 2>&1 || true' EXIT
  podman cp "$bin" "$ctr:/usr/local/bin/murvo-runner"
  podman commit --quiet --change "LABEL murvo.runner.sha256=$sum" \
    --change 'ENTRYPOINT []' --change 'CMD ["sleep", "infinity"]' "$ctr" "$tag" >/dev/null
  podman rm -f "$ctr" >/dev/null
  trap - EXIT
  # The replaced image would stay behind as a dangling one; the root file
  # system below it stays tagged. A replaced image that a running computer
  # still uses stays until an image prune.
  [ "$old" = "$(podman image inspect --format '{{.Id}}' "$from")" ] || podman rmi "$old" >/dev/null 2>&1 || true
  echo "install-runner: $tag has murvo-runner ${sum:0:12}"
done
