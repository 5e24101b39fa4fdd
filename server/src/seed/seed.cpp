// catalogue-server seed: a catalogue built from locally made media, accounts for every
// role, and the scripted steps that end-to-end checks use (advance, purge, break).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "auth/passwords.hpp"
#include "cli/commands.hpp"
#include "cli/data_folder.hpp"
#include "domain/manifest.hpp"
#include "domain/rules.hpp"
#include "publish.hpp"
#include "seed/debian_package.hpp"
#include "seed/disk_image.hpp"
#include "seed/media_maker.hpp"
#include "seed/plan.hpp"
#include "settings.hpp"
#include "store/media_store.hpp"
#include "store/stores.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;
using records::Json;

// All times here are in milliseconds, to match clock_util::now_ms(). The LL factors keep the
// arithmetic 64-bit: 60 * kDay is 5,184,000,000, more than a 32-bit integer holds.
constexpr std::int64_t kDay = 24LL * 3600 * 1000;
constexpr std::int64_t kHour = 3600LL * 1000;

// The code branches on the two flags; the name is only printed and recorded. Both flags false
// means demo, and seed_profile never sets both. seed_advance builds a ci profile directly, without
// reading --profile.
struct Profile {
  std::string name;
  bool ci;
  bool large;
};

// Sizes per profile: ci keeps everything small.
struct Sizes {
  // Only the width of a cover is fixed; media_for works out its height from the shape of the
  // picture it was made from.
  int source_w, source_h, proxy_w, proxy_h, thumb_w;
  double seconds_scale;
};

// The large profile gets the same sizes as demo, as it differs only by the one extra item from
// build_large. The last number scales the planned length of a video and is applied in media_for,
// which also sets a lower bound.
Sizes sizes_for(const Profile& p) {
  if (p.ci) return {320, 180, 640, 360, 320, 0.34};
  return {960, 540, 1920, 1080, 480, 1.0};
}

// What a step works with: the settings, the database stores, the media storage and a scratch
// folder. Builder keeps a reference to it, so it must outlive any Builder made from it.
struct Env {
  settings::Settings settings;
  store::Stores stores;
  std::unique_ptr<store::MediaStore> media;
  fs::path work;
};

// Shared by every step that touches a catalogue. The data folder is made private before the
// database is opened. The scratch folder lies at a fixed path inside the data folder and is
// emptied here, so run one step at a time per data folder.
Env open_env(const Args& args) {
  std::optional<std::string> file;
  if (args.has("settings")) file = args.get("settings");
  Env env{settings::load(setting_overrides(args), file), {}, nullptr, {}};
  cli::make_private_folder(env.settings.data_dir, "the data folder");
  env.stores = store::open_sqlite(env.settings.database_path);
  env.media = store::open_local_folder(env.settings.media_root);
  env.work = fs::path(env.settings.data_dir) / ".seed-work";
  // Steps that throw or return early leave their scratch files behind, so they are cleared here
  // before the new run starts. The steps that succeed remove the folder themselves.
  fs::remove_all(env.work);
  if (!files::make_private_folders(env.work.string()))
    throw std::runtime_error("could not create " + env.work.string() + ": " + std::strerror(errno));
  return env;
}

// The cut at 48 characters bounds the length of file names. Two long titles can therefore share a
// slug, and the scratch files rely on the index tag added in media_for to stay apart.
std::string slug(const std::string& title) {
  std::string s = rules::slugify(title);
  return s.substr(0, 48);
}

// Writes a file of ours into media storage under the artifact's key; answers size and digest.
std::pair<std::int64_t, std::string> store_file(store::MediaStore& media, const fs::path& path,
                                                const std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + path.string());
  // The upload is named after the last part of the key. A key without a slash is used whole, since
  // rfind gives npos and npos + 1 wraps to 0.
  auto writer = media.begin_upload(key.substr(key.rfind('/') + 1));
  crypto::Sha256 h;
  std::vector<char> buf(1 << 20);
  // The last read usually hits the end of the file and fails, yet gcount still tells how many
  // bytes arrived. A file of 2.5 MiB comes as 1, 1 and 0.5 MiB; one of exactly 2 MiB ends with a
  // read of 0 bytes and the break.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    h.update(buf.data(), n);
    writer->write(buf.data(), n);
  }
  // The digest and the size both describe the bytes handed to the writer, so the row built from
  // them agrees with the stored object.
  const auto size = static_cast<std::int64_t>(writer->written());
  writer->commit(key);
  return {size, h.hex_digest()};
}

// Rows collected while media is made, written in one transaction afterwards.
struct Pending {
  std::vector<records::Item> items;
  std::vector<records::Version> versions;
  std::vector<records::Artifact> artifacts;
  struct Job {
    // artifact_id is the source the work starts from, not the file it yields, and role names the
    // file to be derived. The error is set only for a failed job.
    std::string artifact_id, role, state;
    std::optional<std::string> error;
  };
  std::vector<Job> jobs;
};

// Makes media and gathers the rows that describe it, but writes none of them to the database. For
// a whole catalogue, call set_admin, then build_items, then read pending(). seed_advance calls
// media_for alone and takes only the jobs from pending(), because the artifacts come back as the
// return value.
class Builder {
 public:
  Builder(Env& env, Profile profile)
      : env_(env), profile_(std::move(profile)), sizes_(sizes_for(profile_)) {
    workspace_ = env_.stores.catalogue->workspace_id();
  }

  // Stores the file at once but only returns its row. The caller must fill in dimensions,
  // duration, page count and derived_from, and then keep the row, or the stored object has nothing
  // pointing to it.
  records::Artifact add_file(const records::Item& item, const records::Version& v,
                             const std::string& role, const fs::path& file,
                             const std::string& filename, const std::string& mime,
                             const std::string& at) {
    records::Artifact a;
    a.id = crypto::random_id();
    a.item_id = item.id;
    a.version_id = v.id;
    a.role = role;
    a.filename = filename;
    a.mime = mime;
    // The key is built from the ids of the item, version and artifact, so the id must be drawn
    // first. A fresh random id also gives each file a key of its own, even when two versions use
    // the same filename.
    a.storage_key = store::object_key(workspace_, item.id, v.id, a.id);
    auto [size, sha] = store_file(*env_.media, file, a.storage_key);
    a.size_bytes = size;
    a.checksum_sha256 = sha;
    a.state = "ready";
    // Made here by the converters the server uses, and measured as they were made.
    a.opened = true;
    a.created_at = at;
    a.committed_at = at;
    return a;
  }

