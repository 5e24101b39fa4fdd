/*
 * Keeps a web view on the application's own pages through four WebKitGTK signal handlers. The
 * policy handler filters navigations of every frame by one list, and the load handler then holds
 * the top frame to a stricter rule by sending it back to the index page. Permission requests are
 * denied and requests for a new window get no view. The handlers share no state.
 */
#include "host/navigation.hpp"

#include <webkit2/webkit2.h>

#include <string_view>

#include "host/app.hpp"

namespace host {
namespace {

// A uri shorter than eight characters is harmless here: substr clamps to its length and the
// comparison fails.
bool frame_may_show(std::string_view uri) {
  // Frames may show https pages (decks link to outside players) besides our own.
  return is_application_page(uri) || uri.substr(0, 8) == "https://" || uri == "about:blank" ||
         uri == "about:srcdoc";
}

// TRUE means the decision was settled here; FALSE leaves it to WebKit's default handling.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (frame_may_show(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);  // would become a download
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The policy decision cannot tell the top frame from a sub-frame, so a top
  // frame heading for an https page is caught here, before it commits.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // The replacement load raises WEBKIT_LOAD_STARTED again, so is_application_page must accept the
  // index address or this would repeat without end.
  if (uri && !is_application_page(uri)) {
    webkit_web_view_stop_loading(view);
    webkit_web_view_load_uri(view, page_url("/index.html").c_str());
  }
}

gboolean permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

WebKitWebView* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

// Handlers see only signals emitted after they are connected, so call this before the view's first
// load.
void guard_navigation(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(permission_request), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(create_view), nullptr);
}

}  // namespace host
