#include "derive/worker.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "derive/pdf.hpp"
#include "domain/manifest.hpp"
#include "domain/rules.hpp"
#include "domain/studio.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace derive {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::mutex g_wake_mu;
std::condition_variable g_wake_cv;
bool g_woken = false;

constexpr std::chrono::seconds kProbeLimit{60};
constexpr std::chrono::seconds kThumbnailLimit{300};
constexpr std::chrono::seconds kRenditionLimit{900};
constexpr int kProxyWidth = 1920, kProxyHeight = 1080, kThumbnailWidth = 640;

// Why a job failed, in one sentence for the board.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Measured {
  std::optional<std::int64_t> duration_ms, width, height, page_count;
  // The prober ran to its end and could not read the file.
  bool unreadable = false;
};

// What a job made: a file in its work folder and how to describe it.
struct Output {
  fs::path path;
  std::string filename;
  std::string mime;
  Measured measured;
};

// A work folder of the job's own, removed however the job ends.
struct WorkDir {
  fs::path path;
  explicit WorkDir(fs::path p) : path(std::move(p)) {
    fs::remove_all(path);
    if (!files::make_private_folders(path.string()))
      throw std::runtime_error("could not create " + path.string() + ": " + std::strerror(errno));
  }
  ~WorkDir() { clear(); }
  // Called before a job's outcome is recorded, so a job seen as finished has left nothing.
  void clear() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const char* const kFfmpeg[] = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};

// `name` is the program the failure sentence names, when argv starts with a wrapper.
process::Outcome run_checked(const std::vector<std::string>& argv, std::chrono::seconds limit,
                             const std::atomic<bool>& cancel, const std::string& name = "") {
  auto outcome = process::run(argv, limit, &cancel);
  if (outcome.exit_status != 0) {
    throw Failure(process::describe_failure(name.empty() ? argv[0] : name, outcome, limit));
  }
  return outcome;
}

// ffmpeg on one master: options before the input (a seek), then the limited input, then the
// rest. The master's bytes may make it read the one local file through a plain media container,
// nothing else: without this a playlist or concat list uploaded as a "video" would have ffmpeg
// fetch addresses or read other files on this machine into the derivative. (image2 is chosen
// only by a file name's extension, and stored masters have none: it serves our own outputs.)
constexpr const char* kAllowedFormats =
    "mov,matroska,avi,mpegts,mpeg,flv,asf,ogg,mxf,png_pipe,jpeg_pipe,webp_pipe,gif,gif_pipe,"
    "bmp_pipe,tiff_pipe,image2";
const char* const kInputLimits[] = {"-protocol_whitelist", "file", "-format_whitelist",
                                    kAllowedFormats};

std::vector<std::string> ffmpeg_on(const fs::path& input, std::vector<std::string> before,
                                   std::vector<std::string> after) {
  std::vector<std::string> argv(std::begin(kFfmpeg), std::end(kFfmpeg));
  argv.insert(argv.end(), before.begin(), before.end());
  argv.insert(argv.end(), std::begin(kInputLimits), std::end(kInputLimits));
  argv.insert(argv.end(), {"-i", input.string()});
  argv.insert(argv.end(), after.begin(), after.end());
  return argv;
}

// Duration and picture size as ffprobe reads them; nothing when it cannot tell.
Measured probe(const fs::path& file, bool with_duration, const std::atomic<bool>& cancel) {
  Measured m;
  if (!process::on_path("ffprobe")) return m;
  std::vector<std::string> argv = {"ffprobe",
                                   "-v",
                                   "error",
                                   "-print_format",
                                   "json",
                                   "-show_entries",
                                   "format=duration:stream=codec_type,width,height"};
  argv.insert(argv.end(), std::begin(kInputLimits), std::end(kInputLimits));
  argv.push_back(file.string());
  auto outcome = process::run(argv, kProbeLimit, &cancel);
  if (outcome.exit_status != 0) {
    m.unreadable = outcome.started && !outcome.timed_out && !outcome.cancelled;
    return m;
  }
  const Json j = Json::parse(outcome.output, nullptr, false);
  if (!j.is_object()) return m;
  for (const auto& st : j.value("streams", Json::array())) {
    if (st.value("codec_type", "") != "video") continue;
    if (st.contains("width") && st["width"].is_number_integer()) m.width = st["width"];
    if (st.contains("height") && st["height"].is_number_integer()) m.height = st["height"];
    break;
  }
  if (with_duration && j.contains("format") && j["format"].contains("duration")) {
    const auto& d = j["format"]["duration"];
    try {
      const double seconds = d.is_string() ? std::stod(d.get<std::string>()) : d.get<double>();
      if (seconds > 0 && std::isfinite(seconds)) {
        m.duration_ms = static_cast<std::int64_t>(std::llround(seconds * 1000));
      }
    } catch (const std::exception&) {
    }
  }
  return m;
}

