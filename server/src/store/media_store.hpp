#pragma once
// Where the media bytes live. The local folder is the default; an S3-compatible
// store served through a gateway on the same origin can take over behind this
// interface. Keys are built from ids only: "{workspace}/{item}/{version}/{artifact}".
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace store {

class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store cannot open an object for now (the process holds all the files it may).
class MediaBusy : public MediaError {
 public:
  using MediaError::MediaError;
};

// An object opened for reading at any offset.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to len bytes at offset; returns the count (0 at the end). Throws MediaError.
  virtual std::size_t read_at(std::uint64_t offset, char* buf, std::size_t len) = 0;
};

// An upload in progress: bytes go to a temporary object that becomes visible under its key
// only at commit (after fsync), so a half-written object never appears.
class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;  // aborts unless committed
  virtual void write(const char* data, std::size_t len) = 0;
  virtual std::uint64_t written() const = 0;
  virtual void commit(const std::string& key) = 0;
  virtual void abort() = 0;
};

class MediaStore {
 public:
  virtual ~MediaStore() = default;
  // nullptr when the object does not exist. Throws MediaBusy when it cannot be opened for now.
  virtual std::unique_ptr<ObjectReader> open(const std::string& key) = 0;
  // Throws MediaBusy when no file can be opened for now.
  virtual std::unique_ptr<ObjectWriter> begin_upload(const std::string& upload_id) = 0;
  virtual bool exists(const std::string& key) = 0;
  // False when the object existed and could not be deleted; a missing object counts as deleted.
  virtual bool remove(const std::string& key) = 0;
  virtual std::optional<std::uint64_t> free_bytes() = 0;
  // Where a key's bytes are on this machine, when the backend has a local path (seed tools).
  virtual std::optional<std::string> local_path(const std::string& key) = 0;
};

// True for keys made only of ids and "/" separators.
bool is_valid_key(const std::string& key);
std::string object_key(const std::string& workspace_id, const std::string& item_id,
                       const std::string& version_id, const std::string& artifact_id);

std::unique_ptr<MediaStore> open_local_folder(const std::string& root);

}  // namespace store
