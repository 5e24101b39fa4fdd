/*
 * Turns shortcut text into X11 key grabs and keeps one heap-allocated binding for each. The text
 * is parsed into a key and modifier bits and written back in one canonical form, which serves both
 * as the map key and as the string given to keybinder, so "Ctrl+Esc" and "control+escape" meet in
 * one entry. A press comes back through on_key with the raw Binding pointer, so a grab must be
 * released before its entry is erased.
 */
#include "host/hot_keys.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <keybinder.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/ascii.hpp"

namespace host {
namespace {

[[noreturn]] void invalid(std::string_view text, const std::string& why) {
  throw HotKeyError("invalid shortcut " + std::string(text) + ": " + why);
}

// Expects a lower-case name. 0 means "not a modifier", which the parser uses both to refuse a bad
// prefix and to notice a modifier standing where the key should be.
unsigned modifier_of(const std::string& name) {
  static const std::map<std::string, unsigned> modifiers = {
      {"commandorcontrol", GDK_CONTROL_MASK},
      {"cmdorctrl", GDK_CONTROL_MASK},
      {"commandorctrl", GDK_CONTROL_MASK},
      {"cmdorcontrol", GDK_CONTROL_MASK},
      {"control", GDK_CONTROL_MASK},
      {"ctrl", GDK_CONTROL_MASK},
      {"shift", GDK_SHIFT_MASK},
      {"alt", GDK_MOD1_MASK},
      {"option", GDK_MOD1_MASK},
      {"super", GDK_SUPER_MASK},
      {"meta", GDK_SUPER_MASK},
      {"command", GDK_SUPER_MASK},
      {"cmd", GDK_SUPER_MASK},
  };
  auto it = modifiers.find(name);
  return it == modifiers.end() ? 0 : it->second;
}

// Returns 0 for a key it does not know. A single character is lowered first, so "B" and "b" give
// the same key and Shift counts only when it is named.
unsigned keyval_of(std::string_view key) {
  if (key.size() == 1) {
    unsigned char c = static_cast<unsigned char>(key[0]);
    if (c < 0x21 || c > 0x7e) return 0;
    return gdk_unicode_to_keyval(static_cast<guint32>(base::ascii_lower(static_cast<char>(c))));
  }
  static const std::map<std::string, unsigned> named = {
      {"right", GDK_KEY_Right},
      {"left", GDK_KEY_Left},
      {"up", GDK_KEY_Up},
      {"down", GDK_KEY_Down},
      {"arrowright", GDK_KEY_Right},
      {"arrowleft", GDK_KEY_Left},
      {"arrowup", GDK_KEY_Up},
      {"arrowdown", GDK_KEY_Down},
      {"space", GDK_KEY_space},
      {"enter", GDK_KEY_Return},
      {"return", GDK_KEY_Return},
      {"tab", GDK_KEY_Tab},
      {"escape", GDK_KEY_Escape},
      {"esc", GDK_KEY_Escape},
      {"backspace", GDK_KEY_BackSpace},
      {"delete", GDK_KEY_Delete},
      {"del", GDK_KEY_Delete},
      {"insert", GDK_KEY_Insert},
      {"home", GDK_KEY_Home},
      {"end", GDK_KEY_End},
      {"pageup", GDK_KEY_Page_Up},
      {"pagedown", GDK_KEY_Page_Down},
      {"plus", GDK_KEY_plus},
      {"minus", GDK_KEY_minus},
  };
  std::string name = base::ascii_lower(key);
  if (auto it = named.find(name); it != named.end()) return it->second;
  // The length limit leaves at most two digits, so stoi cannot overflow. "f5" gives n = 5 and
  // GDK_KEY_F1 + 4; "f0" and "f25" fall through to 0.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(c); })) {
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<unsigned>(n - 1);
  }
  return 0;
}

bool grabs_possible() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display) && keybinder_supported();
}

}  // namespace

