#include "internal/egress/proxy.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/browser/guard.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace murvo::egress {

const std::string_view kTruncatedNotice =
    "\n\n[truncated: the page is larger than this tool returns. Fetch a more specific URL — a raw file, or an API "
    "endpoint — for the rest.]";

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

std::string Part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

// The address without its user information: credentials written into a URL
// are never sent.
base::Result<std::string> WithoutUserInfo(const std::string& url) {
  URLHandle u(curl_url());
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return base::Failf("{}", curl_url_strerror(rc));
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  return Part(u.get(), CURLUPART_URL);
}

// A redirect's Location resolved against the address that answered.
std::optional<std::string> Resolve(const std::string& base, const std::string& location) {
  URLHandle u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return Part(u.get(), CURLUPART_URL);
}

std::string HostOf(const std::string& url) {
  auto parts = browser::SplitURL(url);
  return parts ? parts->Host : std::string();
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::shared_ptr<Proxy> NewProxy(logger::LoggerPtr log) { return std::make_shared<Proxy>(std::move(log)); }

std::string Truncate(std::string text, size_t max) {
  if (text.size() <= max) return text;
  text.resize(max);
  text += kTruncatedNotice;
  return text;
}

base::Result<std::string> Proxy::Fetch(const std::string& target) const {
  auto parts = browser::SplitURL(target);
  if (!parts) return base::Fail(base::Wrap(parts.error(), "invalid URL"));
  std::string scheme = base::ToLower(parts->Scheme);
  if (scheme != "http" && scheme != "https") return base::Failf("unsupported scheme: {}", scheme);
  if (auto st = browser::CheckURL(target); !st) return base::Fail(st.error());
  auto first = WithoutUserInfo(std::string(base::TrimSpace(target)));
  if (!first) return base::Fail(base::Wrap(first.error(), "invalid URL"));

  if (log_) log_->Info("egress fetch", {{"url", logger::Clip(httpclient::RedactURL(*first))}});

  // The guard is asked again for every address a connection is about to
  // use, so a name that resolves differently at that moment (or a redirect's
  // host) cannot reach a blocked network.
  struct Dialled {
    std::mutex mu;
    std::string host;
    std::optional<base::Error> refused;
  };
  auto dialled = std::make_shared<Dialled>();
  httpclient::Client client({.Timeout = limits_.Timeout,
                             .ConnectTimeout = limits_.Timeout,
                             .FollowRedirects = false,
                             .UserAgent = kUserAgent,
                             .AllowAddress =
                                 [dialled](const std::string& ip, int) {
                                   if (!browser::IsBlockedAddress(ip)) return true;
                                   std::lock_guard g(dialled->mu);
                                   dialled->refused = base::Errorf(
                                       "{} resolves to {}, which is not reachable from an agent's browser",
                                       dialled->host, ip.starts_with("::ffff:") && ip.find('.') != std::string::npos
                                                          ? ip.substr(7)
                                                          : ip);
                                   return false;
                                 },
                             .NoProxy = true});
  auto whole = base::WithTimeout(base::Background(), limits_.Timeout);

  std::string url = *first;
  for (;;) {
    {
      std::lock_guard g(dialled->mu);
      dialled->host = HostOf(url);
      dialled->refused.reset();
    }
    httpclient::Request req{.Method = "GET", .URL = url};
    req.Header.Set("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    req.Header.Set("Accept-Language", "en-US,en;q=0.9");
    req.MaxResponseBytes = limits_.MaxBodyBytes;
    auto resp = client.Do(whole.ctx, req);
    if (!resp) {
      std::lock_guard g(dialled->mu);
      if (dialled->refused && base::Is(resp.error(), httpclient::ErrAddressRefused)) {
        return base::Failf("Get {}: {}", base::Quote(httpclient::RedactURL(url)), dialled->refused->What());
      }
      return base::Fail(resp.error());
    }
    if (IsRedirect(resp->Status) && resp->Header.Has("Location")) {
      auto next = Resolve(url, resp->Header.Get("Location"));
      if (!next) {
        return base::Failf("Get {}: failed to parse Location header {}", base::Quote(httpclient::RedactURL(url)),
                           base::Quote(resp->Header.Get("Location")));
      }
      if (auto st = browser::CheckURL(*next); !st) {
        return base::Failf("Get {}: {}", base::Quote(httpclient::RedactURL(*next)), st.error().What());
      }
      // Each hop is a request of its own with only the headers set above, so
      // no Authorization or Cookie header is carried to the next address;
      // user information in a redirect target is dropped like the first.
      auto stripped = WithoutUserInfo(*next);
      if (!stripped) return base::Failf("Get {}: {}", base::Quote(httpclient::RedactURL(*next)), stripped.error().What());
      url = *stripped;
      continue;
    }
    int status = resp->Status;
    if (status >= 400) {
      if (status == 401 || status == 403 || status == 429) {
        return base::Failf(
            "{}: this site refuses automated requests. Use the browse tool for this page, or find the same "
            "information elsewhere",
            status);
      }
      if (status == 404) return base::Failf("404: no page at that URL");
      return base::Failf("status code {}", status);
    }
    std::string text = Truncate(Readable(resp->Body, resp->Header.Get("Content-Type")), limits_.MaxTextBytes);
    if (log_) {
      log_->Info("egress fetch complete", {{"url", logger::Clip(httpclient::RedactURL(*first))},
                                           {"raw_bytes", resp->Body.size()},
                                           {"returned_bytes", text.size()}});
    }
    return text;
  }
}

}  // namespace murvo::egress
