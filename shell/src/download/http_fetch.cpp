/*
 * Performs blocking GETs with libcurl, either into a partial file or into a string, plus a probe
 * for untrusted certificates. Each call makes its own handle, passes it through configure for the
 * shared limits and cancellation hook, adds its own options and then runs the transfer. For files,
 * curl hands the body to PartWriter, which decides from the status whether to append, start over
 * or refuse, and writes in large pieces. Callbacks can only stop curl by their return value, so
 * they note the reason in their own state, and the caller turns that into a DownloadError
 * afterwards.
 */
#include "download/http_fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/private_files.hpp"
#include "download/error.hpp"

namespace download {
namespace {

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

Handle new_handle(const std::string& url) {
  static std::once_flag once;
  // Global setup must happen once before handles are made, and call_once keeps transfers starting
  // on several threads from racing over it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Handle h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) throw DownloadError::network(redact_query("could not create the http client", url));
  return h;
}

// Curl calls this regularly, even while no data arrives. A non-zero answer ends the transfer with
// CURLE_ABORTED_BY_CALLBACK; an empty test means the transfer cannot be cancelled.
int on_xferinfo(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* test = static_cast<const CancelTest*>(cancelled);
  return (*test && (*test)()) ? 1 : 0;
}

// Settings shared by every transfer. `cancelled` and `errors` must outlive it.
void configure(CURL* c, const std::string& url, const Limits& limits, const CancelTest* cancelled,
               char* errors) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The second list applies to redirect targets, so a server cannot send the client on to another
  // scheme such as file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host name, in addition to the chain check
  // above.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#if defined(KELVOR_AUTOMATION) && KELVOR_AUTOMATION
  // End-to-end tests only: the certificate authority a test made for its TLS
  // proxy. A release build trusts the system's store and nothing else.
  if (const char* authority = std::getenv("KELVOR_TEST_CA_FILE"); authority && *authority)
    curl_easy_setopt(c, CURLOPT_CAINFO, authority);
#endif
  // Keeps curl from using signals for its time-outs, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_READ_SIZE));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
  // Together with the next option: an average below 1 byte per second throughout stall_seconds
  // fails the transfer, while a slow but moving one may go on.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, limits.overall_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  // Progress is off by default in curl, and without this line the cancellation hook would not be
  // called.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_xferinfo);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<CancelTest*>(cancelled));
}

// Prefers the detailed text in the buffer, which stays empty when curl had nothing to add, and
// falls back to the general text for the code. Either may quote the address, hence the redaction.
std::string client_error(CURLcode rc, const char* errors, const std::string& url) {
  std::string text = errors[0] ? errors : curl_easy_strerror(rc);
  return redact_query(std::move(text), url);
}

long response_code(CURL* c) {
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool success(long code) { return code >= 200 && code <= 299; }

// Write state of one file transfer. It keeps a reference to the request, which must outlive it,
// and owns fd, so a throw from stream_to_file still closes the file. The bytes in buffer are not
// yet in the file and are not counted in done.
struct PartWriter {
  PartWriter(const PartTransfer& r, CURL* c) : request(r), curl(c) {}
  const PartTransfer& request;
  CURL* curl;
  bool decided = false;
  long status = 0;
  bool refused = false;  // a status outside 200-299
  bool cancelled = false;
  std::string io_error;
  int fd = -1;
  uint64_t total = 0;
  uint64_t done = 0;
  std::vector<char> buffer;

  ~PartWriter() {
    if (fd >= 0) ::close(fd);
  }

  // Called once the status is known: refuses a failure status, otherwise opens
  // the partial file for the offset that the answer honours.
  bool decide() {
    decided = true;
    status = response_code(curl);
    if (!success(status)) {
      refused = true;
      return false;
    }
    // Only a 206 continues the file. With a plain 200 the server is sending the whole body, so the
    // count returns to 0 and the file is emptied.
    uint64_t resumed_from = status == 206 ? request.offset : 0;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The announced length covers just this answer: resuming at 1000 with 500 bytes to come gives
    // a total of 1500. Curl reports -1 when the length is unknown.
    total = length >= 0 ? resumed_from + static_cast<uint64_t>(length) : request.fallback_total;
    int flags = resumed_from > 0 ? (O_WRONLY | O_APPEND | O_CLOEXEC)
                                 : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    fd = ::open(request.part.c_str(), flags, base::PRIVATE_FILE_MODE);
    if (fd < 0) {
      io_error = std::strerror(errno);
      return false;
    }
    done = resumed_from;
    // Room for a buffer just short of PROGRESS_CHUNK plus one more delivery, so that appending
    // need not reallocate.
    buffer.reserve(PROGRESS_CHUNK + CURL_MAX_READ_SIZE);
    return true;
  }

  // `report` is false for the bytes kept on a cancellation: no progress then.
  bool write_buffer(bool report = true) {
    const char* p = buffer.data();
    size_t left = buffer.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      // Interrupted before any byte was taken, so the same write is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        io_error = n < 0 ? std::strerror(errno) : "the write took no bytes";
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
#ifdef SYNC_FILE_RANGE_WRITE
    // Starts writing these bytes out now, without waiting for them: the
    // fsync at the end then waits on the last piece, not on the whole file.
    ::sync_file_range(fd, static_cast<off_t>(done), static_cast<off_t>(buffer.size()),
                      SYNC_FILE_RANGE_WRITE);
#endif
    // Advanced only after the whole buffer is written, so the callback never announces bytes that
    // a reader of the file could not find.
    done += buffer.size();
    buffer.clear();
    // With an unknown total of 0 and 524288 bytes written, both numbers are reported as 524288, so
    // progress does not pass its total.
    if (report && request.on_progress) request.on_progress(done, std::max(total, done));
    return true;
  }

  // Returning a count other than the one offered makes curl stop with a write error; refused,
  // cancelled or io_error tells the caller why.
  static size_t on_data(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<PartWriter*>(self_ptr);
    size_t n = size * count;
    // The headers have arrived by the first body bytes, so the status can be judged before the
    // file is opened or emptied.
    if (!self->decided && !self->decide()) return 0;
    // The piece in hand is dropped, but the buffer is kept, so the file still ends up as an
    // unbroken prefix that can be resumed.
    if (self->request.cancelled && self->request.cancelled()) {
      self->cancelled = true;
      return 0;
    }
    self->buffer.insert(self->buffer.end(), data, data + n);
    if (self->buffer.size() >= PROGRESS_CHUNK && !self->write_buffer()) return 0;
    return n;
  }
};

}  // namespace

std::string redact_query(std::string text, const std::string& url) {
  auto q = url.find('?');
  if (q == std::string::npos) return text;
  // For "/f?sig=ab#x" this takes "sig=ab". Without a fragment the count is huge, and substr cuts
  // it at the end of the string.
  std::string query = url.substr(q + 1, url.find('#', q) - (q + 1));
  if (query.empty()) return text;
  for (size_t at; (at = text.find(query)) != std::string::npos;)
    text.replace(at, query.size(), "…");
  return text;
}

void stream_to_file(const PartTransfer& request) {
  Handle curl = new_handle(request.url);
  char errors[CURL_ERROR_SIZE] = {};
  configure(curl.get(), request.url, request.limits, &request.cancelled, errors);
  PartWriter writer(request, curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &PartWriter::on_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &writer);
  std::string range = std::to_string(request.offset) + "-";
  // Byte ranges count from 0, so an offset of 1000 asks for "1000-", the first byte not yet held.
  if (request.offset > 0) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());