// The file's name without its extension, for naming what is made from it.
std::string stem_of(const std::string& filename) {
  std::string base = filename.substr(filename.find_last_of("/\\") + 1);
  const auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  return base.empty() ? "file" : base;
}

// An extension safe to put on a file name of ours: a dot and up to 8 letters or digits.
std::string safe_extension(const std::string& filename) {
  const std::string ext = rules::extension_of(filename);
  if (ext.size() < 2 || ext.size() > 9) return "";
  for (std::size_t i = 1; i < ext.size(); ++i) {
    const char c = ext[i];
    if (!text::is_lower_alnum(c)) return "";
  }
  return ext;
}

std::string office_converter() {
  for (const char* name : {"libreoffice", "soffice"}) {
    if (process::on_path(name)) return name;
  }
  return "";
}

// How the office converter is kept off the network: a network namespace of its own, made as
// root where the process may, else inside a user namespace, else not at all (a machine that
// allows neither). Decided once; an empty prefix means the converter runs with the network on.
const std::vector<std::string>& network_fence() {
  static const std::vector<std::string> fence = [] {
    std::vector<std::vector<std::string>> candidates = {{"unshare", "--net"},
                                                        {"unshare", "--map-current-user", "--net"}};
    if (process::on_path("unshare")) {
      for (auto& prefix : candidates) {
        auto argv = prefix;
        argv.push_back("true");
        if (process::run(argv, std::chrono::seconds(10)).exit_status == 0) {
          std::string how;
          for (const auto& a : prefix) how += (how.empty() ? "" : " ") + a;
          std::fprintf(stderr,
                       "derivations: the presentation converter runs without network (%s)\n",
                       how.c_str());
          return prefix;
        }
      }
    }
    std::fprintf(stderr,
                 "derivations: this machine allows no network namespace, so the presentation "
                 "converter runs with the network on; linked content stays blocked\n");
    return std::vector<std::string>{};
  }();
  return fence;
}

// The converter's profile, made afresh for each job: a document may not fetch what it links to
// (pictures, other files on this machine, addresses) and no macro runs, so the rendition is made
// from the uploaded file alone.
constexpr const char* kOfficeProfile = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
</oor:items>
)";

void write_office_profile(const fs::path& profile) {
  fs::create_directories(profile / "user");
  std::ofstream out(profile / "user" / "registrymodifications.xcu", std::ios::binary);
  out << kOfficeProfile;
  if (!out) throw Failure("could not prepare the converter's profile");
}

// Stores a made file under a new artifact's key; answers its size and digest.
std::pair<std::int64_t, std::string> store_output(store::MediaStore& media, const fs::path& path,
                                                  const std::string& artifact_id,
                                                  const std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("the converter left no output");
  auto writer = media.begin_upload(artifact_id);
  crypto::Sha256 h;
  std::vector<char> buf(1 << 20);
  std::int64_t size = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    h.update(buf.data(), n);
    writer->write(buf.data(), n);
    size += static_cast<std::int64_t>(n);
  }
  if (size == 0) throw Failure("the converter made an empty file");
  writer->commit(key);
  return {size, h.hex_digest()};
}

// The master as a file on this machine: the stored object itself when the backend keeps files,
// else a copy written to `copy`. None when storage holds nothing under the key.
std::optional<fs::path> master_file(store::MediaStore& media, const std::string& key,
                                    const fs::path& copy) {
  if (auto local = media.local_path(key); local && fs::exists(*local)) return *local;
  auto reader = media.open(key);
  if (!reader) return std::nullopt;
  std::ofstream out(copy, std::ios::binary);
  std::vector<char> buf(1 << 20);
  for (std::uint64_t at = 0;;) {
    const auto n = reader->read_at(at, buf.data(), buf.size());
    if (n == 0) break;
    out.write(buf.data(), static_cast<std::streamsize>(n));
    at += n;
  }
  if (!out) throw Failure("could not copy the master");
  return copy;
}

}  // namespace

void wake() {
  {
    std::lock_guard lock(g_wake_mu);
    g_woken = true;
  }
  g_wake_cv.notify_all();
}

