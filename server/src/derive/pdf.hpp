#pragma once
// Opening a PDF the way a rep's laptop will need it: whole, and with pages a reader can count.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace derive {

struct PdfReading {
  std::optional<std::int64_t> pages;  // set when the file opened
  // Why it did not open, in words for the administrator; empty when it did.
  std::string problem;
  // The file itself is at fault (not a missing reader).
  bool unreadable = false;
};

PdfReading read_pdf(const std::filesystem::path& file, const std::atomic<bool>* cancel = nullptr);

}  // namespace derive
