#pragma once
// System-wide hot keys: key grabs on the X11 root window through keybinder,
// so they fire while another program has the focus. Presses only; the
// service reports no releases.
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host {

// A refusal; its text is the sentence the page receives.
class HotKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Accelerator {
  unsigned keyval = 0;
  unsigned modifiers = 0;  // GdkModifierType bits
  std::string canonical;   // GTK form, e.g. "<Control>Right"
};

// Reads an accelerator such as "CommandOrControl+Shift+B": modifiers joined
// by "+", the key last. "CommandOrControl" is Control on this platform.
// Throws HotKeyError naming the accelerator.
Accelerator parse_accelerator(std::string_view text);

class HotKeys {
 public:
  using Press = std::function<void()>;

  HotKeys() = default;
  ~HotKeys();
  HotKeys(const HotKeys&) = delete;
  HotKeys& operator=(const HotKeys&) = delete;

  // Grabs the accelerator; `owner` tags the binding for unbind_owner. Throws
  // HotKeyError when the text is not an accelerator, when the application
  // holds it already, when the display offers no key grabs, or when the
  // system refuses the grab.
  void bind(std::string_view text, const void* owner, Press on_press);
  bool is_bound(std::string_view text) const;
  // Unbinding what is not bound does nothing.
  void unbind(std::string_view text);
  void unbind_all();
  void unbind_owner(const void* owner);

 private:
  struct Binding {
    std::string canonical;
    const void* owner;
    Press press;
  };
  static void on_key(const char* keystring, void* data);
  void release(Binding& binding);

  std::map<std::string, std::unique_ptr<Binding>> bound_;  // by canonical form
};

}  // namespace host
