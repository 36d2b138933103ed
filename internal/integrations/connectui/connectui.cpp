/*
 * Builds the HTML page shown while an account is being connected. The stylesheet and the logo are
 * placed inside the page, so the browser has nothing further to fetch. The texts passed in are
 * escaped before they enter the markup, while the stylesheet and logo go in as they are.
 */
#include "internal/integrations/connectui/connectui.hpp"

#include "pkg/base/base64.hpp"

namespace murvo::connectui {

namespace detail {
// A const at namespace scope is local to its file by default; extern makes these names refer to
// image data defined elsewhere.
extern const std::string_view github_png;
extern const std::string_view google_svg;
}  // namespace detail

namespace {
// The css delimiter lets the text hold quotes and parentheses freely. Page inserts it unescaped,
// so it must not contain a closing style tag.
constexpr std::string_view kStyle = R"css(:root{color-scheme:light dark;--bg:#f7f7f8;--surface:#fff;--text:#27272a;--muted:#71717a;--border:#e4e4e7;--subtle:#fafafa}
@media (prefers-color-scheme:dark){:root{--bg:#111113;--surface:#19191c;--text:#f0f0f2;--muted:#a1a1aa;--border:#303036;--subtle:#202024}}
*,*::before,*::after{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font:13px/1.6 -apple-system,BlinkMacSystemFont,system-ui,sans-serif}
.top{padding:16px 24px;border-bottom:1px solid var(--border);background:var(--surface);font-weight:600}
.top span{float:right;color:var(--muted);font-size:12px;font-weight:400}
main{max-width:540px;margin:10vh auto;padding:26px;border:1px solid var(--border);border-radius:14px;background:var(--surface)}
.logo{width:48px;height:48px;display:flex;align-items:center;justify-content:center;border-radius:12px;background:#fff;margin-bottom:20px}
.logo img{width:32px;height:32px;object-fit:contain}
h1{font-size:21px;line-height:1.3;letter-spacing:-0.4px;font-weight:600;margin:0 0 10px}
p{color:var(--muted)}
.note{padding:14px;border-radius:9px;background:var(--subtle);font-size:12px;margin-top:20px}
footer{display:flex;justify-content:flex-end;align-items:center;gap:12px;border-top:1px solid var(--border);padding-top:18px;margin-top:22px}
footer small{color:var(--muted);margin-right:auto}
button{font-size:12px;font-weight:500;padding:8px 12px;border-radius:7px;background:#7c3aed;border:1px solid #7c3aed;color:#fff;cursor:pointer}
button:focus-visible{outline:2px solid #a78bfa;outline-offset:3px}
button[hidden]{display:none}
#files{list-style:none;padding:0;margin:0}
#files li{padding:9px 0;border-bottom:1px solid var(--border);overflow-wrap:anywhere;word-break:break-all}
@media (max-width:600px){main{margin:32px 16px;padding:22px}.top{padding:14px 16px}footer{flex-wrap:wrap}})css";
}  // namespace

std::string_view StyleSheet() { return kStyle; }

// Works one character at a time and does not recognise existing entities: "&lt;" becomes
// "&amp;lt;". Text must therefore be escaped exactly once. Both kinds of quote are covered, so the
// result also fits inside an attribute value.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Returns a data URI for use as an image source. Every service name other than "github" gets the
// SVG.
std::string Logo(std::string_view service) {
  if (service == "github") return "data:image/png;base64," + base::Base64Encode(detail::github_png);
  return "data:image/svg+xml;base64," + base::Base64Encode(detail::google_svg);
}

// Takes plain text, not markup: tags in title or body appear literally.
std::string Page(std::string_view service, std::string_view title, std::string_view body) {
  std::string t = EscapeHTML(title), s = EscapeHTML(service);
  std::string out;
  out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
  out += t;
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body><div class=\"top\">Murvo<span>Account connection</span></div><main>"
         "<div class=\"logo\"><img alt=\"";
  out += s;
  out += "\" src=\"";
  // Logo gets the raw service name because it compares it; the escaped copy is only for the alt
  // text.
  out += Logo(service);
  out += "\"></div><h1>";
  out += t;
  out += "</h1><p role=\"status\">";
  out += EscapeHTML(body);
  out += "</p><div class=\"note\">Connections make services available. Agents still need a passport you approve to "
         "use them.</div><footer><small>Return to Murvo to continue in Settings.</small></footer></main></body></html>\n";
  return out;
}

}  // namespace murvo::connectui
