/*
 * Builds one compact JSON text from left to right in out_, where writing a value first calls Sep
 * to place the comma. The stack first_ holds a flag for each open array, so nested arrays get
 * their separators right. Calls chain, and each BeginArray needs its EndArray before str() gives a
 * whole document.
 */
#include "internal/passport/signed_json.hpp"

#include <charconv>
#include <cmath>

#include "pkg/base/text.hpp"

namespace murvo::passport {

// The flag on top is true until the array gets its first value: for [1,2] the 1 finds it true and
// clears it, and the 2 finds it false and writes the comma. Outside arrays nothing is written.
void SignedJSON::Sep() {
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

SignedJSON& SignedJSON::BeginArray() {
  Sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

SignedJSON& SignedJSON::EndArray() {
  out_ += ']';
  // The outer array's flag was cleared when this one began, so a value that follows gets its
  // comma. Popping needs an open array.
  first_.pop_back();
  return *this;
}

SignedJSON& SignedJSON::Null() {
  Sep();
  out_ += "null";
  return *this;
}

SignedJSON& SignedJSON::Int(int64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}

SignedJSON& SignedJSON::Number(double v) {
  Sep();
  if (!std::isfinite(v)) {
    out_ += "null";  // not representable in JSON; never produced by the stores
    return *this;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of the exponent form, which a magnitude below 1e-6 would otherwise pick.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  // to_chars writes exponents with two digits at least ("1e-07"), as wanted.
  if (r.ec == std::errc()) out_.append(buf, static_cast<size_t>(r.ptr - buf));
  return *this;
}

SignedJSON& SignedJSON::String(std::string_view s) {
  Sep();
  static const char* hex = "0123456789abcdef";
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '<': case '>': case '&':
          out_ += "\\u00";
          out_ += hex[b >> 4];
          out_ += hex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out_ += "\\u00";
            out_ += hex[b >> 4];
            out_ += hex[b & 0xF];
          } else {
            out_ += static_cast<char>(b);
          }
      }
      i++;
      continue;
    }
    auto [r, n] = base::DecodeRune(s, i);
    if (r < 0) {
      out_ += "\\ufffd";
      // Moves on by at least one byte, so the loop ends even if the decoder reports a length of
      // zero.
      i += n > 0 ? n : 1;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out_ += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.substr(i, n));
    }
    i += n;
  }
  out_ += '"';
  return *this;
}

SignedJSON& SignedJSON::StringList(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

std::string EncodeStringList(const std::vector<std::string>& list) {
  SignedJSON j;
  j.StringList(list);
  return j.str();
}

}  // namespace murvo::passport