  fs::path work(const std::string& name) { return env_.work / name; }

  // Makes and stores the media of one version. Returns its artifacts.
  std::vector<records::Artifact> media_for(const seed::ItemPlan& plan, const records::Item& item,
                                           const records::Version& v, bool current, int index,
                                           const std::string& at) {
    std::vector<records::Artifact> out;
    const std::string base = slug(plan.title);
    const auto& m = plan.media;
    // Keeps the scratch files of different items and versions apart. build_items passes item
    // number * 4 plus the version position, so item 3 takes 12 to 15 and item 4 starts at 16. This
    // stays unique for up to four versions per item.
    const std::string tag = std::to_string(index);
    switch (m.kind) {
      case seed::MediaKind::kVideo: {
        seed_media::VideoSpec spec = m.video;
        spec.width = sizes_.source_w;
        spec.height = sizes_.source_h;
        // Shortens the clip for ci but never below 3 seconds. With the 0.34 scale, 8 seconds gives
        // 2.72, cut to 2 and raised to 3, while 20 seconds gives 6.
        spec.seconds = std::max(3, static_cast<int>(spec.seconds * sizes_.seconds_scale));
        // Shifts the colour so that versions made from one plan look different. A hue of 200 with
        // index 9 becomes 200 + 333 = 533, which wraps to 173.
        spec.hue = (spec.hue + 37 * index) % 360;
        // This has to come before the container is chosen below, as the extension and the MIME
        // type both follow the codec. A ci item planned as prores ends up as an .mp4; hevc is kept
        // and goes into a .mov.
        if (profile_.ci && spec.codec == "prores") spec.codec = "h264";
        const bool mov = spec.codec != "h264";
        const fs::path src = work(base + "-src" + tag + (mov ? ".mov" : ".mp4"));
        seed_media::make_video(src, spec);
        auto source = add_file(item, v, "source", src, base + (mov ? ".mov" : ".mp4"),
                               mov ? "video/quicktime" : "video/mp4", at);
        source.duration_ms = spec.seconds * 1000LL;
        source.width = spec.width;
        source.height = spec.height;
        // This copies the row, so its fields must be complete by now. The local one is still
        // needed for its id, which the derived files and the jobs refer to.
        out.push_back(source);
        // Older versions keep only their master, but for an item whose newest master is still
        // converting: reps keep the last version that had a proxy.
        if (!current && plan.special != seed::Special::kStillConverting) break;
        // The newest master gets two queued jobs and no derived files. With two changelogs,
        // version 1 goes on to get a proxy and a cover below, and version 2 stops here with its
        // master alone.
        if (current && plan.special == seed::Special::kStillConverting) {
          pending_.jobs.push_back({source.id, "proxy", "queued", std::nullopt});
          pending_.jobs.push_back({source.id, "thumbnail", "queued", std::nullopt});
          break;
        }
        const fs::path thumb = work(base + "-thumb" + tag + ".jpg");
        seed_media::make_thumbnail(src, thumb, sizes_.thumb_w, true);
        auto cover =
            add_file(item, v, "thumbnail", thumb, base + "-thumbnail.jpg", "image/jpeg", at);
        cover.width = sizes_.thumb_w;
        // Keeps the proportions of the source, multiplying before dividing: 480 * 540 / 960 = 270.
        // Dividing first would give 0 in integer arithmetic.
        cover.height = sizes_.thumb_w * spec.height / spec.width;
        cover.derived_from = source.id;
        // Here the cover succeeded and the proxy did not: the version holds a master and a cover,
        // with one failed and one finished job. No proxy is made, so the error text is a fixed
        // sample and not the result of a real run.
        if (plan.special == seed::Special::kFailedDerivation) {
          pending_.jobs.push_back(
              {source.id, "proxy", "failed",
               std::string(
                   "ffmpeg exited with status 1: Invalid data found when processing input")});
          pending_.jobs.push_back({source.id, "thumbnail", "done", std::nullopt});
          out.push_back(cover);
          break;
        }
        const fs::path proxy = work(base + "-proxy" + tag + ".mp4");
        seed_media::make_proxy(src, proxy, sizes_.proxy_w, sizes_.proxy_h);
        auto p = add_file(item, v, "proxy", proxy, base + "-proxy.mp4", "video/mp4", at);
        p.duration_ms = spec.seconds * 1000LL;
        p.width = sizes_.proxy_w;
        p.height = sizes_.proxy_h;
        p.derived_from = source.id;
        out.push_back(p);
        out.push_back(cover);
        // Work already done is recorded as finished jobs, so each derived file has a job next to
        // it as well as a link back to its source.
        pending_.jobs.push_back({source.id, "proxy", "done", std::nullopt});
        pending_.jobs.push_back({source.id, "thumbnail", "done", std::nullopt});
        break;
      }
      case seed::MediaKind::kImage: {
        // The ci profile halves both sides, so the default 1280 by 720 becomes 640 by 360 and the
        // proportions hold for even sizes.
        const int w = profile_.ci ? m.width / 2 : m.width,
                  h = profile_.ci ? m.height / 2 : m.height;
        const fs::path img = work(base + "-img" + tag + "." + m.image_ext);
        seed_media::make_image(img, w, h, m.style + index);
        // Any extension other than png is labelled as JPEG, so a new image type in the plan needs
        // a MIME type here too.
        auto source = add_file(item, v, "source", img, base + "." + m.image_ext,
                               m.image_ext == "png" ? "image/png" : "image/jpeg", at);
        source.width = w;
        source.height = h;
        out.push_back(source);
        // An older version of an image keeps only its source: no cover and no job. The special
        // cases tested for videos above are not looked at here.
        if (!current) break;
        const fs::path thumb = work(base + "-thumb" + tag + ".jpg");
        seed_media::make_thumbnail(img, thumb, sizes_.thumb_w, false);
        auto cover =
            add_file(item, v, "thumbnail", thumb, base + "-thumbnail.jpg", "image/jpeg", at);
        cover.width = sizes_.thumb_w;
        cover.height = sizes_.thumb_w * h / w;
        cover.derived_from = source.id;
        out.push_back(cover);
        pending_.jobs.push_back({source.id, "thumbnail", "done", std::nullopt});
        break;
      }
      // Both kinds start from the same generated PDF, and differ in whether it is the source
      // itself or a rendition of a .pptx. Neither gets a cover, and older versions get the same
      // files as the current one, as this branch doesn't look at current.
      case seed::MediaKind::kDeck:
      case seed::MediaKind::kSlides: {
        const fs::path pdf = work(base + "-deck" + tag + ".pdf");
        seed_media::make_deck(pdf, plan.title, m.pages, m.links, m.style + index);
        if (m.kind == seed::MediaKind::kDeck) {
          auto source = add_file(item, v, "source", pdf, base + ".pdf", "application/pdf", at);
          source.page_count = m.pages;
          out.push_back(source);
          break;
        }
        // The original slides are kept as the master; laptops present the PDF rendition.
        const fs::path pptx = work(base + "-slides" + tag + ".pptx");
        {
          // The inner scope closes the stream, which flushes it. Without that, add_file could read
          // a file that is still empty and store its size and digest.
          std::ofstream f(pptx, std::ios::binary);
          // The four leading bytes are the ZIP signature that a .pptx file begins with. The rest
          // is plain text, so the file can't be opened as slides; the PDF is made from the plan
          // and not converted from it.
          f << "PK\x03\x04"
            << "placeholder slides for " << plan.title << "\n";
        }
        auto source = add_file(
            item, v, "source", pptx, base + ".pptx",
            "application/vnd.openxmlformats-officedocument.presentationml.presentation", at);
        out.push_back(source);
        auto rendition = add_file(item, v, "rendition", pdf, base + ".pdf", "application/pdf", at);
        rendition.page_count = m.pages;
        rendition.derived_from = source.id;
        out.push_back(rendition);
        pending_.jobs.push_back({source.id, "rendition", "done", std::nullopt});
        break;
      }
    }
    return out;
  }

