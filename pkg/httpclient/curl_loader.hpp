#pragma once
// libcurl as curl_loader.cpp opens it, for the client's own use.
#include <string>

namespace murvo::httpclient::detail {

// Loads libcurl at the first use. Empty when it and every function the
// client calls were found; otherwise the sentence of what is missing, and
// every call fails with it.
const std::string& CurlLoadError();

}  // namespace murvo::httpclient::detail
