#!/usr/bin/env bash
# Builds the computer images and the drive-app images locally from Debian
# packages. The packages all of them have are bootstrapped once with
# mmdebstrap; each image's own are installed onto that in a container, whose
# file system becomes the image with `podman import`. Nothing is pulled from
# an image registry.
#
#   images/build.sh [--force] [base|desktop|node|python|go ...]
#
# Without names it builds all five. Without --force an image that exists already is
# left alone, so the set-up step stays fast once the images are there.
# MURVO_DEBIAN_MIRROR overrides the mirror (default: the host's configured one).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
suite="${MURVO_DEBIAN_SUITE:-bookworm}"

force=0
names=()
for a in "$@"; do
  case "$a" in
    --force) force=1 ;;
    base|desktop|node|python|go) names+=("$a") ;;
    *) echo "images: unknown argument $a" >&2; exit 2 ;;
  esac
done
[ ${#names[@]} -gt 0 ] || names=(base desktop node python go)

mirror() {
  if [ -n "${MURVO_DEBIAN_MIRROR:-}" ]; then echo "$MURVO_DEBIAN_MIRROR"; return; fi
  # The first deb822 or one-line source of the main archive the host uses.
  local m=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    m="$(awk '/^URIs:/{u=$2} /^Suites:/{ if ($0 ~ / '"$suite"'( |$)/ && u != "") {print u; exit} }' "$f")"
    [ -n "$m" ] && break
  done
  if [ -z "$m" ] && [ -e /etc/apt/sources.list ]; then
    m="$(awk '$1=="deb" && $3=="'"$suite"'" {print $2; exit}' /etc/apt/sources.list)"
  fi
  echo "${m:-http://deb.debian.org/debian}"
}

# Packages of each image. The base image is what every computer needs: a shell,
# the tools the server runs through sessions (tar, netcat with -q) and the C++
# runtime for murvo-runner. The desktop image adds the display, the window
# manager, the VNC server, the screen tools and Chromium.
pkgs_base="bash,coreutils,tar,gzip,grep,sed,procps,netcat-openbsd,ca-certificates,libstdc++6,libcurl4,libssl3"
pkgs_desktop="$pkgs_base,xvfb,xauth,openbox,x11vnc,scrot,xdotool,chromium,fonts-dejavu-core,x11-xserver-utils"
# The drive-app images: the runtimes that fenwy runs a drive's app with. They
# carry bookworm's versions, whatever their tags say; bookworm has neither
# corepack nor pnpm, so the node image gets a corepack that accepts "enable".
pkgs_app="bash,coreutils,grep,sed,procps,ca-certificates"
pkgs_node="$pkgs_app,nodejs,npm,yarnpkg"
pkgs_python="$pkgs_app,python3,python3-venv,python3-pip,python-is-python3"
pkgs_go="$pkgs_app,golang-go,git"

# The references fenwy starts them by (its table of app images, with the
# registry host its build was given: MURVO_APP_IMAGE_HOST, "localhost" by
# default, so that they never shadow public images of the same name).
app_host="${MURVO_APP_IMAGE_HOST:-localhost}"
tag_node="$app_host/library/node:22-bookworm-slim"
tag_python="$app_host/library/python:3.12-slim"
tag_go="$app_host/library/golang:1.23-bookworm"
env_node="ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
env_python="$env_node"
env_go="ENV PATH=/go/bin:/usr/lib/go/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# The references, and the packages each image adds to the shared stage.
tag_of() {
  case "$1" in
    node|python|go) local v="tag_$1"; echo "${!v}" ;;
    *) echo "murvo-$1:latest" ;;
  esac
}
own_packages() {
  local v="pkgs_$1" p out=()
  IFS=, read -r -a all <<< "${!v}"
  for p in "${all[@]}"; do
    case ",$pkgs_app," in *",$p,"*) ;; *) out+=("$p") ;; esac
  done
  echo "${out[*]}"
}

todo=()
for n in "${names[@]}"; do
  if [ $force -eq 0 ] && podman image exists "$(tag_of "$n")"; then
    echo "images: $(tag_of "$n") present"
  else
    todo+=("$n")
  fi
