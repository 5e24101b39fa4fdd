/*
 * Turns stored items and files into the words, tags and decisions an answer or a conversion needs;
 * nothing here keeps state between calls. For a master, the file's own kind is settled first and
 * the derivatives it owes follow from that. For an item, one set of fields feeds both its JSON
 * form and its entity tag, and the tag is then compared with what a client sends back. Failure
 * sentences are put together from a kind, a role and a reason, and a separate pass takes file
 * system paths out of a tool's text.
 */
#include "domain/studio.hpp"

#include <cstdio>

#include "domain/rules.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace studio {

// Cuts at each hyphen and cases the part by its length: "gcc-other" first yields "gcc", three
// characters, so all capitals, then "other", so only its first letter. An empty slug gives an
// empty string, and a doubled hyphen leaves two spaces.
std::string humanize(std::string_view slug) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto dash = slug.find('-', start);
    const std::string part(
        slug.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (start > 0) out += ' ';
    if (part.size() <= 3) {
      for (char c : part) out += text::ascii_upper(c);
    } else {
      out += text::ascii_upper(part[0]);
      out += part.substr(1);
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

// Divides by 1024 until the value is below it, then rounds in whole tenths: 1536 becomes 1.5, then
// 15 tenths, and prints "1.5 KiB". 2048 gives 20 tenths and prints "2 KiB".
std::string format_bytes(std::uint64_t bytes) {
  if (bytes == 0) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  long double value = static_cast<long double>(bytes);
  while (unit < 6 && value >= 1024.0L) {
    value /= 1024.0L;
    ++unit;
  }
  if (unit == 0) return std::to_string(bytes) + " B";
  // One decimal, an exact half rounding up; none when it is zero.
  const long long tenths = static_cast<long long>(value * 10.0L + 0.5L);
  char buf[64];
  if (tenths % 10 == 0) {
    std::snprintf(buf, sizeof buf, "%lld %s", tenths / 10, kUnits[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%lld.%lld %s", tenths / 10, tenths % 10, kUnits[unit]);
  }
  return buf;
}

bool is_pdf(const records::Artifact& a) {
  if (rules::extension_of(a.filename) == ".pdf") return true;
  // Parameters after a semicolon are cut off before comparing, so "Application/PDF; version=1"
  // still counts. Without a semicolon the whole value is used.
  const std::string mime = text::ascii_lower(rules::trim(a.mime.substr(0, a.mime.find(';'))));
  return mime == "application/pdf";
}

std::string master_kind(const records::Artifact& source, std::string_view item_kind) {
  if (auto k = rules::kind_for_file(source.filename, source.mime)) return *k;
  return std::string(item_kind);
}

// The file's kind decides, not the item's, so a video uploaded to a deck item owes a video's
// derivatives.
std::vector<std::string> owed_roles(const records::Artifact& source, std::string_view item_kind) {
  const std::string kind = master_kind(source, item_kind);
  if (kind == "video") return {"proxy", "thumbnail"};
  // A picture in a format the app does not show is drawn again in one it does.
  if (kind == "image" && source.unreadable) return {"rendition", "thumbnail"};
  if (kind == "image") return {"thumbnail"};
  if (kind == "deck" && !is_pdf(source)) return {"rendition"};
  return {};
}

// Bytes that announce no known type, or a type without a kind, give false.
bool shows_as_is(std::string_view kind, std::string_view head) {
  const auto type = rules::media_type_of_bytes(head);
  return type && rules::kind_for_mime(*type) == kind;
}

records::Json item_fields(const records::Item& item) {
  return {{"id", item.id},
          {"title", item.title},
          {"kind", item.kind},
          {"summary", records::or_null(item.summary)},
          {"clientName", records::or_null(item.client_name)},
          {"status", item.status},
          {"tags", records::normalise_tags(item.tags)},
          {"updatedAt", item.updated_at}};
}

// Builds on item_fields, so a field added there changes the tag of every item as well. The quotes
// are part of the tag, and 32 hex digits keep 128 bits of the hash.
std::string item_etag(const records::Item& item) {
  records::Json row = item_fields(item);
  row["currentVersionId"] = records::or_null(item.current_version_id);
  row["publishedAt"] = records::or_null(item.published_at);
  return "\"" + crypto::sha256_hex(row.dump()).substr(0, 32) + "\"";
}

bool if_match_allows(std::string_view header, std::string_view etag) {
  std::size_t start = 0;
  // The bound includes the header's size so that the last tag, which has no comma after it, is
  // read too. A weak tag such as W/"ab" stays different from "ab" because the prefix is compared
  // with the rest.
  while (start <= header.size()) {
    auto comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    const std::string tag = rules::trim(header.substr(start, comma - start));
    if (tag == "*" || tag == etag) return true;
    start = comma + 1;
  }
  return false;
}

std::string conversion_failure(std::string_view kind, std::string_view role,
                               std::string_view filename, std::string_view reason) {
  std::string what, advice;
  if (kind == "video") {
    what = role == "proxy" ? "The version reps play could not be made from "
                           : "The cover could not be made from ";
    advice = "Upload the master again, whole: an H.264 MP4 or a QuickTime file converts surely.";
  } else if (kind == "image") {
    what = "A picture reps can be shown could not be made from ";
    advice =
        "Reps can be shown PNG, JPEG, WebP, AVIF and GIF pictures: save it as one of those and "
        "upload that.";
  } else {
    // Every kind other than video and image ends here, whatever the role.
    what = "No PDF could be made from ";
    advice = "Export the presentation as a PDF and upload that.";
  }
  std::string out = what + std::string(filename);
  if (!reason.empty()) out += ": " + std::string(reason);
  // A reason that brings its own full stop does not get a second one.
  if (out.back() != '.') out += '.';
  return out + " " + advice;
}

void merge_measurement(std::optional<std::int64_t>& stored,
                       const std::optional<std::int64_t>& incoming) {
  if (incoming && *incoming > 0) stored = incoming;
}

std::string without_paths(std::string_view text, const std::vector<std::string>& roots) {
  std::string in(text);
  // Roots go first because a root may hold a space, which would end a path below. With the root
  // "/srv/my data", "/srv/my data/ab" becomes "//ab" and is then dropped whole; uncut, "data/ab"
  // would stay behind.
  for (const auto& root : roots) {
    if (root.size() < 2) continue;  // "/" alone would take every path apart
    // What is left of a path whose root went still starts with '/', and goes below.
    std::string cut;
    std::size_t from = 0;
    for (auto at = in.find(root); at != std::string::npos; at = in.find(root, from)) {
      cut.append(in, from, at - from).push_back('/');
      from = at + root.size();
    }
    in = cut.append(in, from, std::string::npos);
  }
  // A slash counts as the start of a path only at the start of the text or after one of these
  // characters, so "and/or" is kept.
  const auto opens_token = [&](std::size_t i) {
    return i == 0 || std::string_view(" \t\n'\"(=<[,").find(in[i - 1]) != std::string_view::npos;
  };
  const auto ends_path = [&](std::size_t i) {
    const char c = in[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == ')' || c == ']' ||
        c == '>' || c == ',') {
      return true;
    }
    // A colon inside a path, as in "/a/b:12", belongs to it; only one before a space or at the end
    // of the text closes it.
    return c == ':' && (i + 1 == in.size() || in[i + 1] == ' ');
  };
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const bool file_url = in.compare(i, 7, "file://") == 0;
    if (opens_token(i) && (in[i] == '/' || file_url)) {
      std::size_t end = i + (file_url ? 7 : 1);
      while (end < in.size() && !ends_path(end)) ++end;
      // A path named as the subject of the message takes its ": " with it.
      if (in.compare(end, 2, ": ") == 0) end += 2;
      i = end;
      continue;
    }
    out.push_back(in[i++]);
  }
  // Tidy what the cut left: doubled spaces, a space before punctuation, a bare colon at the end.
  std::string tidy;
  // "could not read /a/b, giving up" has become "could not read , giving up" by now, and the space
  // before the comma goes here. A text that was nothing but a path comes out empty.
  for (char c : out) {
    if (c == ' ' && (tidy.empty() || tidy.back() == ' ')) continue;
    if ((c == '.' || c == ',' || c == ';') && !tidy.empty() && tidy.back() == ' ') tidy.pop_back();
    tidy.push_back(c);
  }
  while (!tidy.empty() && (tidy.back() == ' ' || tidy.back() == ':')) tidy.pop_back();
  return tidy;
}

}  // namespace studio
