#include "lib/commands.hpp"

#include "download/blob_store.hpp"
#include "download/digest.hpp"
#include "download/download.hpp"
#include "lib/credentials.hpp"
#include "lib/setup.hpp"
#include "lib/state_document.hpp"
#include "stage/stage.hpp"
#include "stage/window_report.hpp"
#include "update/update.hpp"

namespace commands {
namespace {

Json null_answer() { return Json(nullptr); }

shell::ShellState& state_of(const Services& s) {
  if (!s.state) throw Failure("the shell's local state is not ready");
  return *s.state;
}

host::App& app_of(const Services& s) {
  if (!s.app) throw Failure("the shell's windows are not ready");
  return *s.app;
}

// The records that travel as arguments are checked field by field here, so
// that a body only ever sees a complete one.
enum class Field { String, OptionalString, Integer, Unsigned };

struct FieldRule {
  const char* name;
  Field type;
};

Json checked_record(const Json& value, std::initializer_list<FieldRule> rules) {
  for (const auto& rule : rules) {
    auto it = value.find(rule.name);
    bool present = it != value.end();
    if (!present || it->is_null()) {
      if (rule.type == Field::OptionalString) continue;
      throw std::invalid_argument(std::string("missing field `") + rule.name + "`");
    }
    bool fits = false;
    switch (rule.type) {
      case Field::String:
      case Field::OptionalString:
        fits = it->is_string();
        break;
      case Field::Integer:
        fits = it->is_number_integer();
        break;
      case Field::Unsigned:
        fits = it->is_number_unsigned();
        break;
    }
    if (!fits)
      throw std::invalid_argument(std::string("field `") + rule.name + "` has the wrong type");
  }
  return value;
}

Json download_request(const Json& value) {
  return checked_record(value, {{"key", Field::String},
                                {"itemId", Field::String},
                                {"versionId", Field::String},
                                {"artifactId", Field::String},
                                {"url", Field::String},
                                {"thumbnailUrl", Field::OptionalString},
                                {"totalBytes", Field::Integer},
                                {"checksumSha256", Field::String},
                                {"mime", Field::String},
                                {"filename", Field::String}});
}

Json published_build(const Json& value) {
  return checked_record(value, {{"version", Field::String},
                                {"notes", Field::OptionalString},
                                {"url", Field::String},
                                {"sha256", Field::String},
                                {"bytes", Field::Unsigned}});
}

Json sha256_payload(const Json& value) {
  auto data = value.find("data");
  if (data == value.end()) throw std::invalid_argument("missing field `data`");
  if (!data->is_array()) throw std::invalid_argument("field `data` must be an array of bytes");
  for (const auto& byte : *data)
    if (!byte.is_number_unsigned() || byte.get<uint64_t>() > 255)
      throw std::invalid_argument("field `data` must hold byte values from 0 to 255");
  return value;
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

Json state_write(const Args& a, const Services& s) {
  auto json = a.string("json");
  state_document::write(*state_of(s).store, json);
  return null_answer();
}

// --- Hashing and downloads ------------------------------------------------

Json sha256_hex(const Args& a, const Services&) {
  auto payload = a.record("payload", sha256_payload);
  return download::sha256_hex(payload);
}

Json download_artifact(const Args& a, const Services& s) {
  auto request = a.record("request", [](const Json& value) {
    return download::request_from_json(download_request(value));
  });
  auto emit = s.emit;
  auto outcome = download::download_artifact(
      state_of(s), request, [emit](const download::ProgressEvent& event) {
        if (emit) emit("download-progress", Json(download::to_json(event)));
      });
  return Json(download::to_json(outcome));
}

Json cancel_download(const Args& a, const Services& s) {
  auto key = a.string("key");
  download::cancel_download(state_of(s), key);
  return null_answer();
}

// --- Blob store -------------------------------------------------------------

Json blob_list(const Args&, const Services& s) { return Json(blob_store::list(state_of(s))); }

Json blob_delete(const Args& a, const Services& s) {
  auto handle = a.string("handle");
  blob_store::delete_blob(state_of(s), handle);
  return null_answer();
}

Json blob_delete_item(const Args& a, const Services& s) {
  auto item_id = a.string("itemId");
  return Json(blob_store::to_json(blob_store::delete_item(state_of(s), item_id)));
}

// --- Updates ----------------------------------------------------------------

Json update_check(const Args& a, const Services&) {
  auto base_url = a.string("baseUrl");
  return Json(update::to_json(update::update_check(base_url)));
}

Json update_install(const Args& a, const Services&) {
  auto build = update::build_from_json(a.record("build", published_build));
  std::filesystem::path data_dir;
  try {
    data_dir = setup::local_data_dir();
  } catch (const std::exception& e) {
    throw Failure(std::string("this machine has no local data directory: ") + e.what());
  }
  return Json(update::to_json(update::update_install(data_dir, build)));
}

// --- Stage window -----------------------------------------------------------
// All five run on the main thread; opening and closing from the loop, after
// the dispatcher has returned.

Json open_stage_window(const Args&, const Services& s) {
  stage::open(app_of(s));
  return null_answer();
}

Json close_stage_window(const Args&, const Services& s) {
  return Json(stage::to_json(stage::close(app_of(s))));
}

Json stage_set_fullscreen(const Args& a, const Services& s) {
  auto fullscreen = a.boolean("fullscreen");
  return stage::set_fullscreen(app_of(s), fullscreen);
}

Json window_report(const Args&, const Services& s) {
  return Json(shell::to_json(shell::window_report(app_of(s))));
}

Json stage_mounted(const Args&, const Services& s) {
  stage::MOUNTED = true;
  stage::apply_title(app_of(s));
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

Args::Args(std::string_view command, const Json& args)
    : command_(command), args_(args.is_object() ? args : Json::object()) {}

Failure Args::missing(std::string_view key) const {
  return Failure("missing argument " + std::string(key) + " for command " + command_);
}

Failure Args::invalid(std::string_view key, std::string_view why) const {
  return Failure("invalid argument " + std::string(key) + " for command " + command_ + ": " +
                 std::string(why));
}

const Json& Args::require(std::string_view key) const {
  auto it = args_.find(key);
  // An explicit null stands for an absent value, as it does in the interface.
  if (it == args_.end() || it->is_null()) throw missing(key);
  return *it;
}

std::string Args::string(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_string()) throw invalid(key, "expected a string");
  return value.get<std::string>();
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
        {"secret_get", Runs::Main, secret_get},
        {"secret_set", Runs::Main, secret_set},
        {"secret_delete", Runs::Main, secret_delete},
        {"state_read", Runs::Main, state_read},
        {"state_write", Runs::Main, state_write},
        {"sha256_hex", Runs::Main, sha256_hex},
        {"download_artifact", Runs::Task, download_artifact},
        {"cancel_download", Runs::Main, cancel_download},
        {"blob_list", Runs::Main, blob_list},
        {"blob_delete", Runs::Main, blob_delete},
        {"blob_delete_item", Runs::Main, blob_delete_item},
        {"update_check", Runs::Task, update_check},
        {"update_install", Runs::Task, update_install},
        // A web view created from inside a synchronous command may never
        // finish initialising, so these two run from the loop instead.
        {"open_stage_window", Runs::MainLoop, open_stage_window},
        {"close_stage_window", Runs::MainLoop, close_stage_window},
        {"stage_set_fullscreen", Runs::Main, stage_set_fullscreen},
        {"window_report", Runs::Main, window_report},
        {"stage_mounted", Runs::Main, stage_mounted},
    };
    for (const auto& e : entries) r.entries_.emplace(e.name, e);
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

bool dispatch_command(Command command, const Services& services) {
  const Registry& registry = services.registry ? *services.registry : Registry::standard();
  const Entry* entry = registry.find(command.name);
  if (!entry) return false;
  // A shell without its pool or its loop cannot run these; say so rather than stop.
  if ((entry->runs == Runs::Task && !services.pool) ||
      (entry->runs == Runs::MainLoop && !services.defer)) {
    command.respond(Answer::failure("the shell cannot run " + entry->name + " here"));
    return true;
  }

  auto job = [body = entry->body, name = std::move(command.name), args = std::move(command.args),
              respond = std::move(command.respond),
              services] { respond(run_body(body, name, args, services)); };
  switch (entry->runs) {
    case Runs::Main:
      job();
      break;
    case Runs::Task:
      services.pool->submit(std::move(job));
      break;
    case Runs::MainLoop:
      services.defer(std::move(job));
      break;
  }
  return true;
}

std::string not_found(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

}  // namespace commands
