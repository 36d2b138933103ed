// The desktop API's side of the cloud link: requests about runs placed in
// the cloud go to the worker, whose own desktop API serves them.
#include <cctype>

#include "internal/handlers/desktop.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "internal/handlers/respond.hpp"

namespace murvo::handlers {

namespace {

// The organization is stored on the task, hence the join: a run of another organization gives no
// row and so never counts as a cloud run.
constexpr std::string_view kPlacementOfRun =
    "SELECT r.placement FROM runs r JOIN tasks t ON t.id = r.task_id WHERE r.id = ? AND t.org_id = ?";

using respond::Fail;

}  // namespace

// Escapes byte by byte, so a multibyte character becomes several escapes. A slash turns into %2F
// (0x2F gives digits 2 and 15), which keeps an id within one path segment. A space becomes + with
// query set, otherwise %20.
std::string urlEscape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char is invalid for isalnum and would index kHex below zero.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (query && ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

bool DesktopHandler::isCloudRun(const base::Context& ctx, const std::string& orgID, const std::string& runID) const {
  if (!cloud_ || runID.empty() || !db_) return false;
  auto p = db_->ScanValue<std::string>(ctx, kPlacementOfRun, {runID, orgID});
  // A failed lookup or an empty result also answers false, so the request then stays with the
  // local handlers.
  return p && *p && **p == "cloud";
}

// Runs ahead of the local handler and passes on whatever is not a cloud run. The returned handler
// keeps this, so the DesktopHandler must outlive the routes.
web::Handler DesktopHandler::toWorker(std::string action) {
  return [this, action = std::move(action)](web::Ctx& c) {
    std::string org = middleware::GetActiveOrgID(c);
    std::string runID = c.Params("id");
    // Past this check cloud_ is known to be set.
    if (!isCloudRun(c.Context(), org, runID)) return c.Next();
    std::string user = middleware::GetUserID(c);
    if (!cloud_->Connected(org, user)) {
      return Fail(c, 409, "this desktop is in the cloud, and cloud is not connected for this organization");
    }
    std::string path = "/api/v1/runs/" + urlEscape(runID, false) + "/desktop/" + action;
    std::string_view target = c.OriginalURL();
    // The query is copied still encoded, so it must not be escaped again; a bare trailing ? is
    // dropped.
    if (size_t q = target.find('?'); q != std::string_view::npos && q + 1 < target.size()) {
      path += "?" + std::string(target.substr(q + 1));
    }
    auto r = cloud_->ForwardDesktop(c.Context(), org, user, c.Method(), path, c.Body());
    if (!r) return Fail(c, 502, "the Murvo worker could not be reached: " + r.error().What());
    // A 403 that has a content type is passed through below as the worker's own answer.
    if (r->Status == 401 || (r->Status == 403 && r->ContentType.empty())) {
      return Fail(c, 502, "the Murvo worker refused this device's cloud token; connect cloud again");
    }
    c.Status(r->Status);
    if (!r->ContentType.empty()) c.Set("Content-Type", r->ContentType);
    // Only status, content type and body are taken from the reply, so this header has to be set
    // again here.
    if (action == "frame") c.Set("Cache-Control", "no-store");
    c.Send(std::move(r->Body));
  };
}

}  // namespace murvo::handlers
