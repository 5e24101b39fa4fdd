#pragma once
#include <string>

namespace files {

// Why a file operation failed, for an operator: "the data folder is read-only", "the
// disk is full", ... `role` names the folder the operation was in ("the data folder").
std::string failure_cause(int err, const std::string& role);

}  // namespace files
