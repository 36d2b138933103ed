#pragma once
// The frozen encoder of signed bodies (passports, the decision history).
// Signatures are made over these bytes and later checked against bytes
// rebuilt from stored rows, so the encoding must never drift: compact, with
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028,
// \u2029, control characters as \n, \r, \t, \b, \f or \u00xx, and invalid
// UTF-8 bytes written as \ufffd.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murvo::passport {

class SignedJSON {
 public:
  SignedJSON& String(std::string_view s);
  SignedJSON& Int(int64_t v);
  // Shortest text that reads back as the same double, plain decimal for
  // magnitudes in [1e-6, 1e21), exponent form otherwise ("1e-07", "1e+21").
  SignedJSON& Number(double v);
  SignedJSON& Null();
  SignedJSON& StringList(const std::vector<std::string>& list);
  SignedJSON& BeginArray();
  SignedJSON& EndArray();
  const std::string& str() const { return out_; }

 private:
  void Sep();
  std::string out_;
  std::vector<bool> first_;
};

// A JSON list of strings as the encoder writes it ("[]" for none).
std::string EncodeStringList(const std::vector<std::string>& list);

}  // namespace murvo::passport