done
[ ${#todo[@]} -gt 0 ] || exit 0

work="$(mktemp -d "${TMPDIR:-/tmp}/murvo-images.XXXXXX")"
stage="localhost/murvo-image-stage:$$"
cleanup() {
  local n
  for n in "${todo[@]}"; do podman rm -f "murvo-image-build-$n-$$" >/dev/null 2>&1 || true; done
  podman rmi "$stage" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The shared stage: the essential packages, apt and the packages every image
# has, with the package lists kept for the second step. Unpacking and
# configuring these is most of an image's work, so it is done once, not once
# an image. dpkg skips its syncs while building (a file system that is thrown
# away if the build fails); the images themselves keep dpkg's defaults.
started=$SECONDS
echo "images: bootstrapping the shared stage from $(mirror)"
mmdebstrap --quiet --mode=root --variant=apt --format=tar \
  --aptopt='APT::Install-Recommends "false"' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-include=/usr/share/locale/locale.alias' \
  --include="$pkgs_app" \
  --customize-hook="bash '$here/common.sh' \"\$1\"" \
  --dpkgopt=force-unsafe-io \
  --customize-hook='sed -i "/^force-unsafe-io$/d" "$1/etc/dpkg/dpkg.cfg.d/99mmdebstrap"' \
  --skip=cleanup/apt/lists \
  "$suite" "$work/stage.tar" "$(mirror)"
podman import --quiet "$work/stage.tar" "$stage" >/dev/null
rm -f "$work/stage.tar"
echo "images: shared stage in $((SECONDS - started)) s"

build_one() {
  local name="$1" tag app=0 started=$SECONDS
  tag="$(tag_of "$name")"
  case "$name" in node|python|go) app=1 ;; esac
  local ctr="murvo-image-build-$name-$$" pkgs
  pkgs="$(own_packages "$name")"
  echo "images: building $tag"
  # The image's own files go in beside the script that finishes it; both are
  # removed again before the file system is taken.
  podman create --name "$ctr" --network host --pull never \
    -e DEBIAN_FRONTEND=noninteractive \
    -e PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    --entrypoint bash "$stage" /tmp/murvo-image/finish.sh "$name" $pkgs >/dev/null
  local in="$work/$name-in"
  mkdir -p "$in"
  cp "$here/finish.sh" "$in/"
  cp -a "$here/$name" "$in/$name"
  podman cp "$in" "$ctr:/tmp/murvo-image"
  if ! podman start --attach "$ctr" > "$work/$name.log" 2>&1; then
    cat "$work/$name.log" >&2
    echo "images: $tag failed" >&2
    return 1
  fi
  podman export -o "$work/$name.tar" "$ctr"
  podman rm -f "$ctr" >/dev/null
  local old=""
  old="$(podman image inspect --format '{{.Id}}' "$tag" 2>/dev/null || true)"
  if [ $app -eq 1 ]; then
    local env_var="env_$name" extra=()
    [ "$name" = go ] && extra=(--change 'ENV GOPATH=/go')
    podman import \
      --change "${!env_var}" \
      --change 'ENV HOME=/root' \
      "${extra[@]}" \
      --change 'WORKDIR /workspace' \
      --change 'CMD ["sh"]' \
      --change "LABEL murvo.image=$name" \
      "$work/$name.tar" "$tag" >/dev/null 2>&1
    rm -f "$work/$name.tar"
    if [ -n "$old" ] && [ "$old" != "$(podman image inspect --format '{{.Id}}' "$tag")" ]; then
      podman rmi "$old" >/dev/null 2>&1 || true
    fi
    echo "images: $tag built in $((SECONDS - started)) s"
    return
  fi
  local old_root=""
  old_root="$(podman image inspect --format '{{.Id}}' "murvo-$name-rootfs:latest" 2>/dev/null || true)"
  podman import \
    --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
    --change 'ENV HOME=/root' \
    --change 'WORKDIR /workspace' \
    --change 'CMD ["sleep", "infinity"]' \
    --change "LABEL murvo.image=$name" \
    --change 'STOPSIGNAL SIGKILL' \
    "$work/$name.tar" "$tag" >/dev/null 2>&1
  rm -f "$work/$name.tar"
  # The root file system alone, which install-runner.sh puts the runner on.
  podman tag "$tag" "murvo-$name-rootfs:latest"
  # The image this one replaces would stay behind as a dangling image.
  if [ -n "$old" ] && [ "$old" != "$(podman image inspect --format '{{.Id}}' "$tag")" ]; then
    podman rmi "$old" >/dev/null 2>&1 || true
  fi
  if [ -n "$old_root" ] && [ "$old_root" != "$old" ]; then
    podman rmi "$old_root" >/dev/null 2>&1 || true
  fi
  echo "images: $tag built in $((SECONDS - started)) s"
}

# On the stage the images are independent: they are built side by side (much
# of the time is spent downloading packages).
pids=()
for n in "${todo[@]}"; do
  build_one "$n" &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