  // Turns the plan into rows dated back from now, and makes the media along the way. set_admin
  // must have run first, because every item and version made in this loop records that id as its
  // creator.
  void build_items(std::int64_t now) {
    const auto plan = seed::catalogue_plan();
    int index = 0;
    for (const auto& p : plan) {
      if (profile_.ci && !p.in_ci) continue;
      // Counted after the ci filter, so the dates below have no gaps where items were left out. An
      // item's number, and with it its dates and colours, can thus differ between profiles.
      ++index;
      std::fprintf(stderr, "seed: %s\n", p.title.c_str());
      // Item 1 was last published 6 days ago, item 2 10 days ago, item 3 14 days ago. Each was
      // created 30 days before its last publication.
      const std::int64_t published_ms = now - (index * 4 + 2) * kDay;
      const std::int64_t created_ms = published_ms - 30 * kDay;
      records::Item item;
      item.id = crypto::random_id();
      item.title = p.title;
      item.kind = p.kind;
      item.summary = p.summary;
      item.client_name = p.client;
      item.status = p.status;
      item.tags = seed::tags_json(p.tags);
      item.created_by = admin_id_;
      item.created_at = clock_util::iso(created_ms);
      item.updated_at = clock_util::iso(published_ms);
      // Any status but draft counts as having been published at some time, so such items and all
      // their versions get a publication date. The item's date is that of its first version.
      const bool live_once = p.status != "draft";
      if (live_once)
        item.published_at = clock_util::iso(
            published_ms - (static_cast<std::int64_t>(p.changelogs.size()) - 1) * 10 * kDay);
      for (std::size_t vi = 0; vi < p.changelogs.size(); ++vi) {
        const bool current = vi + 1 == p.changelogs.size();
        // Versions are published 10 days apart, ending at the item's own date: with three
        // changelogs they fall 20, 10 and 0 days before it. Each was created a day before it was
        // published.
        const std::int64_t at_ms =
            published_ms - static_cast<std::int64_t>(p.changelogs.size() - 1 - vi) * 10 * kDay;
        records::Version v;
        v.id = crypto::random_id();
        v.item_id = item.id;
        v.version_no = static_cast<std::int64_t>(vi) + 1;
        v.changelog = p.changelogs[vi];
        v.created_by = admin_id_;
        v.created_at = clock_util::iso(at_ms - kDay);
        v.made_current = true;  // each was the current one in its turn
        if (live_once) v.published_at = clock_util::iso(at_ms);
        const std::string at = clock_util::iso(at_ms - kDay);
        // Only the row is made: nothing is written under its storage key, and the artifact stays
        // pending with no commit time. The declared size is 700 MiB.
        if (p.special == seed::Special::kPendingUpload) {
          records::Artifact a;
          a.id = crypto::random_id();
          a.item_id = item.id;
          a.version_id = v.id;
          a.role = "source";
          a.filename = "kiosk-demo-final.mov";
          a.mime = "video/quicktime";
          a.size_bytes = 734003200;
          // There are no bytes to hash, so the digest of the artifact's id serves as a well-formed
          // value.
          a.checksum_sha256 = crypto::sha256_hex(a.id);
          a.state = "pending";
          a.storage_key = store::object_key(workspace_, item.id, v.id, a.id);
          a.created_at = clock_util::iso(now - 3 * kHour);
          pending_.artifacts.push_back(a);
        } else if (p.special != seed::Special::kNoUpload) {
          for (auto& a : media_for(p, item, v, current, index * 4 + static_cast<int>(vi), at)) {
            pending_.artifacts.push_back(std::move(a));
          }
        }
        // This comes on top of the usual media, so the current version still has files to show
        // besides the failed one. Again only a row is made and no object is stored.
        if (current && p.special == seed::Special::kFailedUpload) {
          records::Artifact a;
          a.id = crypto::random_id();
          a.item_id = item.id;
          a.version_id = v.id;
          a.role = "source";
          a.filename = "menu-mockups-retina.png";
          a.mime = "image/png";
          a.size_bytes = 5242880;
          a.checksum_sha256 = crypto::sha256_hex(a.id + "declared");
          a.state = "failed";
          a.error = "SHA-256 mismatch on upload";
          a.storage_key = store::object_key(workspace_, item.id, v.id, a.id);
          a.created_at = clock_util::iso(now - 26 * kHour);
          pending_.artifacts.push_back(a);
        }
        // Set on the last pass only. The item is added to pending after the loop because push_back
        // copies it, and a copy taken earlier would lack its current version.
        if (current) item.current_version_id = v.id;
        pending_.versions.push_back(v);
      }
      titles_[p.title] = item.id;
      pending_.items.push_back(item);
    }
    if (profile_.large) build_large(now);
  }

