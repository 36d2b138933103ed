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

// A row written straight from its text is the record's text, or the record's
// error, for stored texts in every form a column can hold: canonical JSON and
// JSON the library would rewrite, times in and out of the stored form, NULL.
TEST(AppendJSONRow, WritesWhatTheRecordWouldOrFailsAsItWould) {
  const auto& t = Widget::Schema();
  using Text = std::optional<std::string>;
  // Per column of the table (in its order), the texts to try, the first a
  // good one; each row holds one text to try and the first text of every
  // other column.
  const std::vector<std::vector<Text>> texts = {
      /* ID */ {"w1", "", "quote \" and \\", "Grüße ✓", "bad \xff utf8", std::nullopt},
      /* Note */ {std::nullopt, "n", "ctl \x01", ""},
      /* On */ {"1", "0", "true", "f", std::nullopt, "maybe"},
      /* Big */ {"0", "-9223372036854775808", "9223372036854775807", "12x", std::nullopt},
      /* Small */ {"7", "-3", std::nullopt},
      /* Ratio */ {"0.5", "1e300", "-2", std::nullopt},
      /* SeenAt */
      {"2026-01-01 00:00:01.000001+00:00", "2026-01-01T00:00:01.500000Z", "2026-02-28 23:59:59+00",
       "2024-02-29 12:00:00.123456789123+00:00", "2025-02-29 12:00:00+00:00", "2026-01-01 00:00:60+00:00",
       "2026-01-01 02:00:00+02:00", "0001-01-01 00:00:00.000000+00:00", "1500-01-01 00:00:00+00:00",
       "2026-13-01 00:00:00Z", "2026-01-01 00:00:00.Z", "2026-01-01 00:00:00.000Z", "", std::nullopt, "garbage",
       "2026-01-31 24:00:00Z", "2026-04-31 00:00:00Z", "2026-01-01t10:00:00z"},
      /* DueAt */
      {std::nullopt, "2026-06-30 10:20:30.4+00", "", "2026-01-01 00:00:00-00:00", "2261-12-31 23:59:59.999999999Z"},
      /* Tags */ {"[]", R"(["a","b"])", std::nullopt, "", "nope"},
      /* Extra */
      {"null", "", std::nullopt, R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", R"({"b":1,"a":2})",
       R"({"a":1,"a":2})", R"({"a": 1})", R"({"a":1.5})", R"({"a":-0})", R"({"a":007})",
       R"({"a":"\u0041"})", R"({"a":"\u001f\u0001\n\"\\"})", R"({"a":"\u000a"})", R"({"a":"\u001F"})",
       R"({"a":"\/"})", R"({"a":"Grüße ✓ 🚀"})", "{\"a\":\"\xff\"}", "{\"a\":\"\x01\"}", R"({"a\"b":1})",
       R"([1,-2,123456789012345678,1234567890123456789])", R"({})", R"([])", R"("text")", "7", "true",
       R"({"a":1})x", R"({"a":)", R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
       R"({"é":1,"z":2})", R"({"z":1,"é":2})", R"({"":1,"a":2})"},
      /* Data */ {"\\x6869", std::nullopt},
      /* Secret */ {"s", std::nullopt},
      /* Hint */ {std::nullopt, "", "h"},
      /* Label */ {"l", std::nullopt},
  };
  ASSERT_EQ(texts.size(), t.columns().size());
  std::vector<std::vector<Text>> rows;
  for (size_t c = 0; c < texts.size(); c++) {
    for (const auto& v : texts[c]) {
      std::vector<Text> row;
      for (const auto& col : texts) row.push_back(col.front());
      row[c] = v;
      rows.push_back(std::move(row));
    }
  }
  for (size_t r = 0; r < rows.size(); r++) {
    const auto& row = rows[r];
    std::vector<std::optional<std::string_view>> view;
    for (const auto& v : row) view.push_back(v ? std::optional<std::string_view>(*v) : std::nullopt);
    SCOPED_TRACE(r);

    Widget rec;
    std::optional<std::string> wantError;
    for (size_t i = 0; i < t.columns().size() && !wantError; i++) {
      if (auto st = t.columns()[i].set_text(&rec, view[i]); !st) {
        wantError = t.name() + "." + t.columns()[i].name + ": " + st.error().What();
      }
    }
    Widget scratch;  // kept from an earlier, different row
    scratch.ID = "stale";
    scratch.Hint = "stale";
    std::string got = "[";
    auto st = AppendJSONRow(got, t, view, &scratch);
    if (wantError) {
      ASSERT_FALSE(st) << got;
      EXPECT_EQ(st.error().What(), *wantError);
      EXPECT_EQ(got, "[");
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(got, "[" + viaTree(rec));
  }
}

}  // namespace
}  // namespace murvo::orm
