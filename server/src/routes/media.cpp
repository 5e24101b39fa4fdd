// Media bytes under /media/: authorised by the signature and expiry in the address,
// answered in byte ranges and streamed from storage in chunks.
#include "http/json_body.hpp"
#include "routes/routes.hpp"

namespace routes {
namespace {

using http::Json;
using http::Refusal;

constexpr std::size_t kChunk = 256 * 1024;

void get_media(Services& s, http::Context& ctx) {
  const std::string id = ctx.params["artifactId"];
  if (!s.signer.verify("GET", id, ctx.req.get_param_value("exp"), ctx.req.get_param_value("kid"),
                       ctx.req.get_param_value("sig"), now_s())) {
    throw Refusal{403, "This address has expired or is not valid. Ask for the file again.", {}, {}};
  }
  auto artifact = s.catalogue.artifact(id);
  if (!artifact || artifact->state != "ready") {
    throw Refusal{404, "That file is no longer in the catalogue.", {}, {}};
  }
  std::shared_ptr<store::ObjectReader> reader;
  try {
    reader = s.media->open(artifact->storage_key);
  } catch (const store::MediaBusy&) {
    throw out_of_descriptors();
  }
  if (!reader) throw Refusal{404, "That file is missing from storage.", {}, {}};
  const std::uint64_t size = reader->size();

  std::uint64_t start = 0, length = size;
  int status = 200;
  // "bytes=N-" or "bytes=N-M"; anything else (several ranges, suffixes, nonsense) means
  // the whole object.
  if (auto range = http::single_byte_range(ctx.req.get_header_value("Range"))) {
    if (range->first >= size) {
      throw Refusal{416,
                    "That range starts past the end of the file.",
                    {},
                    {{"Content-Range", "bytes */" + std::to_string(size)}}};
    }
    start = range->first;
    const std::uint64_t last = std::min<std::uint64_t>(range->last.value_or(size - 1), size - 1);
    length = last - start + 1;
    status = 206;
    ctx.res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                            std::to_string(last) + "/" + std::to_string(size));
  }
  ctx.res.status = status;
  ctx.res.set_header("Accept-Ranges", "bytes");
  ctx.res.set_header("Cache-Control", "private, max-age=3600");
  if (length == 0) {
    ctx.res.set_content("", artifact->mime);
    return;
  }
  ctx.res.set_content_provider(
      static_cast<std::size_t>(length), artifact->mime,
      [reader, start](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
        // One buffer per worker, not per answer: an answer its client reads slowly keeps none.
        thread_local std::vector<char> buffer(kChunk);
        const std::size_t n =
            reader->read_at(start + offset, buffer.data(), std::min(want, buffer.size()));
        if (n == 0) return false;  // the object shrank under us: end the answer
        return sink.write(buffer.data(), n);
      });
}

}  // namespace

void register_media(http::App& app, Services& s) {
  app.route("GET", "/media/{artifactId}", http::Access::kSignedUrl,
            [&s](http::Context& c) { get_media(s, c); });
}

}  // namespace routes