  // One video of about a gigabyte, to watch progress and resume.
  void build_large(std::int64_t now) {
    std::fprintf(stderr, "seed: large walkthrough (about 1 GB)\n");
    records::Item item;
    item.id = crypto::random_id();
    item.title = "Large site walkthrough (1 GB)";
    item.kind = "video";
    item.summary = "A long walkthrough kept large on purpose.";
    item.client_name = "Marlow Developments";
    item.status = "published";
    item.tags = seed::tags_json({.sectors = {"real-estate"},
                                 .lines = {"motion-design"},
                                 .regions = {"uae"},
                                 .years = {2025},
                                 .crowd = 3,
                                 .closer = 3,
                                 .wow = 3,
                                 .depth = 3});
    item.created_at = clock_util::iso(now - 2 * kDay);
    item.updated_at = clock_util::iso(now - kDay);
    item.published_at = item.updated_at;
    records::Version v;
    v.id = crypto::random_id();
    v.item_id = item.id;
    v.version_no = 1;
    v.changelog = "Full walkthrough.";
    v.created_at = item.created_at;
    v.published_at = item.updated_at;
    v.made_current = true;
    item.current_version_id = v.id;
    const fs::path src = work("large-src.mp4");
    // A small master of 4 seconds goes with the big proxy. The two are generated separately, so
    // the proxy has no derived_from, and no jobs are recorded for this item.
    seed_media::make_video(src, {"testsrc2", "h264", 4, 320, 180, 10, 440});
    const fs::path big = work("large-proxy.mp4");
    // 140 Mbit/s for 60 seconds makes 8,400 Mbit, or about 1,050 MB. The test picture compresses
    // far below that rate, and nal-hrd=cbr makes x264 pad the stream to hold it. The run may take
    // up to 30 minutes.
    seed_media::run({"ffmpeg",       "-hide_banner",
                     "-loglevel",    "error",
                     "-nostdin",     "-y",
                     "-f",           "lavfi",
                     "-i",           "testsrc2=size=1920x1080:rate=25:duration=60",
                     "-c:v",         "libx264",
                     "-preset",      "ultrafast",
                     "-b:v",         "140M",
                     "-minrate",     "140M",
                     "-maxrate",     "140M",
                     "-bufsize",     "280M",
                     "-x264-params", "nal-hrd=cbr",
                     "-pix_fmt",     "yuv420p",
                     "-threads",     "2",
                     big.string()},
                    std::chrono::seconds(1800));
    const std::string at = item.updated_at;
    auto source = add_file(item, v, "source", src, "large-walkthrough.mp4", "video/mp4", at);
    source.duration_ms = 4000;
    auto proxy = add_file(item, v, "proxy", big, "large-walkthrough-proxy.mp4", "video/mp4", at);
    // Durations and dimensions of this item are written by hand, not measured, so they must be
    // kept in step with the clip made above and the ffmpeg arguments.
    proxy.duration_ms = 60000;
    proxy.width = 1920;
    proxy.height = 1080;
    pending_.items.push_back(item);
    pending_.versions.push_back(v);
    pending_.artifacts.push_back(source);
    pending_.artifacts.push_back(proxy);
  }

  // Needed before build_items. media_for doesn't read this id, which is why seed_advance can do
  // without the call.
  void set_admin(const std::string& id) { admin_id_ = id; }
  Pending& pending() { return pending_; }
  const std::map<std::string, std::string>& titles() const { return titles_; }

 private:
  Env& env_;
  Profile profile_;
  // Must stay below profile_: members are initialised in the order they are declared, and the
  // constructor works out the sizes from profile_ after the argument has been moved into it.
  Sizes sizes_;
  std::string workspace_;
  std::string admin_id_;
  Pending pending_;
  std::map<std::string, std::string> titles_;
};

// One account to create. An empty last_login_ago_ms means that the person has never signed in, and
// the user's last login is then left unset.
struct AccountPlan {
  const char* role;
  const char* name;
  const char* email;
  bool must_change;
  bool active;
  std::optional<std::int64_t> last_login_ago_ms;
};

// The order matters: seed_profile takes users[1] as the creator of the catalogue and users[3] as
// the one who watched it. Add new accounts at the end, or change those indexes too.
const AccountPlan kAccounts[] = {
    {"super_admin", "Amira Haddad", "amira.haddad@example.com", false, true, 3 * kHour},
    {"admin", "Tomas Lindqvist", "tomas.lindqvist@example.com", false, true, 26 * kHour},
    {"operator", "Priya Raman", "priya.raman@example.com", false, true, 5 * kDay},
    {"rep", "Jonah Mercer", "jonah.mercer@example.com", false, true, 3 * kHour},
    {"rep", "Lena Okafor", "lena.okafor@example.com", true, true, std::nullopt},
    {"rep", "Marco Bellini", "marco.bellini@example.com", false, false, 60 * kDay},
};

