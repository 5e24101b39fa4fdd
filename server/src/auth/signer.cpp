/*
 * Signs and checks the query strings that grant one method on one artifact until a given second.
 * Loading turns the setting or the key file into a map of keys, with one of them current; both
 * sources go through the same parser, so the same rules hold for each. Signing uses the current
 * key alone, while checking looks up the key the query names, so addresses signed with an older
 * key work as long as its line stays.
 */
#include "auth/signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "settings.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

namespace signer {
namespace {

// The newlines keep the fields apart: without them, id "a1" with expiry "23" would sign the same
// text as id "a12" with expiry "3".
std::string sign(const std::string& key, const std::string& method, const std::string& id,
                 const std::string& exp) {
  return crypto::base64url(crypto::hmac_sha256(key, method + "\n" + id + "\n" + exp));
}

// "kid secret" lines; the first is the key that signs, the others still verify.
Signer parse(const std::string& text, const std::string& where) {
  std::istringstream in(text);
  std::string line, first;
  std::map<std::string, std::string> keys;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kid, secret;
    // Blank lines and those starting with # are skipped; words after the secret are ignored.
    if (!(words >> kid) || kid.front() == '#') continue;
    std::string raw;
    if (!(words >> secret) || !crypto::base64url_decode(secret, raw) || raw.size() < 32) {
      throw settings::Error(where +
                            ": each line must be a key id and at least 32 bytes in base64url");
    }
    // The order of lines matters: to rotate, put the new key first and keep the old one below it.
    if (first.empty()) first = kid;
    keys[kid] = raw;
  }
  if (first.empty()) throw settings::Error(where + " holds no key");
  return Signer(first, std::move(keys));
}

}  // namespace

Signer Signer::load(const std::optional<std::string>& setting, const std::string& key_file) {
  if (setting) {
    // A bare secret names the key "env"; "kid secret" lines work too.
    if (setting->find(' ') == std::string::npos)
      return parse("env " + *setting, "MEDIA_SIGNING_KEY");
    return parse(*setting, "MEDIA_SIGNING_KEY");
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(key_file, ec)) {
    // The key's own folder is its owner's alone, like the key.
    const fs::path folder = fs::path(key_file).parent_path();
    // Missing parents get the default mode, and only the last folder is made with 0700. Failures
    // are not checked here, since the open below then fails and reports the cause.
    if (!folder.empty() && !fs::exists(folder, ec)) {
      if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
      ::mkdir(folder.c_str(), 0700);
    }
    const std::string content =
        "k" + crypto::random_id().substr(0, 8) + " " + crypto::random_base64url(32) + "\n";
    const std::string tmp = key_file + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 ||
        ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::fsync(fd) != 0) {
      // Saved at once, because close and unlink may overwrite errno.
      const int err = errno;
      if (fd >= 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
      }
      throw settings::Error("could not create the key file " + key_file + ": " +
                            files::failure_cause(err, "the key file's folder"));
    }
    ::close(fd);
    // link() fails if another process created the file meanwhile; then we read theirs.
    if (::link(tmp.c_str(), key_file.c_str()) != 0 && errno != EEXIST) {
      const int err = errno;
      ::unlink(tmp.c_str());
      throw settings::Error("could not create the key file " + key_file + ": " +
                            files::failure_cause(err, "the key file's folder"));
    }
    ::unlink(tmp.c_str());
  }
  return parse(settings::read_secret_file(key_file), key_file);
}

std::string Signer::query(const std::string& method, const std::string& artifact_id,
                          std::int64_t exp) const {
  // The text that is signed is the very text sent, since verify signs the expiry as received,
  // without parsing it first.
  const std::string e = std::to_string(exp);
  return "exp=" + e + "&kid=" + current_ +
         "&sig=" + sign(keys_.at(current_), method, artifact_id, e);
}

bool Signer::verify(const std::string& method, const std::string& artifact_id,
                    const std::string& exp, const std::string& kid, const std::string& sig,
                    std::int64_t now_s) const {
  auto it = keys_.find(kid);
  // Eighteen digits at most always fit in 64 bits, so the stoll below cannot overflow; an empty
  // text would make it throw.
  if (it == keys_.end() || exp.empty() || exp.size() > 18) return false;
  for (char c : exp) {
    // Digits only: stoll would also take a sign or leading spaces.
    if (c < '0' || c > '9') return false;
  }
  const bool good = crypto::constant_time_equal(sign(it->second, method, artifact_id, exp), sig);
  // The last second still counts: an expiry of 1000 passes at 1000 and fails at 1001.
  return good && std::stoll(exp) >= now_s;
}

}  // namespace signer
