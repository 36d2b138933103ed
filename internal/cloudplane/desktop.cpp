// The desktops of cloud runs' computers live on the worker: their frames,
// takeovers, input and VNC stream go there with the person's own token.
#include "internal/cloudplane/cloud.hpp"
#include "internal/cloudplane/ws_stream.hpp"

namespace murvo::cloudplane {

namespace {
// A desktop frame is an image: sixteen times the generic answer bound.
constexpr size_t kMaxDesktopAnswer = 16777216;
}  // namespace

bool Cloud::Connected(std::string_view orgID, std::string_view userID) {
  return Connected(base::Background(), orgID, userID);
}

base::Result<handlers::desktopCloud::Reply> Cloud::ForwardDesktop(const base::Context& ctx, std::string_view orgID,
                                                                  std::string_view userID, std::string_view method,
                                                                  std::string_view path, std::string_view body) {
  std::string token = personToken(ctx, orgID, userID);
  if (token.empty()) return base::Fail(ErrNotConnected);
  auto a = client_->Do(ctx, token, method, path, body, kMaxDesktopAnswer);
  if (!a) return base::Fail(a.error());
  return handlers::desktopCloud::Reply{a->Status, std::move(a->ContentType), std::move(a->Body)};
}

base::Result<std::unique_ptr<base::Conn>> Cloud::DialDesktopVNC(const base::Context& ctx, std::string_view orgID,
                                                                std::string_view userID, std::string_view path) {
  std::string token = personToken(ctx, orgID, userID);
  if (token.empty()) return base::Fail(ErrNotConnected);
  return dialWorkerStream(ctx, client_->BaseURL(), path, token);
}

}  // namespace murvo::cloudplane
