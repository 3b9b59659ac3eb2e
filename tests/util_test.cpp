#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/encoding.h"
#include "util/json.h"
#include "util/scan.h"
#include "util/stop.h"
#include "util/text.h"

namespace {

TEST(JsonString, EscapesAndUtf8) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\\", R"("tab\tnl\ncr\r\\")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::jsonString(c.in), c.out) << c.in;
}

TEST(JsonNumber, ShortestFormThatReadsBack) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {5, "5"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {12.25, "12.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123.456e-10, "1.23456e-8"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::formatNumber(c.in).value(), c.out) << c.in;
  EXPECT_FALSE(util::formatNumber(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(util::formatNumber(std::numeric_limits<double>::infinity()));
}

TEST(JsonWriter, GenericValuesSortKeysByBytes) {
  auto v = util::parseJson(R"({"b":1,"a":[true,null,2.50],"B":{"z":"<","é":1,"y":-0.0},"aa":1e2})");
  ASSERT_TRUE(v);
  util::JsonWriter w;
  w.value(*v);
  EXPECT_EQ(w.text(), R"({"B":{"y":-0,"z":"\u003c","é":1},"a":[true,null,2.5],"aa":100,"b":1})");
}

TEST(JsonWriter, NonFiniteNumberIsAnEncodingError) {
  util::JsonWriter w;
  w.beginArray().number(std::numeric_limits<double>::infinity()).endArray();
  auto r = std::move(w).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "json: unsupported value: +Inf");
}

TEST(JsonParse, WholeTextAndLeadingValue) {
  EXPECT_TRUE(util::parseJson(" {\"a\":1} \r"));
  EXPECT_FALSE(util::parseJson("{\"a\":1} x"));
  EXPECT_FALSE(util::parseJson(""));

  auto lead = util::parseLeadingJson("[1,2] trailing garbage {");
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->as_array().size(), 2u);
  EXPECT_EQ(util::parseLeadingJson("").error().message, "unexpected end of JSON input");
  EXPECT_EQ(util::parseLeadingJson("  \n").error().message, "unexpected end of JSON input");
  EXPECT_FALSE(util::parseLeadingJson("[1,"));
  EXPECT_FALSE(util::parseLeadingJson("nope"));
}

TEST(JsonString, LongTextsAreEscapedLikeShortOnes) {
  // Long texts take the path that reserves room first; the bytes must not change.
  const std::string piece =
      "ab\"<\\>\n&\x01"
      "caf\xc3\xa9\xe2\x80\xa8\xff ";
  const std::string escaped = util::jsonString(piece);
  const std::string inner = escaped.substr(1, escaped.size() - 2);
  for (std::size_t count : {1000u, 5000u}) {
    std::string text, expected = "prefix:\"";
    for (std::size_t i = 0; i < count; ++i) {
      text += piece;
      expected += inner;
    }
    expected += '"';
    std::string out = "prefix:";
    util::appendJsonString(out, text);
    EXPECT_EQ(out, expected) << count;
  }
}

// The escaping rules spelled out byte by byte, for comparing the block-wise
// escaper against.
std::string escapedByteByByte(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      static const std::map<unsigned char, std::string> named = {
          {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"},    {'\r', "\\r"},    {'\t', "\\t"},
          {'\b', "\\b"}, {'\f', "\\f"},  {'<', "\\u003c"}, {'>', "\\u003e"}, {'&', "\\u0026"}};
      if (auto it = named.find(c); it != named.end()) {
        out += it->second;
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    char32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool valid = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      valid = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!valid) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Random texts over the bytes that take each path of the escaper: plain
// runs, runs of quotes and backslashes only (JSON escaped again), every
// escape, UTF-8 whole, cut and bad, at every offset from a block boundary.
TEST(JsonString, BlockwiseEscapingMatchesTheRulesByteByByte) {
  const std::vector<std::string> pieces = {"a",
                                           "plain text ",
                                           "\"",
                                           "\\",
                                           "\\\"",
                                           "{\"id\":12,\"name\":\"x\"}",
                                           "<",
                                           ">",
                                           "&",
                                           "\n",
                                           "\r\t",
                                           std::string(1, '\0'),
                                           "\x1f",
                                           "\x7f",
                                           "caf\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\xff",
                                           "\xc3",
                                           "\xe2\x82",
                                           "\xed\xa0\x80",
                                           "\xc0\xaf",
                                           std::string(37, 'z')};
  std::mt19937 random(20261216);
  for (int round = 0; round < 3000; ++round) {
    // Some texts only from plain bytes, quotes and backslashes.
    const std::size_t choices = round % 3 == 0 ? 6 : pieces.size();
    std::string text;
    const std::size_t length = random() % 700;
    while (text.size() < length) text += pieces[random() % choices];
    const std::string expected = "\"" + escapedByteByByte(text) + "\"";
    ASSERT_EQ(util::jsonString(text), expected) << "round " << round;
  }
  // Long enough to take the path that reserves room first.
  std::string text;
  while (text.size() < 100000) text += pieces[random() % pieces.size()];
  EXPECT_EQ(util::jsonString(text), "\"" + escapedByteByByte(text) + "\"");
}

TEST(JsonParse, CheckingALeadingValueFailsExactlyAsParsingIt) {
  const std::string inputs[] = {
      "[1,2] trailing garbage {",
      "{\"a\":[1.5,null,true,\"x\"],\"a\":{}}",
      "\"a\xff\"",
      "",
      "  \n",
      "[1,",
      "nope",
      "[1e999]",
      "{\"a\" 1}",
      std::string(200000, '['),
      std::string(500, '[') + std::string(500, ']'),
  };
  for (const auto& in : inputs) {
    auto parsed = util::parseLeadingJson(in);
    auto checked = util::checkLeadingJson(in);
    ASSERT_EQ(bool(parsed), bool(checked)) << in.substr(0, 40);
    if (!parsed) {
      EXPECT_EQ(checked.error().message, parsed.error().message) << in.substr(0, 40);
    }
  }
}

// Long strings are checked 64 bytes at a time; escapes and runs of
// backslashes across those chunks must end a string exactly where the parser
// ends it, and a bad escape or control byte must fail as the parser fails.
TEST(JsonParse, CheckingLongStringsFailsExactlyAsParsingThem) {
  const std::vector<std::string> pieces = {"plain ",
                                           "\\\"",
                                           "\\\\",
                                           "\\\\\\\"",
                                           "\\n",
                                           "\\/",
                                           "\\u00e9",
                                           "\\u0041",
                                           "\\ud83d\\ude00",
                                           "\\ud800",
                                           "\\x",
                                           "\x01",
                                           "\"",
                                           "\xc3\xa9",
                                           "\xff",
                                           "\\u12",
                                           std::string(63, '\\'),
                                           std::string(64, '\\'),
                                           std::string(65, '\\'),
                                           std::string(40, 'a')};
  std::mt19937 random(1216);
  for (int round = 0; round < 4000; ++round) {
    std::string content;
    const std::size_t length = 60 + random() % 400;
    // Mostly well-formed texts, so that long strings get far before failing.
    const std::size_t choices = round % 2 == 0 ? 9 : pieces.size();
    while (content.size() < length) content += pieces[random() % choices];
    for (const std::string& text : {"[\"" + content + "\",1]", "{\"k\":\"" + content + "\"} x",
                                    std::string(random() % 17, ' ') + "\"" + content + "\""}) {
      auto parsed = util::parseLeadingJson(text);
      auto checked = util::checkLeadingJson(text);
      ASSERT_EQ(bool(parsed), bool(checked)) << "round " << round << ": " << text;
      if (!parsed) {
        ASSERT_EQ(checked.error().message, parsed.error().message) << text;
      }
    }
  }
}

TEST(JsonParse, FindsATopLevelStringMember) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> content;  // nullopt: not found, or unsure
    std::size_t valueEnd = 0;
  } cases[] = {
      {"plain", R"({"id":"a","response":"x\"y","n":1} tail)", "x\\\"y", 34},
      {"empty string", R"( {"response":""})", "", 16},
      {"nested key of that name", R"({"a":{"response":"no"},"response":"yes"})", "yes", 40},
      {"only nested", R"({"a":{"response":"no"}})", std::nullopt},
      {"array value", R"({"response":["x"]})", std::nullopt},
      {"number value", R"({"response":1})", std::nullopt},
      {"null value", R"({"response":null})", std::nullopt},
      {"twice", R"({"response":"a","response":"b"})", std::nullopt},
      {"escaped key", R"({"respons\u0065":"a"})", std::nullopt},
      {"another key escaped", R"({"response":"a","\u0069d":"b"})", std::nullopt},
      {"absent", R"({"id":"a"})", std::nullopt},
      {"not an object", R"(["response","a"])", std::nullopt},
      {"malformed after it", R"({"response":"a",})", std::nullopt},
      {"unfinished", R"({"response":"a")", std::nullopt},
      {"surrogate escape in it", R"({"response":"\ud83d\ude00"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = util::findStringMember(c.text, "response");
    ASSERT_EQ(found.has_value(), c.content.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(c.text.substr(found->begin, found->end - found->begin), *c.content) << c.name;
    EXPECT_EQ(found->valueEnd, c.valueEnd) << c.name;
  }
}

// Re-escaping a string's content straight from JSON text must give what
// decoding it and escaping the result gives, whatever escaping the text used.
TEST(JsonString, ReescapingMatchesDecodingThenEscaping) {
  const std::vector<std::string> pieces = {"plain ",
                                           "\"",
                                           "\\",
                                           "/",
                                           "<",
                                           ">",
                                           "&",
                                           "\n",
                                           "\t",
                                           "\x01",
                                           "\x7f",
                                           "caf\xc3\xa9",
                                           "\xe2\x80\xa8",
                                           "\xf0\x9f\x98\x80",
                                           "\xff",
                                           "\xc3",
                                           "{\"id\":1,\"tags\":[\"a\"]}",
                                           std::string(70, '\\'),
                                           std::string(50, 'q')};
  // Spells one character of a string's content in one of the ways JSON allows.
  auto spell = [](unsigned char c, unsigned way) -> std::string {
    char buf[8];
    if (c == '"' || c == '\\' || c < 0x20 || (c < 0x80 && way % 3 == 0)) {
      std::snprintf(buf, sizeof buf, way % 2 ? "\\u%04X" : "\\u%04x", c);
      return buf;
    }
    if (c == '/' && way % 2) return "\\/";
    return std::string(1, static_cast<char>(c));
  };
  std::mt19937 random(77);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const std::size_t length = random() % 500;
    while (text.size() < length) text += pieces[random() % pieces.size()];
    std::string content;
    for (unsigned char c : text) content += spell(c, random());
    // Non-ASCII text as \u escapes too, where it is valid UTF-8.
    if (round % 4 == 0) content = boost::json::serialize(boost::json::string(text));
    if (round % 4 == 0) content = content.substr(1, content.size() - 2);

    auto decoded = util::parseJson("\"" + content + "\"");
    ASSERT_TRUE(decoded) << content;
    std::string expected = "prefix";
    util::appendJsonStringContent(expected, decoded->as_string());
    std::string out = "prefix";
    ASSERT_TRUE(util::appendReescapedJsonStringContent(out, content)) << content;
    ASSERT_EQ(out, expected) << "round " << round << ": " << content;
  }
  std::string out = "kept";
  EXPECT_FALSE(util::appendReescapedJsonStringContent(out, "a\\ud83d\\ude00"));
  EXPECT_EQ(out, "kept");
}