void Worker::start() {
  if (thread_.joinable() || reader_.joinable()) return;
  stopping_ = false;
  reader_ = std::thread([this] { read_earlier_masters(); });
  try {
    const auto n = s_.derivations.requeue_running_jobs(clock_util::now_iso());
    if (n > 0)
      std::fprintf(stderr, "derivations: %lld unfinished jobs queued again\n",
                   static_cast<long long>(n));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "derivations: could not queue unfinished jobs again: %s\n", e.what());
  }
  if (!process::on_path("ffmpeg")) {
    std::fprintf(stderr, "derivations: ffmpeg is not installed, so conversions wait\n");
    return;
  }
  if (office_converter().empty()) {
    std::fprintf(stderr, "derivations: no presentation converter is installed (libreoffice)\n");
  } else {
    network_fence();  // says once, at start, how the converter is kept off the network
  }
  thread_ = std::thread([this] { loop(); });
}

void Worker::stop() {
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  if (reader_.joinable()) reader_.join();
}

void Worker::read_earlier_masters() {
  std::vector<std::string> ids;
  try {
    ids = s_.catalogue.masters_to_read_again();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "derivations: could not list the masters to read again: %s\n", e.what());
    return;
  }
  for (const auto& id : ids) {
    if (stopping_) return;
    try {
      if (read_again(id)) s_.catalogue.mark_read_again(id);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "derivations: could not read %s again: %s\n", id.c_str(), e.what());
    }
  }
}

bool Worker::read_again(const std::string& artifact_id) {
  const auto master = s_.catalogue.artifact(artifact_id);
  const auto item = master ? s_.catalogue.item(master->item_id) : std::nullopt;
  if (!master || !item || master->state != "ready" || master->role != "source") return true;
  WorkDir work(fs::path(s_.settings.data_dir) / "work" / ("read-" + artifact_id));
  std::optional<fs::path> stored;
  try {
    stored = master_file(*s_.media, master->storage_key, work.path / "master");
  } catch (const Failure&) {
    return false;
  }
  if (!stored) return true;  // nothing stored to read: nothing to change
  const fs::path file = *stored;
  std::string head(rules::kSignatureBytes, '\0');
  {
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  // As the commit opens a PDF master: one named or typed as a PDF, or as nothing.
  std::optional<PdfReading> pdf;
  if (head.rfind("%PDF", 0) == 0 &&
      (studio::is_pdf(*master) || !rules::kind_for_file(master->filename, master->mime))) {
    pdf = read_pdf(file, &stopping_);
    if (!pdf->pages && !pdf->unreadable) return false;  // no reader here, or stopped
  }
  bool queued = false;
  s_.stores.batch([&] {
    auto now = s_.catalogue.artifact(artifact_id);
    if (!now) return;
    auto read = *now;
    if (pdf && pdf->pages) {
      read.page_count = pdf->pages;
      read.opened = true;
    } else if (pdf) {
      read.unreadable = true;
      read.opened = false;
      read.error = read.filename + " did not open as a PDF: " + pdf->problem +
                   ". Reps get nothing from it; export the PDF again and upload the whole file.";
    }
    // Bytes the app does not show as they are never reach a rep; what they owe for it is made.
    auto as_opened = read;
    as_opened.opened = true;
    if (!read.unreadable && manifest::can_present(item->kind, as_opened) &&
        !studio::shows_as_is(item->kind, head)) {
      read.unreadable = true;
    }
    if (read.unreadable != now->unreadable || read.opened != now->opened ||
        read.page_count != now->page_count) {
      s_.catalogue.update_artifact(read);
    }
    if (!read.unreadable || now->unreadable) return;
    const auto jobs = s_.derivations.jobs_of_source(artifact_id);
    for (const auto& role : studio::owed_roles(read, item->kind)) {
      const bool owed_already = std::any_of(jobs.begin(), jobs.end(), [&](const auto& j) {
        return j.target_role == role && j.state != "failed";
      });
      if (owed_already) continue;
      s_.derivations.queue_derivation(artifact_id, role, "queued", std::nullopt,
                                      clock_util::now_iso());
      queued = true;
    }
  });
  if (queued) wake();
  return true;
}

void Worker::loop() {
  while (!stopping_) {
    bool ran = false;
    try {
      ran = run_one();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "derivations: %s\n", e.what());
    }
    if (ran) continue;
    std::unique_lock lock(g_wake_mu);
    g_wake_cv.wait_for(lock, std::chrono::seconds(10), [&] { return g_woken || stopping_.load(); });
    g_woken = false;
  }
}