// Tries again until the policy accepts the result for this e-mail and name. An empty answer from
// password_refusal means accepted; otherwise it holds the reason.
std::string generated_password(const std::string& email, const std::string& name) {
  while (true) {
    // Random letters and digits with fixed classes added, so the policy always holds.
    std::string p = "Kz-" + crypto::random_base64url(12) + "-9a";
    if (!rules::password_refusal(p, {email, name})) return p;
  }
}

// The mode given to open applies only when the file is created, so fchmod also narrows a file that
// was already there. A short write counts as a failure, and the descriptor is closed before that
// is reported.
void write_private(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("could not write " + path.string());
  ::fchmod(fd, 0600);
  const bool ok =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("could not write " + path.string());
}

// Checks that the folder is empty, prepares accounts and media, writes all the rows in one batch,
// publishes the builds and then leaves two JSON files for whoever uses the catalogue. It returns 2
// for a wrong --profile and 1 for a folder already in use.
int seed_profile(const Args& args) {
  Profile profile{args.get("profile"), false, false};
  if (profile.name == "ci") {
    profile.ci = true;
  } else if (profile.name == "large") {
    profile.large = true;
  } else if (profile.name != "demo") {
    std::fputs("catalogue-server: seed needs --profile ci, demo or large\n", stderr);
    return 2;
  }
  Env env = open_env(args);
  if (!env.stores.accounts->users().empty() || !env.stores.catalogue->items().empty()) {
    std::fprintf(stderr, "catalogue-server: %s already holds a catalogue; seed an empty folder\n",
                 env.settings.data_dir.c_str());
    return 1;
  }
  std::map<std::string, std::string> given;
  if (args.has("passwords")) {
    std::ifstream in(args.get("passwords"));
    // Parsing is told not to throw, so a missing or malformed file gives a discarded value. That
    // isn't an object either, and all these cases end in the one message below.
    const Json doc = Json::parse(in, nullptr, false);
    if (!doc.is_object())
      throw std::runtime_error("the passwords file must be a JSON object of e-mail to password");
    for (const auto& [email, pw] : doc.items()) {
      // Addresses are normalised so that the lookup by u.email finds them, which needs those in
      // kAccounts to be written in normalised form. Values that aren't strings are skipped, and an
      // account without an entry gets a generated password.
      if (pw.is_string()) given[rules::normalise_email(email)] = pw.get<std::string>();
    }
  }

  const std::int64_t now = clock_util::now_ms();
  std::vector<records::User> users;
  Json accounts = Json::array();
  for (const auto& a : kAccounts) {
    records::User u;
    u.id = crypto::random_id();
    u.email = a.email;
    u.name = a.name;
    u.role = a.role;
    u.active = a.active;
    u.must_change_password = a.must_change;
    u.created_at = clock_util::iso(now - 200 * kDay);
    if (a.last_login_ago_ms) u.last_login_at = clock_util::iso(now - *a.last_login_ago_ms);
    std::string password =
        given.count(u.email) ? given[u.email] : generated_password(u.email, u.name);
    if (auto refusal = rules::password_refusal(password, {u.email, u.name})) {
      throw std::runtime_error("the password given for " + u.email + " is refused: " + *refusal);
    }
    // Only the hash goes into the user's row. The readable password is kept in the accounts JSON,
    // which is later written with owner-only access.
    u.password_hash = passwords::hash(password);
    users.push_back(u);
    accounts.push_back({{"role", u.role},
                        {"name", u.name},
                        {"email", u.email},
                        {"password", password},
                        {"mustChangePassword", u.must_change_password},
                        {"active", u.active}});
  }

  Builder builder(env, profile);
  builder.set_admin(users[1].id);
  // The slow encoding happens here, before the batch opens, so the transaction only has to insert
  // finished rows. If it fails, the database still holds no users or items and the step can be run
  // again.
  builder.build_items(now);
  auto& pending = builder.pending();

  env.stores.batch([&] {
    for (const auto& u : users) env.stores.accounts->insert_user(u);
    for (const auto& [facet, value] :
         std::vector<std::pair<std::string, std::string>>{{"sectors", "hospitality-tech"},
                                                          {"sectors", "space-industry"},
                                                          {"serviceLines", "ar-experiences"},
                                                          {"regions", "north-africa"}}) {
      env.stores.catalogue->add_facet_value(facet, value, clock_util::iso(now - 40 * kDay));
    }
    // Parents go before the rows that refer to them: items, versions, artifacts, then jobs. An
    // item already names its current version here, though that version is inserted just after it.
    for (const auto& i : pending.items) env.stores.catalogue->insert_item(i);
    for (const auto& v : pending.versions) env.stores.catalogue->insert_version(v);
    for (const auto& a : pending.artifacts) env.stores.catalogue->insert_artifact(a);
    for (const auto& j : pending.jobs) {
      env.stores.derivations->queue_derivation(j.artifact_id, j.role, j.state, j.error,
                                               clock_util::iso(now - kHour));
    }
    // A removal for an item no laptop ever had.
    env.stores.catalogue->insert_removal(
        {crypto::random_id(), "Retired showreel 2018", clock_util::iso(now - 200 * kDay)});
    // Viewings: what reps actually watch, with ratings.
    std::vector<std::string> watched;
    // Takes the first eight published items in plan order. The two exceptions are matched by exact
    // title, so renaming either in the plan means renaming it here.
    for (const auto& i : pending.items) {
      if (i.status == "published" && watched.size() < 8 && i.title != "Retail kiosk demo" &&
          i.title != "Exhibition stand lighting study") {
        watched.push_back(i.id);
      }
    }
    const int total = profile.ci ? 24 : 60;
    for (int n = 0; n < total && !watched.empty(); ++n) {
      // A fixed formula in place of random choice, so repeated runs spread the viewings alike.
      // With eight items, n from 0 to 4 picks 0, 4, 2, 2 and 4, which gives some items more
      // viewings than others.
      const std::size_t which =
          static_cast<std::size_t>((n * n + 3 * n) % static_cast<int>(watched.size()));
      const std::int64_t start = now - (n + 1) * 7 * kHour;
      // Gives 20,000 to 179,999 ms, or 20 seconds to just under 3 minutes. For n = 21, 166,299 %
      // 160,000 is 6,299, making 26,299 ms.
      const std::int64_t dwell = 20000 + (n * 7919) % 160000;
      records::Viewing v;
      v.item_id = watched[which];
      v.started_at = clock_util::iso(start);
      v.ended_at = clock_util::iso(start + dwell);
      v.dwell_ms = dwell;
      // The second test overrides the first, so n = 0, 21 and 42 are rated -1 although 3 divides
      // them. Viewings that match neither keep no rating.
      if (n % 3 == 0) v.rep_rating = 1;
      if (n % 7 == 0) v.rep_rating = -1;
      env.stores.telemetry->record_viewings(std::nullopt, users[3 + (n % 2) * 0].id, {v},
                                            clock_util::iso(start + dwell));
    }
    std::string last_publish;
    // Finds the newest publication date by comparing text, which relies on iso() giving strings
    // that sort in time order. Drafts have no date and are passed over; if nothing was published,
    // no publication is noted.
    for (const auto& v : pending.versions) {
      if (v.published_at && *v.published_at > last_publish) last_publish = *v.published_at;
    }
    if (!last_publish.empty()) env.stores.catalogue->note_publish(last_publish);
  });

  // The published build the update notice offers.
  const fs::path image = env.work / "presenter-0.1.16.dmg";
  {
    std::string blocks;
    for (int i = 0; i < 2048; ++i) blocks += "demo disk image block " + std::to_string(i) + "\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // publish_build is given its path. The Linux package below is written the same way.
    std::ofstream(image, std::ios::binary) << seed::disk_image_bytes(std::move(blocks));
  }
  publish::publish_build(env.settings.downloads_dir, image.string(), "0.1.16",
                         std::string("Faster covers and a clearer launch gate."),
                         publish::platform_named("macos"));
  // And for Linux, a package an installer accepts. It is a stand-in that installs
  // only a note, under a name of its own, so that taking the demo's update never
  // replaces the application that took it.
  const fs::path package = env.work / "presenter-0.1.16.deb";
  {
    seed::DebianPackage demo;
    // The README path and the removal command below repeat this name, so change them together.
    demo.name = "kelvor-presenter-demo-update";
    demo.version = "0.1.16";
    demo.maintainer = "Kelvor Zuzozeviz demo catalogue <demo@example.com>";
    demo.summary = "stand-in for a newer Kelvor Zuzozeviz build";
    demo.description =
        "The demo catalogue publishes this package as its newer Linux build, so that the "
        "update notice has a real package to offer. It installs only a note.";
    demo.files["/usr/share/doc/kelvor-presenter-demo-update/README"] =
        "This package stands in for a newer build of Kelvor Zuzozeviz in the demo catalogue.\n"
        "It installs only this note; remove it with: sudo apt remove "
        "kelvor-presenter-demo-update\n";
    std::ofstream(package, std::ios::binary) << seed::debian_package_bytes(demo);
  }
  publish::publish_build(env.settings.downloads_dir, package.string(), "0.1.16",
                         std::string("Faster covers and a clearer launch gate."),
                         publish::platform_named("linux"));

  const fs::path accounts_file = fs::path(env.settings.data_dir) / "seed-accounts.json";
  // This file holds readable passwords, hence write_private. seed-catalogue.json below has none
  // and is written as an ordinary file; it lists the item ids, which are random and differ on
  // every run.
  write_private(accounts_file, Json{{"accounts", accounts}}.dump(2) + "\n");
  Json items = Json::array();
  for (const auto& i : pending.items) {
    items.push_back({{"id", i.id}, {"title", i.title}, {"kind", i.kind}, {"status", i.status}});
  }
  std::ofstream(fs::path(env.settings.data_dir) / "seed-catalogue.json")
      << Json{{"profile", profile.name},
              {"workspaceId", env.stores.catalogue->workspace_id()},
              {"items", items}}
             .dump(2)
      << "\n";
  fs::remove_all(env.work);
  const auto state = env.stores.catalogue->manifest_state();
  std::printf("seeded %s: %zu items, revision %lld; accounts and passwords in %s\n",
              profile.name.c_str(), pending.items.size(), static_cast<long long>(state.revision),
              accounts_file.c_str());
  return 0;
}

