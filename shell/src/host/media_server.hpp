#pragma once
// The stored-media server: video does not play from a custom URL scheme in the
// web view, so stored files are served over loopback HTTP at
// http://127.0.0.1:{port}/{token}/{percent-encoded absolute path}.
//
// Only files that resolve (with every link followed) to a regular file inside
// the served folder are answered; the token is random per launch and compared
// in constant time; the Host header must name this server; GET and HEAD only,
// and a CORS preflight for them from the page origin alone; byte ranges are
// answered with 206, several in order in one multipart/byteranges answer, and
// every body is streamed from disk.
// HTTP itself is cpp-httplib's. Connections wait for their next request on one
// thread that reads heads without waiting on any client; a request whose head
// is whole and names the token is served on a worker thread, never on the GTK
// main loop. A request line without the token is refused at once, a header
// line longer than 8 KiB is refused and its connection closed, and short limits
// and a bound on waiting connections end those that send nothing or take
// nothing, so no local process can keep the page waiting.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// How long a connection may wait without progress, how many requests are
// served at once and how many connections may wait for one.
struct MediaServerLimits {
  // Waiting for the next request on an open connection, the first one
  // included.
  std::chrono::seconds idle{2};
  // From a request's first byte to the end of its head, however its bytes
  // come.
  std::chrono::milliseconds head{2000};
  // Each wait for the peer to take more of an answer. The web view does not
  // leave an answer unread: when it has buffered enough of a video it drops
  // the request and asks for a new range later.
  std::chrono::milliseconds stall{5000};
  // Requests served at once; a thread is started for a request when none is
  // free, up to this many.
  size_t connections = 128;
  // Connections waiting for a request (or the rest of its head) at most; past
  // this many the one waiting longest is closed.
  size_t waiting = 256;
};

class MediaServer {
 public:
  // The media type recorded for a file path, if any.
  using MediaTypeLookup = std::function<std::optional<std::string>(const std::string& path)>;

  // Listens on 127.0.0.1 at a port the system picks; answers 404 to every
  // request until a folder is served. `page_origin` is sent as
  // Access-Control-Allow-Origin. Throws std::runtime_error when it cannot listen.
  explicit MediaServer(std::string page_origin, MediaServerLimits limits = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Serves the files below `root` from now on.
  void serve_folder(const std::filesystem::path& root, MediaTypeLookup media_type);

  uint16_t port() const;
  // "http://127.0.0.1:{port}": the origin the page's policy must allow.
  std::string origin() const;
  // "{origin}/{token}": a file's address is this, "/" and its encoded path.
  std::string base_url() const;
  // The address of a file: the base, "/" and the path percent-encoded as one
  // component, "/" included (the same as the page's encodeURIComponent).
  std::string url_for(std::string_view path) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// encodeURIComponent over the UTF-8 bytes of `text`.
std::string encode_uri_component(std::string_view text);

}  // namespace host