void Worker::mark_unreadable(const std::string& source_id) {
  auto source = s_.catalogue.artifact(source_id);
  if (!source || source->retired_at || source->unreadable) return;
  // Only once every conversion of it has failed: one still to run, or one that made something,
  // leaves the verdict open.
  for (const auto& job : s_.derivations.jobs_of_source(source_id)) {
    if (job.state != "failed") return;
  }
  source->unreadable = true;
  s_.catalogue.update_artifact(*source);
}

bool Worker::run_one() {
  auto job = s_.derivations.claim_derivation_job(clock_util::now_iso());
  if (!job) return false;
  auto source = s_.catalogue.artifact(job->source_artifact_id);
  auto item = source ? s_.catalogue.item(source->item_id) : std::nullopt;
  if (!source || !item) return true;  // purged meanwhile: its jobs went with it

  WorkDir work(fs::path(s_.settings.data_dir) / "work" / ("derive-" + job->id));
  std::optional<std::string> stored_key;
  // Set when the converters found the master itself unreadable (not merely a tool failing).
  bool unreadable = false;
  try {
    const auto stored = master_file(*s_.media, source->storage_key, work.path / "input");
    if (!stored) throw Failure("the master is missing from storage");
    const fs::path input = *stored;

    const std::string kind = studio::master_kind(*source, item->kind);
    const Measured master = kind == "deck" ? Measured{} : probe(input, kind == "video", stopping_);
    unreadable = master.unreadable;
    const std::string stem = stem_of(source->filename);
    Output out;
    if (job->target_role == "proxy") {
      out.path = work.path / "proxy.mp4";
      const std::int64_t seconds = master.duration_ms.value_or(0) / 1000;
      const auto limit = std::chrono::seconds(1800 + 4 * seconds);
      run_checked(ffmpeg_on(input, {},
                            {"-map",
                             "0:v:0",
                             "-map",
                             "0:a:0?",
                             "-vf",
                             "scale='min(" + std::to_string(kProxyWidth) + ",iw)':'min(" +
                                 std::to_string(kProxyHeight) +
                                 ",ih)':force_original_aspect_ratio=decrease:force_divisible_by=2,"
                                 "format=yuv420p",
                             "-threads",
                             "2",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "veryfast",
                             "-crf",
                             "23",
                             "-c:a",
                             "aac",
                             "-b:a",
                             "128k",
                             "-movflags",
                             "+faststart",
                             out.path.string()}),
                  limit, stopping_);
      out.filename = stem + "-proxy.mp4";
      out.mime = "video/mp4";
      out.measured = probe(out.path, true, stopping_);
      // Reps budget a meeting by this length: a proxy without one is no proxy.
      if (!out.measured.duration_ms) throw Failure("the proxy made from it has no length to read");
    } else if (job->target_role == "rendition" && kind == "image") {
      // A picture in a format the app does not show, drawn again as a PNG it does.
      out.path = work.path / "rendition.png";
      run_checked(ffmpeg_on(input, {}, {"-frames:v", "1", out.path.string()}), kThumbnailLimit,
                  stopping_);
      out.filename = stem + ".png";
      out.mime = "image/png";
      out.measured = probe(out.path, false, stopping_);
      if (!out.measured.width || !out.measured.height) {
        throw Failure("the converted picture could not be read back");
      }
    } else if (job->target_role == "thumbnail") {
      out.path = work.path / "thumbnail.jpg";
      // A second into a video, past a fade from black; the first frame of anything shorter. The
      // second is decoded up to rather than sought in the input: a seek in an MPEG-TS stream
      // whose clock does not start at zero lands past every frame, and ffmpeg then writes nothing.
      std::vector<std::string> after;
      if (kind == "video" && master.duration_ms.value_or(0) > 2000) after = {"-ss", "1"};
      after.insert(after.end(), {"-frames:v", "1", "-vf",
                                 "scale='min(" + std::to_string(kThumbnailWidth) + ",iw)':-2",
                                 "-q:v", "3", out.path.string()});
      run_checked(ffmpeg_on(input, {}, after), kThumbnailLimit, stopping_);
      out.filename = stem + "-thumbnail.jpg";
      out.mime = "image/jpeg";
      out.measured = probe(out.path, false, stopping_);
    } else if (job->target_role == "rendition") {
      const std::string converter = office_converter();
      if (converter.empty()) {
        throw Failure("no presentation converter is installed on the console (libreoffice)");
      }
      // The converter picks the output name from the input's, so both names are ours.
      const fs::path named = work.path / ("master" + safe_extension(source->filename));
      fs::copy_file(input, named);
      const fs::path profile = work.path / "profile";
      write_office_profile(profile);
      std::vector<std::string> argv = network_fence();
      argv.insert(argv.end(),
                  {converter, "--headless", "--norestore", "--nologo", "--nodefault",
                   "--nolockcheck", "-env:UserInstallation=file://" + profile.string(),
                   "--convert-to", "pdf", "--outdir", work.path.string(), named.string()});
      run_checked(argv, kRenditionLimit, stopping_, converter);
      out.path = work.path / "master.pdf";
      // The suite answers success when it cannot load a file; only a missing PDF says so.
      if (!fs::exists(out.path)) {
        unreadable = true;
        throw Failure("the presentation converter could not read this file");
      }
      out.filename = stem + ".pdf";
      out.mime = "application/pdf";
      const auto pdf = read_pdf(out.path, &stopping_);
      if (!pdf.pages) throw Failure("the PDF made from it did not open: " + pdf.problem);
      out.measured.page_count = pdf.pages;
    } else {
      throw Failure("nothing makes a " + job->target_role + " here");
    }

    records::Artifact made;
    made.id = crypto::random_id();
    made.item_id = source->item_id;
    made.version_id = source->version_id;
    made.role = job->target_role;
    made.filename = out.filename;
    made.mime = out.mime;
    made.duration_ms = out.measured.duration_ms;
    made.width = out.measured.width;
    made.height = out.measured.height;
    made.page_count = out.measured.page_count;
    made.state = "ready";
    made.opened = true;  // made here, and read back as it was made
    made.derived_from = source->id;
    made.storage_key =
        store::object_key(s_.catalogue.workspace_id(), made.item_id, made.version_id, made.id);
    const auto [size, digest] = store_output(*s_.media, out.path, made.id, made.storage_key);
    stored_key = made.storage_key;
    made.size_bytes = size;
    made.checksum_sha256 = digest;
    made.created_at = clock_util::now_iso();
    made.committed_at = made.created_at;
    work.clear();

    bool kept = false;
    s_.stores.batch([&] {
      // The master may have been replaced or purged while this ran.
      auto now_source = s_.catalogue.artifact(source->id);
      if (!now_source || now_source->retired_at || now_source->state != "ready") return;
      const auto now_item = s_.catalogue.item(source->item_id);
      const bool was_presentable = now_item && s_.presentable(*now_item, source->version_id);
      auto merged = *now_source;
      studio::merge_measurement(merged.duration_ms, master.duration_ms);
      studio::merge_measurement(merged.width, master.width);
      studio::merge_measurement(merged.height, master.height);
      // A picture's cover is made by decoding the master: from then on the master is a file the
      // server has opened, measured as the server read it.
      if (job->target_role == "thumbnail" && kind == "image") {
        merged.opened = true;
        if (master.width && master.height) {
          merged.width = master.width;
          merged.height = master.height;
        }
      }
      if (merged.duration_ms != now_source->duration_ms || merged.width != now_source->width ||
          merged.height != now_source->height || merged.page_count != now_source->page_count ||
          merged.opened != now_source->opened) {
        s_.catalogue.update_artifact(merged);
      }
      s_.catalogue.insert_artifact(made);
      s_.derivations.finish_derivation_job(job->id, "done", std::nullopt,
                                           made.committed_at.value());
      // A proxy, a rendition or an opened master is the first file a rep can play of it.
      if (now_item) {
        s_.note_first_playable(*now_item, source->version_id, was_presentable,
                               made.committed_at.value());
      }
      kept = true;
    });
    if (!kept) {
      s_.media->remove(made.storage_key);
      s_.derivations.finish_derivation_job(job->id, "done", std::nullopt, clock_util::now_iso());
    }
  } catch (const std::exception& e) {
    work.clear();
    if (stored_key) s_.media->remove(*stored_key);
    const bool failure = dynamic_cast<const Failure*>(&e) != nullptr;
    if (stopping_) {
      // Shutting down: the job runs again at the next start.
      s_.derivations.finish_derivation_job(job->id, "queued", std::nullopt, clock_util::now_iso());
      return true;
    }
    const std::string why = failure ? e.what() : std::string("conversion failed: ") + e.what();
    std::fprintf(stderr, "derivations: %s of %s failed: %s\n", job->target_role.c_str(),
                 source->id.c_str(), why.c_str());
    // The board shows the reason to administrators; where the files lie stays in this log.
    const std::string shown =
        studio::without_paths(why, {s_.settings.data_dir, s_.settings.media_root});
    s_.stores.batch([&] {
      s_.derivations.finish_derivation_job(job->id, "failed", shown, clock_util::now_iso());
      if (failure && unreadable) mark_unreadable(source->id);
    });
  }
  return true;
}

}  // namespace derive
