/*
 * Hashes and checks passwords through libsodium, with one pair of cost limits for new hashes and
 * for judging old ones. Hashing and verifying each hold one of four slots while they compute, and
 * further callers block until one is free. The dummy hash is made once, from a random token, and
 * takes no slot.
 */
#include "auth/passwords.hpp"

#include <sodium.h>

#include <mutex>
#include <semaphore>
#include <stdexcept>

#include "util/crypto.hpp"

namespace passwords {
namespace {

constexpr unsigned long long kOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMem = crypto_pwhash_MEMLIMIT_INTERACTIVE;

std::counting_semaphore<64>& slots() {
  static std::counting_semaphore<64> s(4);
  return s;
}

struct Slot {
  Slot() { slots().acquire(); }
  ~Slot() { slots().release(); }
};

std::string hash_unthrottled(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), kOps, kMem) != 0) {
    throw std::runtime_error("could not hash a password: out of memory");
  }
  return out;
}

const std::string& dummy_hash() {
  static std::once_flag once;
  static std::string h;
  std::call_once(once, [] { h = hash_unthrottled(crypto::random_token()); });
  return h;
}

}  // namespace

std::string hash(std::string_view password) {
  Slot slot;
  return hash_unthrottled(password);
}

bool verify(std::string_view password, const std::string& stored_hash) {
  const bool known = !stored_hash.empty();
  const std::string& h = known ? stored_hash : dummy_hash();
  // Taken after the dummy hash is ready, so making it never holds up a slot.
  Slot slot;
  const bool ok = crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
  return known && ok;
}

void warm_up() { dummy_hash(); }

// A string libsodium cannot read gives -1, which counts as true here too.
bool needs_rehash(const std::string& stored_hash) {
  return crypto_pwhash_str_needs_rehash(stored_hash.c_str(), kOps, kMem) != 0;
}

}  // namespace passwords
