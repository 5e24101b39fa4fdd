/*
 * Forwards the interface's state text to and from the store without parsing it.
 */
#include "lib/state_document.hpp"

namespace state_document {

std::optional<std::string> read(store::Store& store) { return store.read_state(); }

void write(store::Store& store, std::string_view json) { store.write_state(json); }

}  // namespace state_document
