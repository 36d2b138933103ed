#include "pkg/orm/json_text.hpp"

#include <gtest/gtest.h>

namespace murvo::orm {
namespace {

using base::Time;

struct Widget {
  std::string ID;
  std::optional<std::string> Note;
  bool On = false;
  int64_t Big = 0;
  int Small = 0;
  double Ratio = 0;
  Time SeenAt;
  std::optional<Time> DueAt;
  std::vector<std::string> Tags;
  nlohmann::json Extra;
  Bytes Data;
  std::string Secret;
  std::string Hint;
  std::string Label;
  static const Table<Widget>& Schema() {
    static const auto t = Table<Widget>("widgets")
                              .Column(MURVO_ORM_FIELD(Widget, ID), Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(Widget, Note), Text())
                              .Column(MURVO_ORM_FIELD(Widget, On), Boolean())
                              .Column(MURVO_ORM_FIELD(Widget, Big), Integer())
                              .Column(MURVO_ORM_FIELD(Widget, Small), Integer())
                              .Column(MURVO_ORM_FIELD(Widget, Ratio), Real())
                              .Column(MURVO_ORM_FIELD(Widget, SeenAt), Timestamp())
                              .Column(MURVO_ORM_FIELD(Widget, DueAt), Timestamp())
                              .Column(MURVO_ORM_FIELD(Widget, Tags), Text())
                              .Column(MURVO_ORM_FIELD(Widget, Extra), Text())
                              .Column(MURVO_ORM_FIELD(Widget, Data), Blob())
                              .Column(MURVO_ORM_FIELD(Widget, Secret), Text().NoJson())
                              .Column(MURVO_ORM_FIELD(Widget, Hint), Text().OmitEmpty())
                              .Column(MURVO_ORM_FIELD(Widget, Label), Text().Json("label"));
    return t;
  }
};

std::string viaTree(const Widget& w) {
  return ToJSON(w).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The text written directly is the tree's text, byte for byte, for every
// member kind and for strings that need escaping, checking or replacing.
TEST(AppendJSON, WritesTheTreesBytes) {
  const std::vector<std::string> texts = {
      "",         "plain text",      "quote \" and \\ back",    "ctl \x01\x1f\n\r\t\b\f end", "del \x7f",
      "Grüße ✓ 🚀", "bad \xff\xfe utf8", "cut \xc3",                "lone \x80 cont",              "/slash/",
  };
  const std::vector<double> ratios = {0, 0.1, 1.0, -2.5, 1e300, 123456789.125};
  for (size_t i = 0; i < texts.size(); i++) {
    Widget w;
    w.ID = texts[i];
    w.Note = i % 2 ? std::optional<std::string>(texts[(i + 3) % texts.size()]) : std::nullopt;
    w.On = i % 3 == 0;
    w.Big = i % 2 ? INT64_MIN : INT64_MAX - static_cast<int64_t>(i);
    w.Small = -static_cast<int>(i) * 1000;
    w.Ratio = ratios[i % ratios.size()];
    if (i % 2) w.SeenAt = Time::FromUnix(1700000000 + static_cast<int64_t>(i));
    if (i % 3) w.DueAt = Time::FromUnix(1800000000);
    if (i % 2) w.Tags = {texts[i], "b"};
    if (i % 4 == 1) w.Extra = nlohmann::json{{"z", 1}, {"a", {texts[i % 2 ? 1 : 2], nullptr, 2.5}}};
    w.Data.data = texts[i];
    w.Secret = "never shown";
    if (i % 2) w.Hint = texts[i];
    w.Label = texts[texts.size() - 1 - i];
    SCOPED_TRACE(i);
    std::string got = "[";
    AppendJSON(got, w);
    EXPECT_EQ(got, "[" + viaTree(w));
    EXPECT_EQ(got.find("never shown"), std::string::npos);

    std::string s;
    AppendJSONString(s, texts[i]);
    EXPECT_EQ(s, nlohmann::ordered_json(texts[i]).dump(-1, ' ', false,
                                                       nlohmann::ordered_json::error_handler_t::replace));
  }
}

// Each character that needs the library's care, at every place in a text
// longer than one eight-byte block, and texts of every length up to it.
TEST(AppendJSON, FindsEveryCharacterToEscapeAnywhere) {
  auto tree = [](const std::string& t) {
    return nlohmann::ordered_json(t).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  const std::string base = "abcdefghijklmnopqrstu";
  for (char special : {'"', '\\', '\x00', '\x01', '\x1f', '\x7f', ' ', '\x80', '\xc3', '\xff'}) {
    for (size_t at = 0; at < base.size(); at++) {
      std::string t = base;
      t[at] = special;
      std::string got;
      AppendJSONString(got, t);
      EXPECT_EQ(got, tree(t)) << "char " << int(static_cast<unsigned char>(special)) << " at " << at;
    }
  }
  for (size_t n = 0; n <= base.size(); n++) {
    std::string got;
    AppendJSONString(got, base.substr(0, n));
    EXPECT_EQ(got, tree(base.substr(0, n)));
  }
}

// Times as the tree writes them: the fraction cut of its trailing zeros,
// none for a whole second, the zero time as Go writes it.
TEST(AppendJSON, WritesTimesAsTheTree) {
  using std::chrono::nanoseconds;
  const std::vector<int64_t> nanos = {0, 1, 10, 100000, 120000000, 123456789, 999999999, 500};
  const std::vector<int64_t> secs = {0, 1700000000, -86399, 4102444799, -5000000000};
  for (int64_t sec : secs) {
    for (int64_t ns : nanos) {
      Widget w;
      w.SeenAt = Time::FromUnix(sec, ns);
      w.DueAt = Time::FromUnix(sec + 3600, 999999999 - ns);
      SCOPED_TRACE(std::to_string(sec) + "." + std::to_string(ns));
      std::string got;
      AppendJSON(got, w);
      EXPECT_EQ(got, viaTree(w));
    }
  }
  Widget zero;
  std::string got;
  AppendJSON(got, zero);
  EXPECT_EQ(got, viaTree(zero));
  EXPECT_NE(got.find(R"("SeenAt":"0001-01-01T00:00:00Z")"), std::string::npos);
}

}  // namespace
}  // namespace murvo::orm
