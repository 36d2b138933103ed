#pragma once
// The interface's files built into fenwy (Brotli-compressed at build time),
// how a request path finds one, and the content security policy of the
// pages.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenwy {

struct BuiltInFile {
  const char* key;  // path from the interface's root, beginning with "/"
  const unsigned char* begin;
  const unsigned char* end;
};
// Generated at build time; the last entry is all null.
extern const BuiltInFile kBuiltInFiles[];
extern const size_t kBuiltInFileCount;

struct ServedFile {
  std::string key;
  std::string bytes;  // decompressed
  std::string content_type;
};

// The path itself, else + ".html", else + "/index.html", else "/index.html".
// None only when the table has no entry page either, or a file does not
// decompress.
std::optional<ServedFile> serve_builtin(std::string_view path, const BuiltInFile* table = kBuiltInFiles);

std::optional<std::string> brotli_decompress(std::string_view packed);
std::string content_type_for(std::string_view key);

// The outside origins that the policy admits besides its fixed entries, from
// the same values as the endpoints that the server and the interface use.
struct PolicyOrigins {
  std::string auth, key_service, router;  // https origins (any scheme admitted as given)
  std::string chat, voice, worker;        // also admitted as wss
  std::string image_host;
};
std::string content_security_policy(const PolicyOrigins& o);
// "scheme://host[:port]" of a URL, or "" when it has none.
std::string origin_of(std::string_view url);

}  // namespace fenwy