// Tries the reference as an id first, then as an exact, case-sensitive title. If several items
// share the title, the first one the store lists is taken.
std::optional<records::Item> find_item(store::CatalogueStore& c, const std::string& ref) {
  if (auto i = c.item(ref)) return i;
  for (auto& i : c.items()) {
    if (i.title == ref) return i;
  }
  return std::nullopt;
}

// Adds a new current version to a published video, with a master, proxy and cover of its own. The
// media is made and stored first, and the catalogue changes afterwards in one batch.
int seed_advance(const Args& args) {
  Env env = open_env(args);
  auto& c = *env.stores.catalogue;
  std::optional<records::Item> target;
  // words[0] is the step name itself, so the item is words[1]. A reference that matches nothing
  // isn't an error here: the default title is tried next.
  if (!args.words.empty() && args.words.size() > 1) target = find_item(c, args.words[1]);
  if (!target) target = find_item(c, seed::kAdvanceTitle);
  if (!target || target->status != "published" || target->kind != "video") {
    std::fputs("catalogue-server: no published video to advance\n", stderr);
    return 1;
  }
  const auto versions = c.versions_of(target->id);
  const std::int64_t now = clock_util::now_ms();
  const std::string at = clock_util::iso(now);
  records::Version v;
  v.id = crypto::random_id();
  v.item_id = target->id;
  // Relies on versions_of listing the newest version last. After version 3 comes 4, and an item
  // without versions starts at 1.
  v.version_no = versions.empty() ? 1 : versions.back().version_no + 1;
  v.changelog = "New cut with the roof lighting sequence extended.";
  v.created_at = at;
  v.published_at = at;
  v.made_current = true;

  seed::ItemPlan plan;
  plan.title = target->title;
  plan.media.kind = seed::MediaKind::kVideo;
  plan.media.video = {"smptehdbars", "hevc", 8, 960, 540, 180, 587};
  // Always the ci sizes, whatever profile seeded the catalogue. media_for replaces the planned 960
  // by 540 with 320 by 180 and cuts the 8 seconds to 3.
  Builder builder(env, Profile{"ci", true, false});
  const auto artifacts =
      builder.media_for(plan, *target, v, true, static_cast<int>(v.version_no) * 11, at);
  auto& pending = builder.pending();
  // The new rows and the switch of the current version belong in one batch, so that the item is
  // never left pointing to a version whose artifacts are missing. published_at stays as it was,
  // while updated_at moves to now.
  env.stores.batch([&] {
    c.insert_version(v);
    for (const auto& a : artifacts) c.insert_artifact(a);
    for (const auto& j : pending.jobs)
      env.stores.derivations->queue_derivation(j.artifact_id, j.role, j.state, j.error, at);
    auto item = *target;
    item.current_version_id = v.id;
    item.updated_at = at;
    c.update_item(item);
    c.note_publish(at);
  });
  fs::remove_all(env.work);
  std::printf("advanced %s (%s) to version %lld (%s); revision %lld\n", target->title.c_str(),
              target->id.c_str(), static_cast<long long>(v.version_no), v.id.c_str(),
              static_cast<long long>(c.manifest_state().revision));
  return 0;
}

