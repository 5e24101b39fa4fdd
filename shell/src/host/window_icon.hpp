#pragma once
// Hands the application's default window icon to GTK, so every window the
// shell opens (the main window and the stage window alike) shows the mark.
#include "context/app_context.hpp"

namespace host {

// Installs `icon` as GTK's default window icon. The pixels must outlive the
// process, as the generated icon's do; an icon of the wrong size is ignored.
void install_default_window_icon(const app_context::WindowIcon& icon);

}  // namespace host
