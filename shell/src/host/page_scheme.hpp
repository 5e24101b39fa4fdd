#pragma once
// The "app" scheme: serves the embedded interface files, with the content
// security policy on every HTML page.
#include "context/app_context.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace host {

// `context` must outlive the web context.
void register_page_scheme(WebKitWebContext* web_context, const app_context::Context* context);

// Media type for an asset key, from its extension.
const char* media_type_for(std::string_view path);

}  // namespace host
