#pragma once
// Reading a "multipart/form-data" request body (RFC 7578): the text fields
// by name and the file parts in the order sent. The parts point into the body
// they were read from, so the body must outlive the form.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.hpp"

namespace murvo::web {

struct FormFile {
  std::string Field;        // the part's form name ("files")
  std::string Filename;     // as sent, unchanged
  std::string ContentType;  // the part's own Content-Type, "" when absent
  std::string_view Data;    // the part's bytes, within the body
};

struct MultipartForm {
  // Text fields (parts without a filename) in the order sent.
  std::vector<std::pair<std::string, std::string>> Values;
  std::vector<FormFile> Files;
  // The first value of a text field; "" when absent.
  std::string Value(std::string_view name) const;
  // The file parts of one field, in order.
  std::vector<const FormFile*> FilesOf(std::string_view name) const;
};

// The boundary parameter of a multipart Content-Type; "" when there is none.
std::string MultipartBoundary(std::string_view contentType);
// Reads the whole body. Fails on a missing boundary, a part without its
// headers' end, a body that ends before the closing delimiter, or more than
// maxParts parts.
base::Result<MultipartForm> ParseMultipart(std::string_view contentType, std::string_view body,
                                           size_t maxParts = 1000);

}  // namespace murvo::web
