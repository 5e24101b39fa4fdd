#include "lib/commands.hpp"

#include <glib.h>

#include "download/blob_store.hpp"
#include "download/digest.hpp"
#include "download/download.hpp"
#include "download/http_fetch.hpp"
#include "host/automation.hpp"
#include "lib/credentials.hpp"
#include "lib/local_state.hpp"
#include "lib/state_document.hpp"
#include "stage/stage.hpp"
#include "stage/window_report.hpp"
#include "update/update.hpp"

namespace commands {
namespace {

Json null_answer() { return Json(nullptr); }

const Json& no_arguments() {
  static const Json empty = Json::object();
  return empty;
}

shell::ShellState& state_of(const Services& s) {
  if (!s.state) throw Failure("the shell's local state is not ready");
  return *s.state;
}

host::App& app_of(const Services& s) {
  if (!s.app) throw Failure("the shell's windows are not ready");
  return *s.app;
}

stage::StageWindow& stage_of(const Services& s) {
  if (!s.stage) throw Failure("the shell's windows are not ready");
  return *s.stage;
}

// --- Credentials and the state document ----------------------------------

Json secret_get(const Args& a, const Services&) {
  auto key = a.string("key");
  auto value = credentials::secret_get(key);
  return value ? Json(*value) : null_answer();
}

Json secret_set(const Args& a, const Services&) {
  auto key = a.string("key");
  auto value = a.string("value");
  credentials::secret_set(key, value);
  return null_answer();
}

Json secret_delete(const Args& a, const Services&) {
  auto key = a.string("key");
  credentials::secret_delete(key);
  return null_answer();
}

Json state_read(const Args&, const Services& s) {
  auto document = state_document::read(*state_of(s).store);
  return document ? Json(*document) : null_answer();
}

#if defined(KELVOR_AUTOMATION) && KELVOR_AUTOMATION
// The automation build's clock of state writes, for the run-of-show
// benchmark: the wall-clock time (microseconds, as g_get_real_time gives it)
// at which the last write's commit returned, and how many writes there were.
struct StateCommits {
  int64_t last_at = 0;
  int64_t count = 0;
};
StateCommits state_commits;  // the local data's line only, as are the writes

// `now` lets the caller check its own clock against this one.
Json state_committed_at(const Args&, const Services&) {
  return Json{
      {"at", state_commits.last_at}, {"writes", state_commits.count}, {"now", g_get_real_time()}};
}
#endif

Json state_write(const Args& a, const Services& s) {
  const auto& json = a.string_ref("json");
  state_document::write(*state_of(s).store, json);
#if defined(KELVOR_AUTOMATION) && KELVOR_AUTOMATION
  state_commits.last_at = g_get_real_time();
  ++state_commits.count;
#endif
  return null_answer();
}

// --- Hashing and downloads ------------------------------------------------

Json sha256_hex(const Args& a, const Services&) {
  auto payload = a.record<download::HashPayload>("payload");
  return download::sha256_bytes(payload.data);
}

Json download_artifact(const Args& a, const Services& s) {
  auto request = a.record<download::DownloadRequest>("request");
  auto& state = state_of(s);
  auto emit = s.emit;
  auto outcome =
      download::download_artifact(*state.store, state.blobs_dir, state.cancel_set, request,
                                  [emit](const download::ProgressEvent& event) {
                                    if (emit)
                                      emit("download-progress", Json(download::to_json(event)));
                                  });
  return Json(download::to_json(outcome));
}

Json cancel_download(const Args& a, const Services& s) {
  auto key = a.string("key");
  download::cancel_download(state_of(s).cancel_set, key);
  return null_answer();
}

// --- Blob store -------------------------------------------------------------

Json blob_list(const Args&, const Services& s) {
  return Json(blob_store::list(*state_of(s).store));
}

Json blob_delete(const Args& a, const Services& s) {
  auto handle = a.string("handle");
  auto& state = state_of(s);
  blob_store::delete_blob(*state.store, state.blobs_dir, handle);
  return null_answer();
}

Json blob_delete_item(const Args& a, const Services& s) {
  auto item_id = a.string("itemId");
  auto& state = state_of(s);
  return Json(blob_store::to_json(blob_store::delete_item(*state.store, state.blobs_dir, item_id)));
}

// --- Updates ----------------------------------------------------------------

Json update_check(const Args& a, const Services&) {
  auto base_url = a.string("baseUrl");
  return Json(update::to_json(update::update_check(base_url)));
}

Json update_install(const Args& a, const Services&) {
  auto build = a.record<update::PublishedBuild>("build");
  std::filesystem::path data_dir;
  try {
    data_dir = local_state::data_dir();
  } catch (const std::exception& e) {
    throw Failure(std::string("this machine has no local data directory: ") + e.what());
  }
  return Json(update::to_json(update::update_install(data_dir, build)));
}

// --- Connection -------------------------------------------------------------

// Why a request of the page never reached the catalogue server, where the
// web view says only that it failed: whether this machine distrusts the
// server's certificate.
Json connection_check(const Args& a, const Services&) {
  auto url = a.string("url");
  return Json{{"untrustedCertificate", download::certificate_untrusted(url, 10)}};
}

// --- Stage window -----------------------------------------------------------
// All six run on the main thread; opening, building ahead and closing from
// the loop, after the dispatcher has returned.

Json open_stage_window(const Args&, const Services& s) {
  stage_of(s).open();
  return null_answer();
}

Json prepare_stage_window(const Args&, const Services& s) {
  stage_of(s).prepare();
  return null_answer();
}

Json close_stage_window(const Args&, const Services& s) {
  return Json(stage::to_json(stage_of(s).close()));
}

Json stage_set_fullscreen(const Args& a, const Services& s) {
  auto fullscreen = a.boolean("fullscreen");
  return stage_of(s).set_fullscreen(fullscreen);
}

Json window_report(const Args&, const Services& s) {
  return Json(shell::to_json(shell::window_report(app_of(s), stage_of(s).page_is_mounted())));
}

Json stage_mounted(const Args&, const Services& s) {
  stage_of(s).page_mounted();
  return null_answer();
}

Answer run_body(const Body& body, const std::string& name, const Json& args,
                const Services& services) {
  try {
    Args reader(name, args);
    return Answer::of(body(reader, services));
  } catch (const std::exception& e) {
    return Answer::failure(e.what());
  }
}

}  // namespace

// The arguments are read where they lie: one of them may be the whole state document.
Args::Args(std::string_view command, const Json& args)
    : command_(command), args_(args.is_object() ? &args : &no_arguments()) {}

Failure Args::missing(std::string_view key) const {
  return Failure("missing argument " + std::string(key) + " for command " + command_);
}

Failure Args::invalid(std::string_view key, std::string_view why) const {
  return Failure("invalid argument " + std::string(key) + " for command " + command_ + ": " +
                 std::string(why));
}

const Json& Args::require(std::string_view key) const {
  auto it = args_->find(key);
  // An explicit null stands for an absent value, as it does in the interface.
  if (it == args_->end() || it->is_null()) throw missing(key);
  return *it;
}

std::string Args::string(std::string_view key) const { return string_ref(key); }

const std::string& Args::string_ref(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_string()) throw invalid(key, "expected a string");
  return value.get_ref<const std::string&>();
}

