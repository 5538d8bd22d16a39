/*
 * Picks the content type for served bytes, trying their leading bytes first and the path's
 * extension second. mime_type_for() lets a ".svg" path decide at once; otherwise
 * mime_type_from_content() tries the container formats, then a signature table, then a look for an
 * opening HTML tag. When none of these fits, mime_type_from_extension() answers, and its last
 * resort is "text/html". The functions share no state beyond constant tables, and the views they
 * hand round point at string literals, so they stay valid after the call.
 */
#include "app_config/mime_type.hpp"

#include <array>
#include <cctype>

namespace trelvanix::app_config {

namespace {

// One signature: the content has this type when the given bytes stand at the given offset.
struct Magic {
  size_t offset;
  // The table writes these with the sv suffix, which keeps zero bytes: "II*\0"sv is four bytes
  // long, while a plain literal would end at the zero and compare three.
  std::string_view bytes;
  std::string_view type;
};

using namespace std::string_view_literals;

// Leading bytes of common formats. Scripts and style sheets have none, so they
// fall through to their extension.
constexpr std::array kMagic = {
    Magic{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Magic{0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    Magic{0, "GIF87a"sv, "image/gif"},
    Magic{0, "GIF89a"sv, "image/gif"},
    Magic{0, "II*\0"sv, "image/tiff"},
    Magic{0, "MM\0*"sv, "image/tiff"},
    Magic{0, "BM"sv, "image/bmp"},
    Magic{0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
    Magic{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    Magic{0, "ID3"sv, "audio/mpeg"},
    Magic{0, "\xFF\xFB"sv, "audio/mpeg"},
    Magic{0, "\xFF\xF3"sv, "audio/mpeg"},
    Magic{0, "\xFF\xF2"sv, "audio/mpeg"},
    Magic{0, "OggS"sv, "audio/ogg"},
    Magic{0, "fLaC"sv, "audio/x-flac"},
    Magic{0, "MThd"sv, "audio/midi"},
    Magic{0, "#!AMR"sv, "audio/amr"},
    Magic{0, "\x1A\x45\xDF\xA3"sv, "video/x-matroska"},
    Magic{0, "FLV\x01"sv, "video/x-flv"},
    Magic{0, "PK\x03\x04"sv, "application/zip"},
    Magic{0, "\x1F\x8B\x08"sv, "application/gzip"},
    Magic{0, "BZh"sv, "application/x-bzip2"},
    Magic{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Magic{0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    Magic{0,
          "\xFD"
          "7zXZ\0"sv,
          "application/x-xz"},
    Magic{257, "ustar"sv, "application/x-tar"},
    Magic{0, "%PDF"sv, "application/pdf"},
    Magic{0, "{\\rtf"sv, "application/rtf"},
    Magic{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
    Magic{0, "\0asm"sv, "application/wasm"},
    Magic{0, "wOFF"sv, "application/font-woff"},
    Magic{0, "wOF2"sv, "application/font-woff"},
    Magic{0, "\0\1\0\0\0"sv, "application/font-sfnt"},
    Magic{0, "OTTO"sv, "application/font-sfnt"},
    Magic{0, "<?xml"sv, "text/xml"},
    Magic{0, "#!"sv, "text/x-shellscript"},
};

bool has_at(std::span<const uint8_t> bytes, size_t offset, std::string_view magic) {
  // Content too short to hold the whole signature is no match, which also keeps the loop inside
  // the span: "ustar" at 257 needs at least 262 bytes.
  if (bytes.size() < offset + magic.size()) return false;
  for (size_t i = 0; i < magic.size(); ++i) {
    // The cast matters where char is signed: 0xFF in the signature would otherwise be -1 and never
    // equal the byte 255.
    if (bytes[offset + i] != static_cast<uint8_t>(magic[i])) return false;
  }
  return true;
}

// RIFF and ISO base media files name their kind after a fixed header.
std::optional<std::string_view> container_type(std::span<const uint8_t> bytes) {
  // Bytes 4 to 7 of a RIFF file hold a length, so the kind is read at 8. A RIFF file of another
  // kind leaves this block without an answer.
  if (has_at(bytes, 0, "RIFF")) {
    if (has_at(bytes, 8, "WEBP")) return "image/webp";
    if (has_at(bytes, 8, "WAVE")) return "audio/x-wav";
    if (has_at(bytes, 8, "AVI ")) return "video/x-msvideo";
  }
  // Here the box length comes first, so the marker stands at 4 and the brand at 8. A brand not
  // listed, such as "isom", counts as plain MP4.
  if (has_at(bytes, 4, "ftyp")) {
    if (has_at(bytes, 8, "avif")) return "image/avif";
    if (has_at(bytes, 8, "heic")) return "image/heif";
    if (has_at(bytes, 8, "M4A ")) return "audio/mp4";
    if (has_at(bytes, 8, "qt  ")) return "video/quicktime";
    return "video/mp4";
  }
  // WebM and Matroska begin with the same four bytes; only the document type named in the header
  // tells them apart. The search is limited to the first 64 bytes, and without a hit the signature
  // table later answers "video/x-matroska".
  if (has_at(bytes, 0, "\x1A\x45\xDF\xA3")) {
    std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                          bytes.size() < 64 ? bytes.size() : 64);
    if (head.find("webm") != std::string_view::npos) return "video/webm";
  }
  return std::nullopt;
}

// The start of an HTML document: optional white space, then one of the usual
// opening tags (any case) followed by a blank or '>'.
bool looks_like_html(std::span<const uint8_t> bytes) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  // Content of nothing but white space moves start to the end, where each tag is too long to fit
  // and the answer is false.
  size_t start = 0;
  while (start < bytes.size() &&
         (bytes[start] == ' ' || bytes[start] == '\t' || bytes[start] == '\n' ||
          bytes[start] == '\r' || bytes[start] == '\f')) {
    ++start;
  }
  for (std::string_view tag : kTags) {
    // The extra 1 is for the character after the tag, which has to be there: the two bytes "<P"
    // alone are not taken for HTML.
    if (bytes.size() < start + tag.size() + 1) continue;
    bool same = true;
    for (size_t i = 0; i < tag.size() && same; ++i) {
      // The tags are stored in capitals, so only the content is raised. Its bytes are unsigned,
      // which keeps the argument within the range std::toupper accepts.
      same = std::toupper(bytes[start + i]) == static_cast<unsigned char>(tag[i]);
    }
    if (!same) continue;
    uint8_t next = bytes[start + tag.size()];
    // A wrong next character does not end the search, because a longer tag may still fit: "<BODY>"
    // fails at "<B" with 'O' following and is then found as "<BODY".
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> mime_type_from_content(std::span<const uint8_t> bytes) {
  // This has to come before the table, whose entry for the Matroska bytes would otherwise claim
  // WebM files too.
  if (auto type = container_type(bytes)) return type;
  // The first hit wins, so a longer signature must stand before a shorter one it begins with:
  // "#!AMR" is listed ahead of "#!", or AMR audio would be reported as a shell script.
  for (const auto& magic : kMagic) {
    if (has_at(bytes, magic.offset, magic.bytes)) return magic.type;
  }
  if (looks_like_html(bytes)) return "text/html";
  return std::nullopt;
}

std::string_view mime_type_from_extension(std::string_view path) {
  // The last dot counts, so "app.min.js" gives "js". Without a dot the whole path is compared, and
  // a dot in a directory name, as in "/a.b/c", gives "b/c", which matches nothing. The comparison
  // is case-sensitive: "A.CSS" ends at the default.
  size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "bin") return "application/octet-stream";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

std::string mime_type_for(std::span<const uint8_t> bytes, std::string_view path) {
  // Decided before the content is looked at, since an SVG file often starts with "<?xml" and would
  // be sent as "text/xml".
  if (path.ends_with(".svg")) return std::string(mime_type_from_extension(path));
  auto by_content = mime_type_from_content(bytes);
  // Content outranks the name: PNG bytes requested as "logo.js" are sent as "image/png".
  if (by_content && *by_content != "text/plain") return std::string(*by_content);
  return std::string(mime_type_from_extension(path));
}

}  // namespace trelvanix::app_config
