#pragma once
// Password hashing with Argon2id. A semaphore bounds the hashes running at once, so a
// burst of sign-ins cannot exhaust memory (each takes 64 MiB).
#include <string>
#include <string_view>

namespace passwords {

std::string hash(std::string_view password);
// Verifies against a stored hash; an empty hash (no such account) is checked against a
// dummy hash so that both cases take the same time, and always answers false.
bool verify(std::string_view password, const std::string& stored_hash);
bool needs_rehash(const std::string& stored_hash);
// Makes the dummy hash now, so the first unknown address takes no longer than the next.
void warm_up();

}  // namespace passwords