bool Args::boolean(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_boolean()) throw invalid(key, "expected a boolean");
  return value.get<bool>();
}

const Json& Args::object(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_object()) throw invalid(key, "expected an object");
  return value;
}

const Registry& Registry::standard() {
  static const Registry registry = [] {
    Registry r;
    const Entry entries[] = {
        {"secret_get", Runs::Keyring, secret_get},
        {"secret_set", Runs::Keyring, secret_set},
        {"secret_delete", Runs::Keyring, secret_delete},
        {"state_read", Runs::LocalData, state_read},
        {"state_write", Runs::LocalData, state_write},
        {"sha256_hex", Runs::Main, sha256_hex},
        {"download_artifact", Runs::Task, download_artifact},
        {"cancel_download", Runs::Main, cancel_download},
        {"blob_list", Runs::LocalData, blob_list},
        {"blob_delete", Runs::LocalData, blob_delete},
        {"blob_delete_item", Runs::LocalData, blob_delete_item},
        {"update_check", Runs::Task, update_check},
        {"update_install", Runs::Task, update_install},
        {"connection_check", Runs::Task, connection_check},
        // A web view created from inside a synchronous command may never
        // finish initialising, so these three run from the loop instead.
        {"open_stage_window", Runs::MainLoop, open_stage_window},
        {"prepare_stage_window", Runs::MainLoop, prepare_stage_window},
        {"close_stage_window", Runs::MainLoop, close_stage_window},
        {"stage_set_fullscreen", Runs::Main, stage_set_fullscreen},
        {"window_report", Runs::Main, window_report},
        {"stage_mounted", Runs::Main, stage_mounted},
    };
    for (const auto& e : entries) r.entries_.emplace(e.name, e);
#if defined(KELVOR_AUTOMATION) && KELVOR_AUTOMATION
    // For the benchmark's clock only; a release build has no such command.
    static_assert(host::automation::allowed());
    // On the writes' own line: it answers after every write sent before it.
    r.entries_.emplace("state_committed_at",
                       Entry{"state_committed_at", Runs::LocalData, state_committed_at});
#endif
    return r;
  }();
  return registry;
}

const Entry* Registry::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

void Registry::replace_body(std::string_view name, Body body) {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::out_of_range("no command " + std::string(name));
  it->second.body = std::move(body);
}

namespace {

// The workers a command runs on; null for those that run on the main thread.
TaskPool* workers_for(Runs runs, const Services& services) {
  switch (runs) {
    case Runs::Task:
      return services.pool;
    case Runs::Keyring:
      return services.keyring_line;
    case Runs::LocalData:
      return services.local_data_line;
    case Runs::Main:
    case Runs::MainLoop:
      break;
  }
  return nullptr;
}

}  // namespace

bool dispatch_command(Command command, const Services& services) {
  const Registry& registry = services.registry ? *services.registry : Registry::standard();
  const Entry* entry = registry.find(command.name);
  if (!entry) return false;
  TaskPool* workers = workers_for(entry->runs, services);
  // A shell without its workers or its loop cannot run these; say so rather than stop.
  bool on_main = entry->runs == Runs::Main || entry->runs == Runs::MainLoop;
  if ((!on_main && !workers) || (entry->runs == Runs::MainLoop && !services.defer)) {
    command.respond(Answer::failure("the shell cannot run " + entry->name + " here"));
    return true;
  }

  auto job = [body = entry->body, name = std::move(command.name), args = std::move(command.args),
              respond = std::move(command.respond),
              services] { respond(run_body(body, name, args, services)); };
  if (entry->runs == Runs::Main)
    job();
  else if (entry->runs == Runs::MainLoop)
    services.defer(std::move(job));
  else
    workers->submit(std::move(job));
  return true;
}

std::string not_found(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

}  // namespace commands
