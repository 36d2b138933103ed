# The model-router and key-service stand-ins, shared by every test (each test
# works in a session of its own). Sourced by scripts/test; exports the base
# URLs the tests read.
# shellcheck source=scripts/test.d/standin.bash
source "$root/scripts/test.d/standin.bash"
murvo_start_standin model-router.mjs MURVO_TEST_ROUTER_URL
murvo_start_standin key-service.mjs MURVO_TEST_KEYSERVICE_URL