  CURLcode rc = curl_easy_perform(curl.get());

  // The writer's own findings come before rc, because curl would report a stop by the callback as
  // a mere write error.
  if (writer.refused) throw DownloadError::status(static_cast<uint16_t>(writer.status));
  if (!writer.io_error.empty()) throw DownloadError::io(writer.io_error);
  if (writer.cancelled || rc == CURLE_ABORTED_BY_CALLBACK) {
    // What arrived is good data: keep it for the next resume.
    if (writer.fd >= 0 && !writer.buffer.empty()) writer.write_buffer(false);
    throw DownloadError::cancelled();
  }
  // Bytes still in the buffer are not written on a network failure; only a cancellation saves
  // them.
  if (rc != CURLE_OK) throw DownloadError::network(client_error(rc, errors, request.url));
  // Without a body the callback may never have run, so the status is judged here, and a successful
  // empty answer still creates its file.
  if (!writer.decided && !writer.decide()) {
    if (writer.refused) throw DownloadError::status(static_cast<uint16_t>(writer.status));
    throw DownloadError::io(writer.io_error);
  }
  // The last piece is usually shorter than PROGRESS_CHUNK and so has not been written yet.
  if (!writer.buffer.empty() && !writer.write_buffer()) throw DownloadError::io(writer.io_error);
  if (::fsync(writer.fd) != 0) throw DownloadError::io(std::strerror(errno));
  int fd = writer.fd;
  // Given up before the close, so the destructor does not close the same number again and the
  // close's own error can be reported.
  writer.fd = -1;
  if (::close(fd) != 0) throw DownloadError::io(std::strerror(errno));
}

std::string fetch_to_memory(const std::string& url, const CancelTest& cancelled,
                            const Limits& limits) {
  Handle curl = new_handle(url);
  char errors[CURL_ERROR_SIZE] = {};
  configure(curl.get(), url, limits, &cancelled, errors);
  struct Sink {
    CURL* curl;
    std::string body;
    long refused = 0;
  } sink{curl.get(), {}, 0};
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char* data, size_t size, size_t count, void* p) -> size_t {
        auto* s = static_cast<Sink*>(p);
        // Checked at each delivery, so the text of an error page never enters the body.
        if (long code = response_code(s->curl); !success(code)) {
          s->refused = code;
          return 0;
        }
        s->body.append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl.get());
  if (sink.refused) throw DownloadError::status(static_cast<uint16_t>(sink.refused));
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw DownloadError::cancelled();
  if (rc != CURLE_OK) throw DownloadError::network(client_error(rc, errors, url));
  // An error answer without a body does not reach the check in the callback.
  if (long code = response_code(curl.get()); !success(code))
    throw DownloadError::status(static_cast<uint16_t>(code));
  return std::move(sink.body);
}

bool certificate_untrusted(const std::string& url, long time_limit_seconds) {
  Handle curl = new_handle(url);
  char errors[CURL_ERROR_SIZE] = {};
  // Left empty, which the progress hook reads as no cancellation.
  CancelTest never;
  Limits limits;
  limits.connect_timeout_seconds = time_limit_seconds;
  limits.overall_timeout_seconds = time_limit_seconds;
  configure(curl.get(), url, limits, &never, errors);
  // Asks for headers alone, so no write callback is needed.
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  return curl_easy_perform(curl.get()) == CURLE_PEER_FAILED_VERIFICATION;
}

}  // namespace download
