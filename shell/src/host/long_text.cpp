/*
 * Rebuilds long arguments from their pieces in two phases: every entry is checked and its text
 * worked out against a copy of the base, then the base, the arguments and the message are changed
 * together.
 */
#include "host/long_text.hpp"

#include <utility>

#include "base/utf8.hpp"

namespace host {

using Json = nlohmann::json;

std::optional<LongTextRefusal> take_long_texts(LongTextBase& base, Json& message,
                                               std::vector<std::string> pieces) {
  constexpr auto MALFORMED = LongTextRefusal::Malformed;
  auto entries = message.find("long");
  if (entries == message.end()) {
    if (pieces.empty()) return std::nullopt;
    return MALFORMED;
  }
  auto args = message.find("args");
  if (!entries->is_array() || entries->size() != pieces.size() || args == message.end() ||
      !args->is_object())
    return MALFORMED;

  // Worked out whole before anything moves, so a refusal leaves all as it was.
  LongTextBase next = base;
  std::vector<std::pair<std::string, std::string>> texts;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Json& entry = (*entries)[i];
    if (!entry.is_object()) return MALFORMED;
    auto number = [&](const char* key) -> std::optional<int64_t> {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_number_integer() || it->get<int64_t>() < 0)
        return std::nullopt;
      return it->get<int64_t>();
    };
    auto arg = entry.find("arg");
    auto id = number("id");
    // Id 0 is refused because it stands for "no base". A name already in args or used by an
    // earlier entry is refused too, so no argument is overwritten.
    if (arg == entry.end() || !arg->is_string() || !id || *id == 0 ||
        args->contains(arg->get_ref<const std::string&>()))
      return MALFORMED;
    for (const auto& taken : texts)
      if (taken.first == arg->get_ref<const std::string&>()) return MALFORMED;

    std::string text;
    if (entry.contains("base")) {
      auto base_id = number("base"), head = number("head"), tail = number("tail");
      if (!base_id || !head || !tail) return MALFORMED;
      // Compared with next, not base, so a piece may build on the text an earlier entry of the
      // same message produced.
      if (next.id == 0 || *base_id != next.id) return LongTextRefusal::Stale;
      const std::string& was = next.text;
      auto head_end = base::utf8_offset_of_units(was, static_cast<size_t>(*head));
      auto tail_start = base::utf8_offset_of_last_units(was, static_cast<size_t>(*tail));
      // With "hello world", head 6, tail 0 and the piece "there", the cuts are 6 and 11 and the
      // text is "hello there". Equal cuts are a pure insertion; crossed ones would use bytes
      // twice.
      if (!head_end || !tail_start || *head_end > *tail_start) return MALFORMED;
      text.reserve(*head_end + pieces[i].size() + (was.size() - *tail_start));
      text.append(was, 0, *head_end).append(pieces[i]).append(was, *tail_start);
    } else {
      text = std::move(pieces[i]);
    }
    next = {*id, text};
    texts.emplace_back(arg->get<std::string>(), std::move(text));
  }

  base = std::move(next);
  for (auto& [name, text] : texts) (*args)[name] = std::move(text);
  message.erase(entries);
  return std::nullopt;
}

}  // namespace host
