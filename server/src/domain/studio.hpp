#pragma once
// Small rules the studio routes and the derivation worker share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.hpp"

namespace studio {

// The display words of a slug: "gcc-other" gives "GCC Other", "hospitality-tech"
// "Hospitality Tech" (parts of up to three characters in capitals).
std::string humanize(std::string_view slug);

// Bytes in binary units with at most one decimal, for a sentence: "20 GiB", "1.5 MiB".
std::string format_bytes(std::uint64_t bytes);

// The kind a committed master stands for: its file's kind, else the item's.
std::string master_kind(const records::Artifact& source, std::string_view item_kind);
bool is_pdf(const records::Artifact& a);
// The derivatives a committed master owes, in the order they are made: a video its proxy and
// thumbnail, an image its thumbnail (and first a rendition the app shows when its own format is
// none the app shows: the master is marked unreadable), a deck that is not a PDF its PDF
// rendition. (A PDF master is opened at its commit.)
std::vector<std::string> owed_roles(const records::Artifact& source, std::string_view item_kind);
// Whether a master's first bytes announce a format the app shows an item of this kind in as it
// is: a video container (MP4, QuickTime, WebM, Matroska) for a video, a picture (PNG, JPEG, GIF,
// WebP, AVIF) for an image, a PDF for a deck.
bool shows_as_is(std::string_view kind, std::string_view head);

// The editor's sentence for a conversion of a master that failed: what could not be made of
// which file, the tool's reason, and what the administrator can do about it. `kind` is the
// master's kind, `role` the derivative that failed.
std::string conversion_failure(std::string_view kind, std::string_view role,
                               std::string_view filename, std::string_view reason);

// A tool's reason for a failed conversion without the server's file system in it: each root
// given (the data folder, say) and every absolute path or file address is dropped, with the
// ": " that follows a path named as the subject of a message. "ffmpeg exited with status 1:
// /srv/media/objects/ab/cd: Invalid data" gives "ffmpeg exited with status 1: Invalid data".
std::string without_paths(std::string_view text, const std::vector<std::string>& roots = {});

// The item row's own fields as the item answer shows them: id, title, kind, summary,
// clientName, status, tags and updatedAt.
records::Json item_fields(const records::Item& item);
// The item's entity tag: a strong validator, quoted, that changes with every write to the item's
// row (any field, the time of the change included) and with nothing else.
std::string item_etag(const records::Item& item);
// Whether an If-Match header's value lets a change of a resource with this entity tag go ahead:
// "*", or a list naming the tag. Weak tags never match (the comparison is strong).
bool if_match_allows(std::string_view header, std::string_view etag);

// Measurements merge without erasing: a missing, zero or negative value keeps what was stored.
void merge_measurement(std::optional<std::int64_t>& stored,
                       const std::optional<std::int64_t>& incoming);

}  // namespace studio
