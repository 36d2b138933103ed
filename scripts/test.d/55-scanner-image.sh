# Sourced by scripts/test: the skill scanner stand-in image, built from the
# base computer image (a no-op when it is up to date). Two tags: the scanner,
# and one whose version probe prints nothing. Exports SKILL_SCANNER_IMAGE.
if command -v podman >/dev/null && podman image exists murvo-base:latest && [ "${MURVO_IMAGES:-}" != "skip" ]; then
  if podman build -q --pull=never -t murvo-skill-scanner-test:latest "$root/images/skill-scanner" >/dev/null &&
     printf 'FROM localhost/murvo-skill-scanner-test:latest\nENV SCANNER_SILENT=1\n' |
       podman build -q --pull=never -t murvo-skill-scanner-test:silent -f - "$root/images/skill-scanner" >/dev/null; then
    export SKILL_SCANNER_IMAGE="murvo-skill-scanner-test:latest"
  else
    echo "skill scanner image: build failed" >&2
  fi
fi
