#pragma once
// Long text arguments of the command bridge. A text argument of BESIDE_FROM
// characters or more (the state document) travels beside the message's own
// JSON text instead of escaped inside it: the page posts [text, piece...] and
// the message's member `long` names, in order, the argument each piece is.
// A piece is the whole text, or, when its entry has `base`, `head` and `tail`,
// the part that differs from the page's last long text (`base`, its id): the
// last text's first `head` and last `tail` UTF-16 units frame the piece. Each
// text in turn becomes the page's last long text.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The last long text argument a page sent; id 0 is none.
struct LongTextBase {
  int64_t id = 0;
  std::string text;
};

enum class LongTextRefusal {
  Malformed,  // the message does not hold together
  Stale,      // a change of a text that `base` no longer is: the page sends it whole
};

// Puts each piece back into the message's `args` as the text it stands for,
// moves `base` on and drops `long`. On a refusal nothing is changed.
std::optional<LongTextRefusal> take_long_texts(LongTextBase& base, nlohmann::json& message,
                                               std::vector<std::string> pieces);

}  // namespace host