TEST(JsonParse, DeepNestingAndBadUtf8DoNotCrash) {
  std::string deep(200000, '[');
  EXPECT_FALSE(util::parseJson(deep + std::string(200000, ']')));
  EXPECT_FALSE(util::parseLeadingJson(deep));
  std::string ok(500, '[');
  EXPECT_TRUE(util::parseJson(ok + std::string(500, ']')));

  auto v = util::parseJson("\"a\xff\"");
  ASSERT_TRUE(v);
  util::JsonWriter w;
  w.value(*v);
  EXPECT_EQ(w.text(), R"("a\ufffd")");
}

TEST(Quote, GoStyleEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"users", R"("users")"},
      {" users ", R"(" users ")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xff", R"("\xff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::quote(c.in), c.out) << c.in;
}

TEST(Unicode, TrimAndFold) {
  EXPECT_EQ(util::trimSpace(" \t users \n"), "users");
  EXPECT_EQ(util::trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(util::trimSpace("   "), "");
  EXPECT_EQ(util::trimSpace("x\xff"), "x\xff");

  EXPECT_TRUE(util::equalFold("USERS", "users"));
  EXPECT_TRUE(util::equalFold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));  // Été / éTÉ
  EXPECT_TRUE(util::equalFold("\xe2\x84\xaa", "k"));                       // Kelvin sign
  EXPECT_FALSE(util::equalFold("user", "users"));
  EXPECT_FALSE(util::equalFold("a", "b"));
  EXPECT_EQ(util::toUpper("get \xc3\xa9"), "GET \xc3\x89");
}

