#pragma once
// WebDriver access for the end-to-end tests. Only a build configured with
// KELVOR_AUTOMATION lets WebKitWebDriver attach; there the driver drives the
// application's own windows rather than windows of its own making. A release
// build never allows it.
typedef struct _WebKitWebContext WebKitWebContext;

namespace host {

class App;

namespace automation {

// Whether this build lets a WebDriver session attach.
constexpr bool allowed() {
#if defined(KELVOR_AUTOMATION) && KELVOR_AUTOMATION
  return true;
#else
  return false;
#endif
}

// Allows automation on the host's web context and answers the driver's
// requests for browsing contexts with the windows the application itself
// opened: the main window first, then the stage window once it exists. Does
// nothing unless allowed(). Call before the first web view is made.
void install(App& app, WebKitWebContext* context);

}  // namespace automation
}  // namespace host
