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
    return {Kind::Network, "network error: " + e, e};
  }
  static DownloadError io(const std::string& e) { return {Kind::Io, "file system error: " + e, e}; }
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
  // The lower layer's own text for Network and Io (the update install words
  // its sentences around it); the whole text otherwise.
  const std::string& cause() const { return cause_; }

 private:
  DownloadError(Kind kind, const std::string& text, std::string cause = {})
      : std::runtime_error(text), kind_(kind), cause_(cause.empty() ? text : std::move(cause)) {}
  Kind kind_;
  uint16_t status_ = 0;
  std::string cause_;
};

}  // namespace download
