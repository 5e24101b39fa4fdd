/*
 * Reads, writes and removes secrets with blocking libsecret calls. lookup, store and clear each
 * connect, build the attribute table that names the item, make one call and turn a GError into an
 * Error; a failure to connect is marked unavailable, a later one is not. Nothing is kept here
 * between calls apart from the constant schema.
 */
#include "host/keyring.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace host::keyring {
namespace {

// Items are matched on the two attributes alone, so an item that another
// program stored under the same service and account is the same entry.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "vov.evadovozureve.dovoderad.Credential";
    out.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // A null name ends the attribute list.
    out.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct UnrefObject {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct UnrefTable {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct UnrefValue {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ServicePtr = std::unique_ptr<SecretService, UnrefObject>;
using TablePtr = std::unique_ptr<GHashTable, UnrefTable>;

std::string message_of(GError* error) {
  return error && error->message ? error->message : "unknown error";
}

ServicePtr connect() {
  GError* raw = nullptr;
  // Asking for the session here makes a failure to open one count as unavailable rather than as a
  // failed operation.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!service) throw Error(true, message_of(error.get()));
  return ServicePtr(service);
}

// The strings are copied: the table outlives no call, but the views need not end in NUL.
struct Attributes {
  // Declared before the table so that they are destroyed after it: the table stores only pointers
  // into these strings and frees neither keys nor values. For the same reason an Attributes must
  // stay where it was built.
  std::string service, account;
  TablePtr table{g_hash_table_new(g_str_hash, g_str_equal)};
  Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
    g_hash_table_insert(table.get(), const_cast<char*>("service"), service.data());
    g_hash_table_insert(table.get(), const_cast<char*>("account"), account.data());
  }
};

// Takes ownership of the error; its message is copied into the exception before the error is
// freed.
[[noreturn]] void fail(GError* raw) {
  std::unique_ptr<GError, GErrorFree> error(raw);
  throw Error(false, message_of(error.get()));
}

}  // namespace

std::optional<std::string> lookup(std::string_view service_name, std::string_view account) {
  ServicePtr service = connect();
  Attributes attributes(service_name, account);
  GError* error = nullptr;
  SecretValue* raw =
      secret_service_lookup_sync(service.get(), schema(), attributes.table.get(), nullptr, &error);
  if (error) fail(error);
  // Null without an error means there is no such item, so the error has to be tested first.
  if (!raw) return std::nullopt;
  std::unique_ptr<SecretValue, UnrefValue> value(raw);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Built with the length, so a secret may contain NUL bytes.
  return std::string(bytes, length);
}

void store(std::string_view service_name, std::string_view account, std::string_view label,
           std::string_view secret) {
  ServicePtr service = connect();
  Attributes attributes(service_name, account);
  std::unique_ptr<SecretValue, UnrefValue> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  std::string label_text(label);
  GError* error = nullptr;
  secret_service_store_sync(service.get(), schema(), attributes.table.get(),
                            SECRET_COLLECTION_DEFAULT, label_text.c_str(), value.get(), nullptr,
                            &error);
  if (error) fail(error);
}

void clear(std::string_view service_name, std::string_view account) {
  ServicePtr service = connect();
  Attributes attributes(service_name, account);
  GError* error = nullptr;
  // The call returns false also when nothing matched, so only the error decides and a missing item
  // passes.
  secret_service_clear_sync(service.get(), schema(), attributes.table.get(), nullptr, &error);
  if (error) fail(error);
}

}  // namespace host::keyring
