// Long text arguments put back together from what a page posted beside its
// message: whole texts, changes of the last one, and what is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "host/long_text.hpp"

using Json = nlohmann::json;
using host::LongTextBase;
using host::LongTextRefusal;

namespace {

Json message_with(Json entries) {
  return Json{{"kind", "command"}, {"name", "state_write"}, {"args", Json::object()},
              {"long", std::move(entries)}};
}

Json change(int64_t id, int64_t base, int64_t head, int64_t tail) {
  return Json{{"arg", "json"}, {"id", id}, {"base", base}, {"head", head}, {"tail", tail}};
}

}  // namespace

TEST(Utf8Units, CountsFromEitherEndInUtf16Units) {
  // "a" 1 byte, "é" 2 bytes, "€" 3 bytes: one unit each; "😀" 4 bytes: two units.
  const std::string text = "a\u00e9\u20ac\U0001F600z";
  struct Case {
    size_t units;
    std::optional<size_t> from_start, from_end;
  };
  const Case cases[] = {
      {0, 0, 11},                          // nothing | the whole text
      {1, 1, 10},                          // "a" | "z"
      {2, 3, std::nullopt},                // "aé" | inside the emoji
      {3, 6, 6},                           // "aé€" | "😀z"
      {4, std::nullopt, 3},                // inside the emoji | "€😀z"
      {5, 10, 1},                          // "aé€😀" | "é€😀z"
      {6, 11, 0},                          // the whole text | the whole text
      {7, std::nullopt, std::nullopt},     // one unit too many
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::utf8_offset_of_units(text, c.units), c.from_start) << c.units;
    EXPECT_EQ(base::utf8_offset_of_last_units(text, c.units), c.from_end) << c.units;
  }
  // Long ASCII runs on both sides of a multi-byte character.
  const std::string long_text = std::string(37, 'x') + "\u00e9" + std::string(29, 'y');
  EXPECT_EQ(base::utf8_offset_of_units(long_text, 38), 39u);
  EXPECT_EQ(base::utf8_offset_of_last_units(long_text, 30), 37u);
}

TEST(LongTexts, AWholeTextThenChangesOfItArriveAsTheirFullText) {
  LongTextBase base;
  Json first = message_with(Json::array({{{"arg", "json"}, {"id", 1}}}));
  ASSERT_EQ(host::take_long_texts(base, first, {"{\"plan\":[\"a\",\"b\"],\"t\":\"\u00e9\"}"}),
            std::nullopt);
  EXPECT_EQ(first["args"]["json"], "{\"plan\":[\"a\",\"b\"],\"t\":\"\u00e9\"}");
  EXPECT_FALSE(first.contains("long"));

  // The page counts the head and the tail in UTF-16 units: 'é' is one.
  Json second = message_with(Json::array({change(2, 1, 9, 10)}));
  ASSERT_EQ(host::take_long_texts(base, second, {"\"b\",\"a\""}), std::nullopt);
  EXPECT_EQ(second["args"]["json"], "{\"plan\":[\"b\",\"a\"],\"t\":\"\u00e9\"}");
  EXPECT_EQ(base.id, 2);
  EXPECT_EQ(base.text, "{\"plan\":[\"b\",\"a\"],\"t\":\"\u00e9\"}");

  // Nothing changed at all, then the text cut short.
  Json same = message_with(Json::array({change(3, 2, 26, 0)}));
  ASSERT_EQ(host::take_long_texts(base, same, {""}), std::nullopt);
  EXPECT_EQ(same["args"]["json"], base.text);
  Json shorter = message_with(Json::array({change(4, 3, 1, 1)}));
  ASSERT_EQ(host::take_long_texts(base, shorter, {""}), std::nullopt);
  EXPECT_EQ(shorter["args"]["json"], "{}");
}

TEST(LongTexts, RefusalsLeaveTheLastTextAsItWas) {
  const LongTextBase start{5, "0123456789\U0001F600"};
  struct Case {
    const char* what;
    Json message;
    std::vector<std::string> pieces;
    std::optional<LongTextRefusal> refusal;
  };
  Json with_arg = message_with(Json::array({change(6, 5, 1, 1)}));
  with_arg["args"]["json"] = "also in the text";
  const Case cases[] = {
      {"a change of another text", message_with(Json::array({change(6, 4, 1, 1)})), {"x"},
       LongTextRefusal::Stale},
      {"a head past the end", message_with(Json::array({change(6, 5, 13, 0)})), {"x"},
       LongTextRefusal::Malformed},
      {"a tail that splits a character", message_with(Json::array({change(6, 5, 0, 1)})), {"x"},
       LongTextRefusal::Malformed},
      {"a head and a tail that overlap", message_with(Json::array({change(6, 5, 8, 8)})), {"x"},
       LongTextRefusal::Malformed},
      {"fewer entries than pieces", message_with(Json::array({change(6, 5, 1, 1)})), {"x", "y"},
       LongTextRefusal::Malformed},
      {"pieces without entries", Json{{"args", Json::object()}}, {"x"},
       LongTextRefusal::Malformed},
      {"an argument sent twice", with_arg, {"x"}, LongTextRefusal::Malformed},
      {"no id", message_with(Json::array({{{"arg", "json"}}})), {"x"},
       LongTextRefusal::Malformed},
      {"a negative head", message_with(Json::array({change(6, 5, -1, 1)})), {"x"},
       LongTextRefusal::Malformed},
      {"the second of two refused",
       message_with(Json::array({{{"arg", "a"}, {"id", 6}}, change(7, 5, 1, 1)})), {"x", "y"},
       LongTextRefusal::Stale},
  };
  for (const auto& c : cases) {
    LongTextBase base = start;
    Json message = c.message;
    EXPECT_EQ(host::take_long_texts(base, message, c.pieces), c.refusal) << c.what;
    EXPECT_EQ(base.id, start.id) << c.what;
    EXPECT_EQ(base.text, start.text) << c.what;
  }
}
