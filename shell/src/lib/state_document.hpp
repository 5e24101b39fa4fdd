#pragma once
// The interface's persisted state: one opaque JSON text in row 1 of
// `app_state`, kept byte for byte.
#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace state_document {

// The document, or nothing when none was ever written. Throws store::StoreError.
std::optional<std::string> read(store::Store& store);
// Replaces the document in one statement. Throws store::StoreError.
void write(store::Store& store, std::string_view json);

}  // namespace state_document
