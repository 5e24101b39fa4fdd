// The long-text changes on any message and pieces: a refusal changes nothing, an accepted
// message holds every text whole; and a change worked out from two texts, as the page
// works it out in UTF-16 units, always gives back the second text.
#include "host/long_text.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace {

using Json = nlohmann::json;

std::vector<std::string> split(std::string_view s, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = s.find(separator);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Any message, any pieces, against a last text.
void any_message(const std::vector<std::string>& parts) {
  if (parts.size() < 2) return;
  Json message = Json::parse(parts[1], nullptr, false);
  if (!message.is_object()) return;
  std::vector<std::string> pieces(parts.begin() + 2, parts.end());
  host::LongTextBase base{7, parts[0]};
  const Json message_before = message;
  const host::LongTextBase base_before = base;
  const auto refusal = host::take_long_texts(base, message, pieces);
  if (refusal) {
    if (message != message_before || base.id != base_before.id || base.text != base_before.text)
      __builtin_trap();
    return;
  }
  const auto entries = message_before.find("long");
  if (entries == message_before.end()) {
    if (message != message_before) __builtin_trap();
    return;
  }
  if (message.contains("long") || entries->empty()) {
    if (message.contains("long")) __builtin_trap();
    return;
  }
  for (const auto& entry : *entries) {
    if (!message["args"][entry["arg"].get<std::string>()].is_string()) __builtin_trap();
  }
  const Json& last = entries->back();
  if (base.id != last["id"].get<std::int64_t>() ||
      base.text != message["args"][last["arg"].get<std::string>()].get<std::string>())
    __builtin_trap();
}

struct Character {
  std::size_t at, length, units;
};

// The characters of well-formed UTF-8 text; false when it is not.
bool characters(std::string_view s, std::vector<Character>& out) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t length =
        c < 0x80 ? 1 : base::utf8_sequence_length(s.data() + i, s.data() + s.size());
    if (length == 0) return false;
    out.push_back({i, length, length == 4 ? 2u : 1u});
    i += length;
  }
  return true;
}

// From text `was` to text `now`: the page sends what lies between the shared head and
// tail (shortened by `give_back` characters), counted in UTF-16 units.
void change_of_text(std::string_view was, std::string_view now, unsigned give_back) {
  std::vector<Character> a, b;
  if (!characters(was, a) || !characters(now, b)) return;
  const auto same = [&](const Character& x, const Character& y) {
    return was.substr(x.at, x.length) == now.substr(y.at, y.length);
  };
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && same(a[head], b[head])) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         same(a[a.size() - 1 - tail], b[b.size() - 1 - tail]))
    ++tail;
  head -= std::min<std::size_t>(head, give_back & 0x0F);
  tail -= std::min<std::size_t>(tail, give_back >> 4);
  std::int64_t head_units = 0, tail_units = 0;
  for (std::size_t i = 0; i < head; ++i) head_units += static_cast<std::int64_t>(a[i].units);
  for (std::size_t i = 0; i < tail; ++i)
    tail_units += static_cast<std::int64_t>(a[a.size() - 1 - i].units);
  const std::size_t piece_start = head == 0 ? 0 : b[head - 1].at + b[head - 1].length;
  const std::size_t piece_end = tail == 0 ? now.size() : b[b.size() - tail].at;

  host::LongTextBase base{1, std::string(was)};
  Json message = {{"args", Json::object()},
                  {"long", Json::array({{{"arg", "json"},
                                         {"id", 2},
                                         {"base", 1},
                                         {"head", head_units},
                                         {"tail", tail_units}}})}};
  const auto refusal = host::take_long_texts(
      base, message, {std::string(now.substr(piece_start, piece_end - piece_start))});
  if (refusal || message["args"]["json"] != now || base.text != now) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  // 0xFF never occurs in UTF-8: it parts the texts.
  const auto parts = split(rest, '\xFF');
  if (data[0] % 2 == 0) {
    any_message(parts);
  } else if (parts.size() >= 2) {
    change_of_text(parts[0], parts[1], data[1]);
  }
  return 0;
}