Accelerator parse_accelerator(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    // With npos as the count, substr takes the rest. Empty text still yields one empty part, so
    // parts.back() below always exists.
    parts.emplace_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // "Ctrl++" splits into "Ctrl", "", "": its key is the plus sign.
  if (parts.size() >= 3 && parts.back().empty() && parts[parts.size() - 2].empty()) {
    parts.pop_back();
    parts.back() = "+";
  }
  Accelerator out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    unsigned m = modifier_of(base::ascii_lower(parts[i]));
    if (!m) invalid(text, "unknown modifier \"" + parts[i] + "\"");
    out.modifiers |= m;
  }
  const std::string& key = parts.back();
  if (key.empty()) invalid(text, "it names no key");
  // Catches "Ctrl+Shift", whose last part would otherwise be reported as an unknown key.
  if (modifier_of(base::ascii_lower(key))) invalid(text, "it names no key besides its modifiers");
  out.keyval = keyval_of(key);
  if (!out.keyval) invalid(text, "unknown key \"" + key + "\"");

  // The fixed order makes "Shift+Ctrl+B" and "Ctrl+Shift+B" both come out as "<Control><Shift>b".
  const std::pair<unsigned, const char*> order[] = {{GDK_CONTROL_MASK, "<Control>"},
                                                    {GDK_SHIFT_MASK, "<Shift>"},
                                                    {GDK_MOD1_MASK, "<Alt>"},
                                                    {GDK_SUPER_MASK, "<Super>"}};
  for (const auto& [mask, name] : order)
    if (out.modifiers & mask) out.canonical += name;
  const char* name = gdk_keyval_name(out.keyval);
  if (!name) invalid(text, "unknown key \"" + key + "\"");
  out.canonical += name;
  return out;
}

HotKeys::~HotKeys() { unbind_all(); }

void HotKeys::on_key(const char*, void* data) {
  // Copied first: the press handler may end up unbinding this very binding.
  Press press = static_cast<Binding*>(data)->press;
  if (press) press();
}

void HotKeys::bind(std::string_view text, const void* owner, Press on_press) {
  Accelerator accel = parse_accelerator(text);
  if (bound_.count(accel.canonical))
    throw HotKeyError("shortcut " + std::string(text) + " is already registered");
  if (!grabs_possible())
    throw HotKeyError("global shortcuts are not available: the display offers no X11 key grabs");
  // Shared by the whole process, so keybinder_init runs once however many HotKeys exist, and not
  // before grabs are known to be possible.
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  // keybinder is given the raw pointer; moving the unique_ptr into the map leaves the Binding at
  // the same address. If the grab is refused, the binding is freed here and bound_ is unchanged.
  auto binding = std::make_unique<Binding>(Binding{accel.canonical, owner, std::move(on_press)});
  if (!keybinder_bind_full(accel.canonical.c_str(), on_key, binding.get(), nullptr))
    throw HotKeyError("could not register shortcut " + std::string(text) +
                      ": the system refused the key grab, another program may hold it");
  bound_.emplace(accel.canonical, std::move(binding));
}

// Goes through the parser, so any accepted spelling finds the binding, and text that is no
// accelerator throws instead of returning false.
bool HotKeys::is_bound(std::string_view text) const {
  return bound_.count(parse_accelerator(text).canonical) != 0;
}

void HotKeys::release(Binding& binding) { keybinder_unbind(binding.canonical.c_str(), on_key); }

void HotKeys::unbind(std::string_view text) {
  auto it = bound_.find(parse_accelerator(text).canonical);
  if (it == bound_.end()) return;
  release(*it->second);
  bound_.erase(it);
}

void HotKeys::unbind_all() {
  for (auto& [canonical, binding] : bound_) release(*binding);
  bound_.clear();
}

void HotKeys::unbind_owner(const void* owner) {
  for (auto it = bound_.begin(); it != bound_.end();) {
    if (it->second->owner == owner) {
      release(*it->second);
      // erase gives the next entry, as the iterator to the erased one is no longer valid.
      it = bound_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace host
