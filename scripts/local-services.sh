# Sourced: sets each MURVO_LOCAL_* address of scripts/local-services.env that
# the environment does not set already.
while IFS='=' read -r _k _v; do
  case "$_k" in
    MURVO_LOCAL_*) if [ -z "${!_k:-}" ]; then export "$_k=$_v"; fi ;;
  esac
done <"$root/scripts/local-services.env"
unset _k _v
