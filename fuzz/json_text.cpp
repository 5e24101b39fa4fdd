// The shell's JSON text parser beside the JSON library's strict parse: the same value with
// the same kinds of numbers, or a refusal by both. The one difference allowed is kept on
// purpose: the library stops at a NUL byte outside a string, the shell's parser refuses
// what follows one.
#include "base/json_text.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using Json = nlohmann::json;

bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a.is_discarded() || a == b;
}

int depth(const Json& j) {
  if (!j.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : j) deepest = std::max(deepest, depth(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json ours = base::parse_json(text);
  const Json library = Json::parse(text, nullptr, false);
  if (same(ours, library)) return 0;
  // Refused here, read by the library only up to a NUL: the text before it must agree.
  const auto nul = text.find('\0');
  if (ours.is_discarded() && nul != std::string::npos &&
      same(base::parse_json(text.substr(0, nul)), library))
    return 0;
  // Nesting deeper than the shell's limit is refused there on purpose.
  if (ours.is_discarded() && depth(library) > base::MAX_JSON_DEPTH) return 0;
  __builtin_trap();
}
