#pragma once
// Keeps a web view on the application's pages: no leaving app://localhost in
// the top frame, no new windows, no page-started downloads, no permissions.
typedef struct _WebKitWebView WebKitWebView;

namespace host {

void guard_navigation(WebKitWebView* view);

}  // namespace host