TEST(Encoding, Base64RoundTripAndErrors) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "send_request"}) {
    EXPECT_EQ(util::base64Decode(util::base64Encode(s)).value(), s);
  }
  EXPECT_EQ(util::base64Encode("list_folders"), "bGlzdF9mb2xkZXJz");
  EXPECT_EQ(util::base64Decode("!!!!").error().message, "illegal base64 data at input byte 0");
  EXPECT_FALSE(util::base64Decode("abc"));
  EXPECT_FALSE(util::base64Decode("ab=c"));
}

TEST(Encoding, PathSegmentAndQuery) {
  EXPECT_EQ(util::escapePathSegment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(util::escapePathSegment("-_.~$&+:=@"), "-_.~$&+:=@");
  EXPECT_EQ(util::escapePathSegment(";,?%\xc3\xa9"), "%3B%2C%3F%25%C3%A9");
  EXPECT_EQ(util::escapeQueryComponent("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace

TEST(Scan, DecimalNumbersWhole) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"0", 0.0},
      {"1", 1.0},
      {"0.5", 0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-0", -0.0},
      {"1e-1", 0.1},
      {"2E+1", 20.0},
      {"0.001", 0.001},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e", std::nullopt},
      {"0x1", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parseDecimal(c.text), c.value) << c.text;
}

TEST(Stop, CallbacksRunOnceWhenAStopIsRequested) {
  util::StopToken never;
  EXPECT_FALSE(never.stop_possible());
  EXPECT_FALSE(never.stop_requested());
  int neverRan = 0;
  {
    util::StopCallback cb(never, [&] { ++neverRan; });
  }
  EXPECT_EQ(neverRan, 0);

  util::StopSource source;
  int before = 0, after = 0, unregistered = 0;
  util::StopCallback early(source.get_token(), [&] { ++before; });
  {
    util::StopCallback gone(source.get_token(), [&] { ++unregistered; });
  }
  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(source.request_stop());
  EXPECT_TRUE(source.get_token().stop_requested());
  util::StopCallback late(source.get_token(), [&] { ++after; });  // runs at once
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(unregistered, 0);
}

// A callback's owner that goes away while another thread runs the callback
// waits for it to return.
TEST(Stop, DestroyingACallbackWaitsForItsRun) {
  util::StopSource source;
  std::atomic<bool> running{false}, finished{false};
  auto cb = std::make_unique<util::StopCallback<std::function<void()>>>(
      source.get_token(), std::function<void()>([&] {
        running = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
      }));
  std::thread stopper([&] { source.request_stop(); });
  while (!running) std::this_thread::yield();
  cb.reset();
  EXPECT_TRUE(finished);
  stopper.join();
}
