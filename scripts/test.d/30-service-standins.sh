# The chat-service, notifications, MCP peer, workspace MCP, voice-service and code-host
# stand-ins, shared by every test (each test works in a session of its own). Sourced by
# scripts/test; exports MURVO_TEST_VASK_URL, MURVO_TEST_NOTIFICATIONS_URL,
# MURVO_TEST_MCP_PEER_URL, MURVO_TEST_WORKSPACE_MCP_URL, MURVO_TEST_VOICE_URL and
# MURVO_TEST_GITHUB_URL (code host), MURVO_TEST_GITHUB_APP_URL (its App side) and
# MURVO_TEST_GOOGLE_URL (Google sign-in and Workspace).
# shellcheck source=scripts/test.d/standin.bash
source "$root/scripts/test.d/standin.bash"
murvo_start_standin chat-service.mjs MURVO_TEST_VASK_URL
murvo_start_standin notifications.mjs MURVO_TEST_NOTIFICATIONS_URL
murvo_start_standin mcp-peer.mjs MURVO_TEST_MCP_PEER_URL
murvo_start_standin workspace-mcp.mjs MURVO_TEST_WORKSPACE_MCP_URL
murvo_start_standin voice-service.mjs MURVO_TEST_VOICE_URL
murvo_start_standin github.mjs MURVO_TEST_GITHUB_URL
murvo_start_standin github-app.mjs MURVO_TEST_GITHUB_APP_URL
murvo_start_standin google.mjs MURVO_TEST_GOOGLE_URL