int seed_purge(const Args& args) {
  if (args.words.size() < 2) {
    std::fputs("catalogue-server: seed purge needs an item id or title\n", stderr);
    return 2;
  }
  Env env = open_env(args);
  auto item = find_item(*env.stores.catalogue, args.words[1]);
  if (!item) {
    std::fprintf(stderr, "catalogue-server: no item %s\n", args.words[1].c_str());
    return 1;
  }
  const std::string now = clock_util::now_iso();
  auto outcome = env.stores.catalogue->purge_item(item->id, now);
  int left = 0;
  for (const auto& key : outcome->storage_keys) {
    // The rows are already gone at this point, so a file that can't be removed doesn't undo the
    // purge. Its key is noted as a stray object instead, leaving a record of it. With five files
    // and one failure, the summary reads 4 files (1 left).
    if (!env.media->remove(key)) {
      ++left;
      env.stores.catalogue->note_stray_object(key, now);
    }
  }
  fs::remove_all(env.work);
  std::printf("purged %s (%s): %lld versions, %zu files (%d left), %lld viewings; revision %lld\n",
              item->title.c_str(), item->id.c_str(), static_cast<long long>(outcome->versions),
              outcome->storage_keys.size() - static_cast<std::size_t>(left), left,
              static_cast<long long>(outcome->viewings),
              static_cast<long long>(env.stores.catalogue->manifest_state().revision));
  return 0;
}

// Damages the stored file an item is presented with and leaves the database alone, so the recorded
// size still fits and the recorded digest no longer does.
int seed_break(const Args& args) {
  if (args.words.size() < 2) {
    std::fputs("catalogue-server: seed break needs an item id or title\n", stderr);
    return 2;
  }
  Env env = open_env(args);
  auto item = find_item(*env.stores.catalogue, args.words[1]);
  if (!item || !item->current_version_id) {
    std::fprintf(stderr, "catalogue-server: no item %s with a current version\n",
                 args.words[1].c_str());
    return 1;
  }
  auto live = env.stores.catalogue->artifacts_of_version(*item->current_version_id);
  // Only files that are ready and not retired can be the one presented. target points into this
  // vector, so it must not be changed after the choice is made.
  std::erase_if(live,
                [](const records::Artifact& a) { return a.state != "ready" || a.retired_at; });
  manifest::sort_artifacts(live);
  const auto* target = manifest::presentation_artifact(item->kind, live);
  auto path = target ? env.media->local_path(target->storage_key) : std::nullopt;
  if (!path || !fs::exists(*path)) {
    std::fprintf(stderr, "catalogue-server: %s has no stored file to break\n", item->title.c_str());
    return 1;
  }
  // Same size, one byte different: only the digest check can notice.
  std::fstream f(*path, std::ios::in | std::ios::out | std::ios::binary);
  const auto middle = static_cast<std::streamoff>(fs::file_size(*path) / 2);
  f.seekg(middle);
  char byte = 0;
  f.get(byte);
  // Reading the byte moved the position on by one, so it has to be set back to overwrite the same
  // byte. A file stream also needs a seek when it turns from reading to writing.
  f.seekp(middle);
  // XOR with a non-zero value changes any byte, whatever it was. Running the step again on the
  // same file flips the same byte back and restores it.
  f.put(static_cast<char>(byte ^ 0x5a));
  f.close();
  fs::remove_all(env.work);
  std::printf("broke %s of %s (%s)\n", target->id.c_str(), item->title.c_str(), item->id.c_str());
  return 0;
}

