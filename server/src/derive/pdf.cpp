#include "derive/pdf.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "util/process.hpp"

namespace derive {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kReadLimit{60};

// Whether a file ends as a whole PDF does: its end-of-file marker within its last kilobyte. A PDF
// cut short lacks it, though a reader may still make out its first pages.
bool ends_as_pdf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  const std::streamoff tail = std::min<std::streamoff>(size, 1024);
  std::string end(static_cast<std::size_t>(tail), '\0');
  in.seekg(size - tail);
  in.read(end.data(), tail);
  return in && end.find("%%EOF") != std::string::npos;
}

}  // namespace

PdfReading read_pdf(const fs::path& file, const std::atomic<bool>* cancel) {
  PdfReading r;
  if (!process::on_path("pdfinfo")) {
    r.problem = "no PDF reader is installed on the console (poppler-utils)";
    return r;
  }
  r.unreadable = true;
  if (!ends_as_pdf(file)) {
    r.problem = "the PDF stops before its end, so it was cut short on its way here";
    return r;
  }
  const auto outcome = process::run({"pdfinfo", file.string()}, kReadLimit, cancel);
  if (outcome.exit_status == 0) {
    std::stringstream ss(outcome.output);
    for (std::string line; std::getline(ss, line);) {
      if (line.rfind("Pages:", 0) != 0) continue;
      try {
        const auto n = std::stoll(line.substr(6));
        if (n > 0) r.pages = n;
      } catch (const std::exception&) {
      }
    }
  }
  if (r.pages) {
    r.unreadable = false;
  } else if (!outcome.started || outcome.timed_out || outcome.cancelled) {
    r.unreadable = false;
    r.problem = "the PDF reader did not finish";
  } else {
    r.problem = "the PDF could not be opened, or it has no pages";
  }
  return r;
}

}  // namespace derive
