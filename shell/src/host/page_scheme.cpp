/*
 * Answers the web view's requests for the application's pages from the embedded assets. Once
 * register_page_scheme has run, WebKit calls serve for each address of the scheme; serve looks up
 * the asset, picks its media type and passes the bytes to finish, which builds the response. An
 * address that is not an application page, or a path with no asset, gets an empty 404.
 */
#include "host/page_scheme.hpp"

#include <webkit2/webkit2.h>

#include <string>

#include "host/app.hpp"

namespace host {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: for a shorter `s` the subtraction would wrap round and substr
  // would throw std::out_of_range.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void finish(WebKitURISchemeRequest* request, int status, const char* type, std::string body,
            const std::string& policy) {
  auto* owned = new std::string(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      owned->data(), static_cast<gssize>(owned->size()),
      [](gpointer) {});  // freed with the bytes below
  // The stream reads the string's bytes in place, so the string is tied to the stream's lifetime
  // and deleted when its last reference goes.
  g_object_set_data_full(G_OBJECT(stream), "body", owned,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // These headers replace the response's own, type included; without it and
  // with nosniff, WebKit drops every style sheet the page links.
  soup_message_headers_set_content_type(headers, type, nullptr);
  // An empty policy means no header at all, as for the 404 answers and assets that are not HTML.
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const app_context::Context*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_application_page(uri)) {
    finish(request, 404, "text/plain", "", "");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto bytes = context->assets.get(path);
  if (!bytes) {
    finish(request, 404, "text/plain", "", "");
    return;
  }
  const char* type = media_type_for(path);
  bool html = ends_with(path, ".html");
  finish(request, 200, type, std::move(*bytes), html ? context->policy_for_page(path) : "");
}

}  // namespace

const char* media_type_for(std::string_view path) {
  static const std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},    {".png", "image/png"},
      {".woff2", "font/woff2"},      {".json", "application/json"}, {".map", "application/json"},
      {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},       {".webp", "image/webp"},
  };
  // Matching is case-sensitive and looks only at the end: "/app.js.map" gives application/json,
  // while "/LOGO.PNG" falls through to application/octet-stream.
  for (const auto& [ext, type] : types)
    if (ends_with(path, ext)) return type;
  return "application/octet-stream";
}

void register_page_scheme(WebKitWebContext* web_context, const app_context::Context* context,
                          bool local) {
  const std::string scheme(app_context::PAGE_SCHEME);
  // The cast only fits the untyped callback argument; serve turns it back into a const pointer.
  // With no destroy callback, the context stays the caller's.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve,
                                         const_cast<app_context::Context*>(context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (local) webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
}

}  // namespace host
