#pragma once
// The "app" scheme: serves the embedded interface files, with the content
// security policy on every HTML page.
#include "context/app_context.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace host {

// `context` must outlive the web context. With `local`, the scheme's pages may
// load file addresses (WebKit's "local" schemes), within what their policy
// admits: only for web processes confined to the stored media's folder.
void register_page_scheme(WebKitWebContext* web_context, const app_context::Context* context,
                          bool local);

// Media type for an asset key, from its extension.
const char* media_type_for(std::string_view path);

}  // namespace host
