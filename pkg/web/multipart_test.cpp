/*
 * Runs handwritten bodies through ParseMultipart: one that mixes the accepted variations, then a
 * table of inputs that must fail, and last the limit on parts.
 */
#include "pkg/web/multipart.hpp"

#include <gtest/gtest.h>

namespace murvo::web {
namespace {

TEST(Multipart, ReadsFieldsAndFilesInOrder) {
  // The body has a preamble, an epilogue and a header name in lower case. The first filename
  // arrives as C:\Users\me\a \"b\".txt: the backslashes before U, m and a stay, while those before
  // the quotes are removed as escapes.
  const std::string body =
      "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nhello\r\n"
      "--B\r\ncontent-disposition: form-data; name=\"files\"; filename=\"C:\\Users\\me\\a \\\"b\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"\"\r\n\r\n\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nsecond\r\n--B--\r\nepilogue";
  auto f = ParseMultipart("multipart/form-data; boundary=\"B\"", body);
  ASSERT_TRUE(f) << f.error().What();
  EXPECT_EQ(f->Value("text"), "hello");
  EXPECT_EQ(f->Value("none"), "");
  auto files = f->FilesOf("files");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->Filename, "C:\\Users\\me\\a \"b\".txt");
  EXPECT_EQ(files[0]->ContentType, "text/plain");
  // The inner CRLF stays because no delimiter follows it.
  EXPECT_EQ(files[0]->Data, "line1\r\nline2");
  EXPECT_EQ(files[1]->Data, "");
}

TEST(Multipart, RefusesWhatIsNotAWholeForm) {
  const std::string whole = "--B\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nhi\r\n--B--\r\n";
  // Cutting 8 characters removes "\n--B--\r\n", so the third body ends in "hi\r" and no delimiter
  // closes the part.
  const std::pair<std::string, std::string> cases[] = {
      {"multipart/form-data", whole},
      {"multipart/form-data; boundary=", whole},
      {"multipart/form-data; boundary=B", whole.substr(0, whole.size() - 8)},
      {"multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; name=\"x\""},
      {"multipart/form-data; boundary=B", "no delimiter at all"},
      {"multipart/form-data; boundary=B", ""},
  };
  for (const auto& [type, body] : cases) EXPECT_FALSE(ParseMultipart(type, body)) << type << " | " << body;
  std::string many;
  for (int i = 0; i < 5; i++) many += "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  // Five parts against a limit of 4 fail when the fifth begins; with a limit of 5 the closing
  // delimiter is met before the count is tested again.
  EXPECT_FALSE(ParseMultipart("multipart/form-data; boundary=B", many + "--B--", 4));
  EXPECT_TRUE(ParseMultipart("multipart/form-data; boundary=B", many + "--B--", 5));
}

}  // namespace
}  // namespace murvo::web
