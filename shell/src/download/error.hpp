#pragma once
// The one failure of a download; its text is the command's error text.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace download {

class DownloadError : public std::runtime_error {
 public:
  enum class Kind { Network, Io, Checksum, Cancelled, Status };

  static DownloadError network(const std::string& e) {
    return {Kind::Network, "network error: " + e};
  }
  static DownloadError io(const std::string& e) { return {Kind::Io, "file system error: " + e}; }
  static DownloadError checksum(const std::string& expected, const std::string& actual) {
    return {Kind::Checksum, "checksum mismatch: expected " + expected + ", got " + actual};
  }
  static DownloadError cancelled() { return {Kind::Cancelled, "download cancelled"}; }
  static DownloadError status(uint16_t code) {
    DownloadError e{Kind::Status, "server returned " + std::to_string(code)};
    e.status_ = code;
    return e;
  }

  Kind kind() const { return kind_; }
  uint16_t status_code() const { return status_; }

 private:
  DownloadError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
  uint16_t status_ = 0;
};

}  // namespace download