// Benchmark aid: copies the listed items until the catalogue holds `--items` of them (the
// copies share their source's stored objects), and with `--large-file-mb` adds one item whose
// presentation file is that large.
int seed_enlarge(const Args& args) {
  const long target = std::stol(args.get("items", "10000"));
  const long large_mb = std::stol(args.get("large-file-mb", "0"));
  Env env = open_env(args);
  auto& c = *env.stores.catalogue;
  // Counts what the manifest lists, not the rows in the store, so items left out of the manifest
  // don't count towards the target.
  const Json listed = Json::parse(c.manifest_document().second)["items"];
  if (listed.empty()) {
    std::fputs("catalogue-server: seed a catalogue before enlarging it\n", stderr);
    return 1;
  }
  struct Source {
    records::Item item;
    records::Version version;
    std::vector<records::Artifact> artifacts;
  };
  std::vector<Source> sources;
  for (const auto& l : listed) {
    // The version reps are handed, which is not always the item's current one (a newer
    // version may still be converting): the copies are listed only if they hold that one.
    Source src{*c.item(l["itemId"]), {}, {}};
    const std::string served = l["currentVersionId"];
    for (const auto& v : c.versions_of(src.item.id)) {
      if (v.id == served) src.version = v;
    }
    src.artifacts = c.artifacts_of_version(src.version.id);
    sources.push_back(std::move(src));
  }
  // With 12 items listed and a target of 30 this gives 18 copies. A catalogue already at or above
  // the target gets none.
  const long copies = std::max(0L, target - static_cast<long>(listed.size()));
  env.stores.batch([&] {
    for (long n = 0; n < copies; ++n) {
      // Goes round the sources in turn, so 18 copies of 12 items give the first six two copies
      // each and the others one.
      const Source& src = sources[static_cast<std::size_t>(n) % sources.size()];
      records::Item item = src.item;
      item.id = crypto::random_id();
      item.title = src.item.title + " (copy " + std::to_string(n + 1) + ")";
      records::Version v = src.version;
      v.id = crypto::random_id();
      v.item_id = item.id;
      item.current_version_id = v.id;
      c.insert_item(item);
      c.insert_version(v);
      for (auto a : src.artifacts) {
        // The row gets new ids but keeps its storage_key, size and digest, which is how thousands
        // of copies take up no further media storage.
        a.id = crypto::random_id();
        a.item_id = item.id;
        a.version_id = v.id;
        c.insert_artifact(a);
      }
    }
  });
  // This item comes on top of the target. It has a proxy and nothing else: no master, cover or
  // jobs.
  if (large_mb > 0) {
    const std::string now = clock_util::now_iso();
    records::Item item;
    item.id = crypto::random_id();
    item.title = "Benchmark master (" + std::to_string(large_mb) + " MiB)";
    item.kind = "video";
    item.status = "published";
    item.created_at = item.updated_at = now;
    item.published_at = now;
    records::Version v{crypto::random_id(), item.id, 1, "Benchmark file.", now, std::nullopt, now};
    v.made_current = true;
    item.current_version_id = v.id;
    records::Artifact a;
    a.id = crypto::random_id();
    a.item_id = item.id;
    a.version_id = v.id;
    a.role = "proxy";
    a.filename = "benchmark.mp4";
    a.mime = "video/mp4";
    a.state = "ready";
    a.opened = true;
    a.created_at = now;
    a.committed_at = now;
    a.storage_key = store::object_key(c.workspace_id(), item.id, v.id, a.id);
    // Pseudo-random bytes, so that nothing along the way can shortcut them.
    auto writer = env.media->begin_upload(a.id);
    crypto::Sha256 h;
    // 131,072 words of 8 bytes make exactly 1 MiB, so the loop below runs once per requested MiB.
    std::vector<std::uint64_t> block(1 << 17);
    // This generator must start from a non-zero value, as shifts and XOR would keep zero at zero
    // for ever. The start is fixed, so the same size gives the same file and digest, and x carries
    // over between blocks so that they don't repeat.
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (long mb = 0; mb < large_mb; ++mb) {
      for (auto& word : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        word = x;
      }
      const auto* bytes = reinterpret_cast<const char*>(block.data());
      h.update(bytes, block.size() * sizeof(std::uint64_t));
      writer->write(bytes, block.size() * sizeof(std::uint64_t));
    }
    a.size_bytes = static_cast<std::int64_t>(writer->written());
    a.checksum_sha256 = h.hex_digest();
    // The file is committed to storage before its rows are inserted, so the catalogue doesn't list
    // an artifact whose bytes aren't in place yet.
    writer->commit(a.storage_key);
    env.stores.batch([&] {
      c.insert_item(item);
      c.insert_version(v);
      c.insert_artifact(a);
    });
    std::printf("large artifact: %s %s\n", a.id.c_str(),
                env.media->local_path(a.storage_key)->c_str());
  }
  fs::remove_all(env.work);
  const Json now_listed = Json::parse(c.manifest_document().second)["items"];
  std::printf("enlarged to %zu listed items; revision %lld\n", now_listed.size(),
              static_cast<long long>(c.manifest_state().revision));
  return 0;
}

// Benchmark aid: a large deck written to a file of its own, outside any catalogue.
int seed_deck(const Args& args) {
  const std::string out = args.get("out");
  if (out.empty()) {
    std::fputs("catalogue-server: seed deck needs --out FILE\n", stderr);
    return 2;
  }
  const int pages = std::stoi(args.get("pages", "300"));
  const long mb = std::stol(args.get("mb", "100"));
  if (pages < 1 || mb < 0) {
    std::fputs("catalogue-server: seed deck needs at least one page and a size\n", stderr);
    return 2;
  }
  // The size is widened before the shift, so large values don't overflow where long has 32 bits.
  // The default of 100 gives 104,857,600 bytes. The size printed is the one the maker returns, not
  // the one asked for.
  const auto size = seed_media::make_heavy_deck(out, pages, static_cast<std::uintmax_t>(mb) << 20);
  std::printf("deck %s: %d pages, %ju bytes\n", out.c_str(), pages, size);
  return 0;
}

}  // namespace

// Without a step word the whole catalogue is seeded according to --profile. The step word stays in
// args.words, so the steps find their own argument at index 1. The result is the exit code, and
// exceptions from a step pass through to the caller.
int seed(const Args& args) {
  const std::string step = args.words.empty() ? "" : args.words.front();
  if (step.empty()) return seed_profile(args);
  if (step == "advance") return seed_advance(args);
  if (step == "purge") return seed_purge(args);
  if (step == "break") return seed_break(args);
  if (step == "enlarge") return seed_enlarge(args);
  if (step == "deck") return seed_deck(args);
  std::fprintf(stderr, "catalogue-server: unknown seed step %s\n", step.c_str());
  return 2;
}

}  // namespace cli
