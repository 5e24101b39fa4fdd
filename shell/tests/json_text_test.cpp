// The bridge's parse of a page's message, held against the JSON library's own
// strict parse: the same value with the same kind of number, or a refusal by both.
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using Json = nlohmann::json;

namespace {

// Equal values whose every node has the same type (the library's == counts
// the unsigned 1 and the signed 1 as equal).
::testing::AssertionResult same(const Json& a, const Json& b) {
  if (a.type() != b.type())
    return ::testing::AssertionFailure() << a.dump() << " (" << a.type_name() << ") against "
                                         << b.dump() << " (" << b.type_name() << ")";
  if (a.is_object()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << a.dump() << " against " << b.dump();
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key())) return ::testing::AssertionFailure() << "no key " << it.key();
      auto inner = same(it.value(), b.at(it.key()));
      if (!inner) return inner;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << a.dump() << " against " << b.dump();
    for (size_t i = 0; i < a.size(); ++i) {
      auto inner = same(a[i], b[i]);
      if (!inner) return inner;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_discarded()) return ::testing::AssertionSuccess();
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a.dump() << " against " << b.dump();
}

void expect_as_library(const std::string& text) {
  Json ours = base::parse_json(text);
  Json library = Json::parse(text, nullptr, false);
  EXPECT_TRUE(same(ours, library)) << "text: " << text;
}

TEST(ParseJson, AcceptsWhatTheLibraryAcceptsWithTheSameValues) {
  const std::vector<std::string> texts = {
      "{}",
      "[]",
      "\"\"",
      "true",
      "false",
      "null",
      " \t\r\n{ \"a\" : [ 1 , 2 ] }\n",
      "{\"kind\":\"command\",\"name\":\"state_write\",\"args\":{\"json\":\"{\\\"version\\\":1}\"}}",
      // Numbers and their kinds.
      "0",
      "-0",
      "12",
      "-12",
      "1.5",
      "-1.5e+2",
      "1e3",
      "1E-3",
      "0.0",
      "-0.0",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e-400",
      "[1,-1,1.0,2e0]",
      // Escapes, the null character, surrogate pairs and raw multi-byte text.
      "\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"",
      "\"a\\u0000b\"",
      "\"\\u00e9\\u20AC\"",
      "\"\\ud83d\\ude00\"",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
      "\"\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF\"",
      // A key given twice keeps its last value, nested ones included.
      "{\"a\":1,\"a\":{\"b\":2},\"a\":[3]}",
      "{\"a\":{\"x\":1},\"a\":{\"y\":2}}",
      "\xEF\xBB\xBF{\"bom\":true}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base::parse_json(text).is_discarded());
    expect_as_library(text);
  }
}

TEST(ParseJson, RefusesWhatTheLibraryRefuses) {
  const std::vector<std::string> texts = {
      "",
      " ",
      "{",
      "}",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "1 2",
      "[1] x",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "--1",
      "NaN",
      "Infinity",
      "1e400",
      "-1e400",
      "tru",
      "nul",
      "falsey",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\ud800x\"",
      "\"a\nb\"",
      "\"a\tb\"",
      // Invalid UTF-8: overlong forms, surrogates, beyond U+10FFFF, cut short, stray continuation.
      "\"\xC0\xAF\"",
      "\"\xE0\x80\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\xE2\x82\"",
      "\"\x80\"",
      "\"\xFF\"",
      "\xEF\xBB{}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(base::parse_json(text).is_discarded());
    EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded());
  }
}

// The library stops reading at a NUL byte outside a string and ignores what
// follows; this parser refuses such a text, as it refuses anything after the
// value. Where both refuse, they still agree.
TEST(ParseJson, RefusesTextAfterANulThatTheLibraryIgnores) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool library_accepts;
  };
  for (const auto& tc : std::vector<Case>{
           {"{}\0junk"s, true},
           {"1\0"s, true},
           {"[true] \0 [false]"s, true},
           {"\0"s, false},
           {"[1,\0]"s, false},
           {"\"a\0b\""s, false},
       }) {
    SCOPED_TRACE(testing::PrintToString(tc.text));
    EXPECT_TRUE(base::parse_json(tc.text).is_discarded());
    EXPECT_EQ(!Json::parse(tc.text, nullptr, false).is_discarded(), tc.library_accepts);
  }
}

// Valid texts with a few bytes inserted, removed or replaced, from a fixed
// seed: the cases nobody thought to write down.
TEST(ParseJson, AgreesWithTheLibraryOnDamagedTexts) {
  const std::vector<std::string> seeds = {
      "{\"a\":[1,-2,3.5e2,true,false,null,\"x\\u00e9\\ud83d\\ude00\\n\"],\"b\":{\"c\":"
      "\"caf\xC3\xA9\"}}",
      "[0,-0,1e-5,123456789012345678901234,\"\\\\\\\"\\/\"]",
      "\"\xF0\x9F\x98\x80\xE2\x82\xAC\"",
      "{\"k\":1,\"k\":2}",
  };
  const std::string alphabet =
      "{}[]\",:\\/ ubfnrt0123456789-+.eEaxdD\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80\x01\t\n";
  std::mt19937 random(20261216);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      size_t at = random() % (text.size() + 1);
      char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(text.begin() + static_cast<ptrdiff_t>(at), c);
          break;
        case 1:
          if (at < text.size()) text.erase(text.begin() + static_cast<ptrdiff_t>(at));
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    Json ours = base::parse_json(text);
    Json library = Json::parse(text, nullptr, false);
    ASSERT_TRUE(same(ours, library)) << "text: " << text;
  }
}

TEST(ParseJson, ReadsAStateWriteOfAMegabyteAsTheLibraryDoes) {
  Json blobs = Json::object();
  for (int i = 0; i < 2000; ++i) {
    std::string id = "item" + std::to_string(i);
    blobs[id] = {{"itemId", id},
                 {"handle", "/home/rep/blobs/" + id + "-v-a.bin"},
                 {"sizeBytes", 48000000 + i},
                 {"mime", "video/mp4"},
                 {"title", "Caf\xC3\xA9 \\ \"q\""}};
  }
  std::string document =
      Json{{"version", 1}, {"blobs", blobs}, {"planned", {"item2", "item1"}}}.dump();
  Json envelope = {{"kind", "command"}, {"name", "state_write"}, {"args", {{"json", document}}}};
  Json ours = base::parse_json(envelope.dump());
  ASSERT_FALSE(ours.is_discarded());
  EXPECT_EQ(ours["args"]["json"].get<std::string>(), document);
  EXPECT_TRUE(same(ours, envelope));
}

TEST(ParseJson, RefusesNestingBeyondItsLimitInsteadOfRecursing) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  expect_as_library(nested(base::MAX_JSON_DEPTH));
  EXPECT_FALSE(base::parse_json(nested(base::MAX_JSON_DEPTH)).is_discarded());
  EXPECT_TRUE(base::parse_json(nested(base::MAX_JSON_DEPTH + 1)).is_discarded());
  EXPECT_TRUE(base::parse_json(std::string(100000, '{')).is_discarded());
}

}  // namespace
