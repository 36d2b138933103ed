/*
 * Splits a multipart body, already whole in memory, into text values and file parts.
 * ParseMultipart takes the boundary from MultipartBoundary and then moves pos from one delimiter
 * to the next, reading each part's headers and data in between; headerParams serves both the
 * Content-Type and the Content-Disposition values. Text values are copied, while file data stays a
 * view into the body. The first error gives up the whole form, so no partial result is returned.
 */
#include "pkg/web/multipart.hpp"

#include <cctype>

#include "pkg/base/result.hpp"
#include "pkg/base/text.hpp"

namespace murvo::web {

namespace {

std::string lower(std::string_view s) { return base::ToLower(s); }

// Parses `; name=value` parameters of a header value (values may be quoted
// with backslash escapes); the first token is the value itself.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view v, std::string* first) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  // Without a semicolon i is npos, and substr then takes the whole value.
  if (first) *first = lower(base::TrimSpace(v.substr(0, i)));
  // Each pass starts with i on the semicolon before a parameter; npos ends the loop.
  while (i != std::string_view::npos && i < v.size()) {
    i++;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    size_t eq = v.find_first_of("=;", i);
    if (eq == std::string_view::npos || v[eq] == ';') {
      // A parameter without "=" is skipped: eq is the next semicolon, or npos at the end of the
      // value.
      i = eq;
      continue;
    }
    std::string key = lower(base::TrimSpace(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    std::string val;
    if (i < v.size() && v[i] == '"') {
      i++;
      // Read character by character because a semicolon inside the quotes belongs to the value.
      while (i < v.size() && v[i] != '"') {
        // Only a special character is escaped: browsers send a Windows path
        // ("C:\\Users\\me\\a.txt") with its backslashes as they are.
        if (v[i] == '\\' && i + 1 < v.size() && std::string_view("()<>@,;:\\\"/[]?=").find(v[i + 1]) != std::string_view::npos) i++;
        val += v[i++];
      }
      if (i < v.size()) i++;  // closing quote
      // Whatever stands between the closing quote and the next semicolon is dropped.
      i = v.find(';', i);
    } else {
      size_t end = v.find(';', i);
      val = std::string(base::TrimSpace(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

}  // namespace

std::string MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : Values)
    if (k == name) return v;
  return "";
}

std::vector<const FormFile*> MultipartForm::FilesOf(std::string_view name) const {
  // The pointers lead into Files, so they hold only while the form lives and Files is not changed.
  std::vector<const FormFile*> out;
  for (const auto& f : Files)
    if (f.Field == name) out.push_back(&f);
  return out;
}

std::string MultipartBoundary(std::string_view contentType) {
  std::string kind;
  for (auto& [k, v] : headerParams(contentType, &kind))
    if (k == "boundary") return v;
  return "";
}

base::Result<MultipartForm> ParseMultipart(std::string_view contentType, std::string_view body, size_t maxParts) {
  std::string boundary = MultipartBoundary(contentType);
  // With an empty boundary the delimiter would be a bare "--", which ordinary text may contain.
  if (boundary.empty() || boundary.size() > 200) return base::Fail(base::Error("multipart: no boundary"));
  const std::string dash = "--" + boundary;
  // The CRLF before a delimiter belongs to the delimiter, not to the data: "hello\r\n--B" yields
  // "hello".
  const std::string delim = "\r\n" + dash;
  // The first delimiter may open the body or follow a preamble.
  size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    size_t at = body.find(delim);
    if (at == std::string_view::npos) return base::Fail(base::Error("multipart: no opening delimiter"));
    pos = at + delim.size();
  }
  MultipartForm form;
  while (true) {
    // Here pos is just past a delimiter. This test comes before the part count, so a form of
    // exactly maxParts parts still ends well; anything after the closing delimiter is ignored.
    if (body.substr(pos, 2) == "--") return form;  // the closing delimiter
    // Rest of the delimiter line (transport padding allowed), then CRLF.
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return base::Fail(base::Error("multipart: unexpected end of body"));
    // Also catches a longer token that merely starts with the boundary: for boundary B, "--BX"
    // leaves "X" here and fails.
    if (!base::TrimSpace(body.substr(pos, eol - pos)).empty()) return base::Fail(base::Error("multipart: bad delimiter"));
    pos = eol + 2;
    if (form.Values.size() + form.Files.size() >= maxParts) return base::Fail(base::Error("multipart: too many parts"));
    size_t hend = body.find("\r\n\r\n", pos);
    std::string_view headers;
    // A part without headers starts with the blank line itself. It must be tested before hend is
    // used, since hend would then point at a blank line further on, in the data or in a later
    // part.
    if (body.substr(pos, 2) == "\r\n") {
      headers = {};
      pos += 2;
    } else {
      if (hend == std::string_view::npos) return base::Fail(base::Error("multipart: unexpected end of part headers"));
      headers = body.substr(pos, hend - pos);
      pos = hend + 4;
    }
    // The search starts right after the blank line, so a part whose delimiter follows at once gets
    // empty data.
    size_t end = body.find(delim, pos);
    if (end == std::string_view::npos) return base::Fail(base::Error("multipart: unexpected end of body"));
    std::string_view data = body.substr(pos, end - pos);
    pos = end + delim.size();

    std::string name, filename, ctype;
    bool hasFilename = false;
    size_t hp = 0;
    // The last line sets hp to size + 1, which ends the loop; with "<=" empty headers still make
    // one harmless pass over an empty line.
    while (hp <= headers.size()) {
      size_t le = headers.find("\r\n", hp);
      std::string_view line = headers.substr(hp, le == std::string_view::npos ? std::string_view::npos : le - hp);
      hp = le == std::string_view::npos ? headers.size() + 1 : le + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = lower(base::TrimSpace(line.substr(0, colon)));
      std::string_view val = base::TrimSpace(line.substr(colon + 1));
      if (key == "content-disposition") {
        std::string disp;
        for (auto& [k, v] : headerParams(val, &disp)) {
          if (k == "name") name = v;
          if (k == "filename") {
            filename = v;
            hasFilename = true;
          }
        }
      } else if (key == "content-type") {
        ctype = std::string(val);
      }
    }
    // The presence of a filename decides, not its text: a file input left empty sends filename=""
    // and still counts as a file. A part with neither filename nor name is dropped.
    if (hasFilename) {
      form.Files.push_back(FormFile{name, filename, ctype, data});
    } else if (!name.empty()) {
      form.Values.emplace_back(name, std::string(data));
    }
  }
}

}  // namespace murvo::web
