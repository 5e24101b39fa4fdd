#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "auth/passwords.hpp"
#include "cli/commands.hpp"
#include "cli/data_folder.hpp"
#include "derive/worker.hpp"
#include "http/app.hpp"
#include "routes/routes.hpp"
#include "services.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace cli {
namespace {

// A word as a shell reads it back: quoted when it holds anything but plain characters.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-:=@+,") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command that makes the first account of this server's catalogue, as its operator
// would type it: as the user the server runs as, so the catalogue stays that user's.
std::string first_account_command(const settings::Settings& s,
                                  const std::optional<std::string>& settings_file) {
  std::string user;
  if (const passwd* pw = ::getpwuid(::geteuid())) user = pw->pw_name;
  std::string command = user.empty() ? "" : process::as_user(shell_word(user)) + " ";
  command += "catalogue-server create-super-admin";
  if (settings_file) command += " --settings " + shell_word(*settings_file);
  command += " --data " + shell_word(s.data_dir) + " --email EMAIL --name NAME";
  return command;
}

}  // namespace

std::map<std::string, std::string> setting_overrides(const Args& args) {
  std::map<std::string, std::string> o;
  if (args.has("data")) o["DATA_DIR"] = args.get("data");
  if (args.has("listen")) o["LISTEN"] = args.get("listen");
  if (args.has("public-base-url")) o["PUBLIC_BASE_URL"] = args.get("public-base-url");
  return o;
}

int serve(const Args& args) {
  // Every answer read from a file holds a piece of 256 KiB while its client reads, and
  // thousands of clients that never read hold thousands. Left to itself, the allocator raises
  // its mapping threshold past that size once one such piece is freed, and later pieces come
  // from the workers' many arenas, which keep what is freed: resident memory would grow with
  // every wave of stalled clients. At a fixed threshold each piece is mapped and handed back
  // on its own.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::optional<std::string> file;
  if (args.has("settings")) file = args.get("settings");
  auto settings = settings::load(setting_overrides(args), file);
  if (!settings.clock_file.empty()) clock_util::take_time_from(settings.clock_file);
  make_private_folder(settings.data_dir, "the data folder");
  const DataFolderLock serving(settings.data_dir, DataFolderLock::Kind::serving);
  if (!serving.held()) {
    throw StartupError("refusing to start: a restore is replacing what " + settings.data_dir +
                       " holds; start the server once it has finished");
  }
  const DataFolder folder = prepare_data_folder(settings);
  auto signer = signer::Signer::load(settings.signing_key, settings.key_file);
  store::Stores stores;
  try {
    stores = store::open_sqlite(settings.database_path);
  } catch (...) {
    catalogue_failure(settings.database_path);
  }
  Services services(settings, std::move(stores), store::open_local_folder(settings.media_root),
                    std::move(signer));
  // Said first, so that a mistyped data folder or a lost catalogue is noticed at once.
  if (folder.new_catalogue) {
    std::printf("created a new catalogue at %s\n", settings.database_path.c_str());
    std::fflush(stdout);
  }
  for (const std::string& warning :
       {settings::example_origin_warning(settings), settings::plain_http_warning(settings)}) {
    if (warning.empty()) continue;
    std::fprintf(stderr, "catalogue-server: warning: %s\n", warning.c_str());
    std::fflush(stderr);
  }
  // A new deployment has no account at all, and nobody could sign in to make one.
  if (services.accounts.users().empty()) {
    if (!file) {
      if (const char* env = std::getenv("CATALOGUE_SETTINGS"); env && *env) file = env;
    }
    std::printf(
        "the catalogue has no accounts, so nobody can sign in yet; make the first super admin "
        "as this server's user (the server may keep running, the command reads the password "
        "from standard input):\n  %s\n",
        first_account_command(settings, file).c_str());
    std::fflush(stdout);
  }

  http::App app([&services](http::Context& ctx) { return routes::authenticate(services, ctx); },
                settings.cors_allow_origin);
  routes::register_all(app, services);
  passwords::warm_up();

  http::ConnectionLimits limits;
  limits.workers = static_cast<std::size_t>(settings.http_threads);
  limits.write = std::chrono::seconds(settings.http_write_timeout_s);
  limits.trusted_proxies = settings.trusted_proxies;
  http::Server server(limits);
  app.install(server);
  server.service.begin = [stamp = std::move(server.service.begin)] {
    stamp();
    store::begin_request();
  };

  int port = settings.listen_port;
  errno = 0;
  if (port == 0) {
    port = server.bind_to_any_port(settings.listen_host);
  } else if (!server.bind_to_port(settings.listen_host, port)) {
    port = -1;
  }
  if (port < 0) {
    const int err = errno;
    std::fprintf(stderr, "catalogue-server: could not listen on %s:%d%s%s\n",
                 settings.listen_host.c_str(), settings.listen_port, err ? ": " : "",
                 err ? std::strerror(err) : "");
    return 1;
  }
  if (!settings.public_base_url_given && settings.listen_port == 0) {
    services.settings.public_base_url =
        "http://" + settings.listen_host + ":" + std::to_string(port);
  }

  // Signals end the server from a thread of their own: stop accepting, finish, flush.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> stopping{false};
  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping = true;
    server.stop();
  });

  std::mutex maintenance_mu;
  std::condition_variable maintenance_cv;
  std::thread maintenance([&] {
    auto next_cleanup = std::chrono::steady_clock::now();
    std::unique_lock lock(maintenance_mu);
    while (!stopping) {
      maintenance_cv.wait_for(lock, std::chrono::seconds(5), [&] { return stopping.load(); });
      lock.unlock();
      services.flush_touches();
      // What the arenas hold free (many answers' small parts, ended together) goes back.
      ::malloc_trim(0);
      if (std::chrono::steady_clock::now() >= next_cleanup) {
        try {
          services.accounts.delete_expired_access_tokens(clock_util::now_iso());
          services.accounts.forget_sign_in_addresses(
              clock_util::iso(clock_util::now_ms() - Services::kKnownAddressMs));
        } catch (const std::exception& e) {
          std::fprintf(stderr, "could not clean up expired tokens and addresses: %s\n", e.what());
        }
        next_cleanup += std::chrono::hours(1);
      }
      lock.lock();
    }
  });

  // Conversions run beside the requests; a setting turns them off (tests).
  derive::Worker derivations(services);
  if (settings.derivations) derivations.start();

  std::printf("catalogue-server: listening on http://%s:%d (public address %s)\n",
              settings.listen_host.c_str(), port, services.settings.public_base_url.c_str());
  std::fflush(stdout);
  const bool ok = server.listen_after_bind();

  stopping = true;
  derivations.stop();
  maintenance_cv.notify_all();
  maintenance.join();
  services.flush_touches();
  if (signal_thread.joinable()) {
    if (!ok) pthread_kill(signal_thread.native_handle(), SIGTERM);
    signal_thread.join();
  }
  return ok ? 0 : 1;
}

}  // namespace cli
