#pragma once
// The page a person's browser shows at the end of connecting a service: one
// self-contained HTML document (style sheet inline, images as data URIs, no
// scripts), so it needs nothing more from the server or the network.
#include <string>
#include <string_view>

namespace murvo::connectui {

// "data:" + media type + ";base64," + the image: the PNG for exactly
// "github", the SVG of Google for anything else.
std::string Logo(std::string_view service);

// The result page; the caller sends it as "text/html; charset=utf-8".
std::string Page(std::string_view service, std::string_view title, std::string_view body);

// The style sheet the result page and the picker page share.
std::string_view StyleSheet();

// "<", ">", "&", "'" and '"' as character references.
std::string EscapeHTML(std::string_view s);

}  // namespace murvo::connectui
