/*
 * Answers interface requests from a table of compressed files and builds the content security
 * policy text. serve_builtin looks for a matching key, decompresses that file anew on each call
 * and takes the content type from the key it found, not from the requested path. The policy side
 * is independent of this: it reduces configured URLs to origins and adds them to fixed lists.
 */
#include "desktop/src/lib/builtin.hpp"

#include <brotli/decode.h>

#include <cstring>

namespace fenwy {

namespace {

const BuiltInFile* find(std::string_view key, const BuiltInFile* table) {
  // The null key ends the walk, so a table passed in must close with such an entry.
  for (const BuiltInFile* f = table; f->key; ++f)
    if (key == f->key) return f;
  return nullptr;
}

}  // namespace

std::optional<std::string> brotli_decompress(std::string_view packed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = packed.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(packed.data());
  uint8_t buf[65536];
  BrotliDecoderResult r;
  // All the input is offered at once and the decoder advances next_in itself, so each round only
  // drains up to 64 KiB of output. Truncated data ends the loop asking for more input, which
  // counts as failure below.
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string content_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  // The match is case-sensitive: "a.PNG" gets the general binary type, as does a key without a
  // dot.
  std::string_view ext = dot == std::string_view::npos ? "" : key.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html"},         {"js", "text/javascript"},  {"mjs", "text/javascript"},
      {"css", "text/css"},           {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},          {"webp", "image/webp"},     {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},       {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},       {"woff", "font/woff"},      {"ttf", "font/ttf"},
      {"txt", "text/plain"},         {"wasm", "application/wasm"}, {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, t] : types)
    if (e == ext) return std::string(t);
  return "application/octet-stream";
}

std::optional<ServedFile> serve_builtin(std::string_view path, const BuiltInFile* table) {
  std::string p(path);
  const BuiltInFile* f = find(p, table);
  if (!f) f = find(p + ".html", table);
  // Dropping a final slash avoids a double one: "/docs/" looks for "/docs/index.html", and "/" for
  // "/index.html".
  if (!f) f = find((p.ends_with("/") ? p.substr(0, p.size() - 1) : p) + "/index.html", table);
  if (!f) f = find("/index.html", table);
  if (!f) return std::nullopt;
  auto bytes = brotli_decompress(
      std::string_view(reinterpret_cast<const char*>(f->begin), static_cast<size_t>(f->end - f->begin)));
  if (!bytes) return std::nullopt;
  return ServedFile{f->key, std::move(*bytes), content_type_for(f->key)};
}

std::string origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  auto end = url.find_first_of("/?#", sep + 3);
  // With sep at 4 and the next delimiter at 11, the length is 11 - 4 - 3 = 4, which takes
  // characters 7 to 10.
  std::string_view authority = url.substr(sep + 3, end == std::string_view::npos ? std::string_view::npos : end - sep - 3);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return "";
  // These characters could end a source or a directive in the policy text, so a URL with one in
  // its authority yields no origin.
  for (char c : authority)
    if (c == ' ' || c == ';' || c == '\'' || c == '"' || c == ',') return "";
  return std::string(url.substr(0, sep)) + "://" + std::string(authority);
}

std::string content_security_policy(const PolicyOrigins& o) {
  std::string connect =
      "'self' ipc: http://ipc.localhost http://localhost:5179 ws://localhost:5179 "
      "http://127.0.0.1:8110 ws://127.0.0.1:8110 http://localhost:8110 ws://localhost:8110 "
      "http://localhost:8080 http://localhost:8081 http://localhost:8082 http://localhost:8100 ws://localhost:8100";
  auto add = [&](std::string& list, const std::string& url, bool ws) {
    std::string origin = origin_of(url);
    if (origin.empty()) return;
    auto put = [&](const std::string& s) {
      // The spaces around both sides make this compare whole entries. Without them an origin
      // ending in ":810" would count as present inside one ending in ":8100".
      if ((" " + list + " ").find(" " + s + " ") == std::string::npos) list += " " + s;
    };
    put(origin);
    if (ws) {
      if (origin.starts_with("https://")) put("wss://" + origin.substr(8));
      if (origin.starts_with("http://")) put("ws://" + origin.substr(7));
    }
  };
  add(connect, o.auth, false);
  add(connect, o.key_service, false);
  add(connect, o.router, false);
  add(connect, o.chat, true);
  add(connect, o.voice, true);
  add(connect, o.worker, true);
  std::string img = "'self' data: blob:";
  add(img, o.image_host, false);
  return "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
         "img-src " + img + "; font-src 'self' data:; connect-src " + connect +
         "; frame-src 'self' blob: http://127.0.0.1:* http://localhost:*; frame-ancestors 'none'; base-uri 'self'; "
         "form-action 'self'; object-src 'none'";
}

}  // namespace fenwy
