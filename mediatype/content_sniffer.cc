#include "mediatype/content_sniffer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ascii.h"

namespace mediatype {
namespace {

// Signatures after the WHATWG MIME Sniffing Standard (sections 6 and 7.1),
// tried in table order; the first that matches decides.

constexpr std::size_t kMaxSniffBytes = 512;

enum class Test {
  // The bytes begin with `pattern`, written as hexadecimal bytes separated
  // by single spaces; "??" matches any byte but needs one to be there.
  kBytes,
  // From the first non-white-space byte: `pattern` (text), where the letters
  // A to Z match either case, then a 0x20 or 0x3E.
  kHtmlTag,
  // An ISO BMFF "ftyp" box naming the "mp4" brand (section 6.2.1).
  kMp4,
  // No binary data bytes from the first non-white-space byte on.
  kPlainText,
};

struct Signature {
  Test test;
  std::string_view pattern;
  // Whether the test starts at the first byte that is not 09 0A 0C 0D 20.
  bool skip_space;
  std::string_view media_type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainUtf8 = "text/plain; charset=utf-8";

constexpr Signature kSignatures[] = {
    {Test::kHtmlTag, "<!DOCTYPE HTML", true, kHtml},  // 1
    {Test::kHtmlTag, "<HTML", true, kHtml},
    {Test::kHtmlTag, "<HEAD", true, kHtml},
    {Test::kHtmlTag, "<SCRIPT", true, kHtml},
    {Test::kHtmlTag, "<IFRAME", true, kHtml},  // 5
    {Test::kHtmlTag, "<H1", true, kHtml},
    {Test::kHtmlTag, "<DIV", true, kHtml},
    {Test::kHtmlTag, "<FONT", true, kHtml},
    {Test::kHtmlTag, "<TABLE", true, kHtml},
    {Test::kHtmlTag, "<A", true, kHtml},  // 10
    {Test::kHtmlTag, "<STYLE", true, kHtml},
    {Test::kHtmlTag, "<TITLE", true, kHtml},
    {Test::kHtmlTag, "<B", true, kHtml},
    {Test::kHtmlTag, "<BODY", true, kHtml},
    {Test::kHtmlTag, "<BR", true, kHtml},  // 15
    {Test::kHtmlTag, "<P", true, kHtml},
    {Test::kHtmlTag, "<!--", true, kHtml},
    {Test::kBytes, "3C 3F 78 6D 6C", true, "text/xml; charset=utf-8"},
    {Test::kBytes, "25 50 44 46 2D", false, "application/pdf"},
    {Test::kBytes, "25 21 50 53 2D 41 64 6F 62 65 2D", false,  // 20
     "application/postscript"},
    {Test::kBytes, "FE FF ?? ??", false, "text/plain; charset=utf-16be"},
    {Test::kBytes, "FF FE ?? ??", false, "text/plain; charset=utf-16le"},
    {Test::kBytes, "EF BB BF ??", false, kPlainUtf8},
    {Test::kBytes, "00 00 01 00", false, "image/x-icon"},
    {Test::kBytes, "00 00 02 00", false, "image/x-icon"},  // 25
    {Test::kBytes, "42 4D", false, "image/bmp"},
    {Test::kBytes, "47 49 46 38 37 61", false, "image/gif"},
    {Test::kBytes, "47 49 46 38 39 61", false, "image/gif"},
    {Test::kBytes, "52 49 46 46 ?? ?? ?? ?? 57 45 42 50 56 50", false,
     "image/webp"},
    {Test::kBytes, "89 50 4E 47 0D 0A 1A 0A", false, "image/png"},  // 30
    {Test::kBytes, "FF D8 FF", false, "image/jpeg"},
    {Test::kBytes, "2E 73 6E 64", false, "audio/basic"},
    {Test::kBytes, "46 4F 52 4D ?? ?? ?? ?? 41 49 46 46", false, "audio/aiff"},
    {Test::kBytes, "49 44 33", false, "audio/mpeg"},
    {Test::kBytes, "4F 67 67 53 00", false, "application/ogg"},  // 35
    {Test::kBytes, "4D 54 68 64 00 00 00 06", false, "audio/midi"},
    {Test::kBytes, "52 49 46 46 ?? ?? ?? ?? 41 56 49 20", false, "video/avi"},
    {Test::kBytes, "52 49 46 46 ?? ?? ?? ?? 57 41 56 45", false, "audio/wave"},
    {Test::kMp4, "", false, "video/mp4"},
    {Test::kBytes, "1A 45 DF A3", false, "video/webm"},  // 40
    {Test::kBytes,
     "?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? "
     "?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? 4C 50",
     false, "application/vnd.ms-fontobject"},
    {Test::kBytes, "00 01 00 00", false, "font/ttf"},
    {Test::kBytes, "4F 54 54 4F", false, "font/otf"},
    {Test::kBytes, "74 74 63 66", false, "font/collection"},
    {Test::kBytes, "77 4F 46 46", false, "font/woff"},  // 45
    {Test::kBytes, "77 4F 46 32", false, "font/woff2"},
    {Test::kBytes, "1F 8B 08", false, "application/x-gzip"},
    {Test::kBytes, "50 4B 03 04", false, "application/zip"},
    {Test::kBytes, "52 61 72 21 1A 07 00", false,
     "application/x-rar-compressed"},
    {Test::kBytes, "52 61 72 21 1A 07 01 00", false,  // 50
     "application/x-rar-compressed"},
    {Test::kBytes, "00 61 73 6D", false, "application/wasm"},
    {Test::kPlainText, "", true, kPlainUtf8},
};

// What PatternByte gives for "??", and for two characters that are neither
// that nor two hexadecimal digits.
constexpr int kAnyByte = -1;
constexpr int kNoByte = -2;

// The byte that a pattern writes at `at` and the character after it: its
// value for "XX" (hexadecimal), kAnyByte for "??", otherwise kNoByte.
constexpr int PatternByte(std::string_view pattern, std::size_t at) {
  if (pattern[at] == '?' && pattern[at + 1] == '?') return kAnyByte;
  const int high = base::HexDigitValue(pattern[at]);
  const int low = base::HexDigitValue(pattern[at + 1]);
  return high < 0 || low < 0 ? kNoByte : high * 16 + low;
}

// A byte pattern is one or more "XX" or "??", separated by single spaces.
constexpr bool IsBytePattern(std::string_view pattern) {
  if (pattern.size() % 3 != 2) return false;
  for (std::size_t i = 0; i < pattern.size(); i += 3) {
    if (PatternByte(pattern, i) == kNoByte) return false;
    if (i + 2 < pattern.size() && pattern[i + 2] != ' ') return false;
  }
  return true;
}

constexpr bool SignaturesAreWellFormed() {
  for (const Signature& signature : kSignatures) {
    switch (signature.test) {
      case Test::kBytes:
        if (!IsBytePattern(signature.pattern)) return false;
        break;
      case Test::kHtmlTag:
        if (signature.pattern.empty() || !signature.skip_space) return false;
        break;
      case Test::kMp4:
      case Test::kPlainText:
        if (!signature.pattern.empty()) return false;
        break;
    }
    if (signature.media_type.empty()) return false;
  }
  return true;
}
static_assert(SignaturesAreWellFormed());

bool MatchesBytes(std::string_view pattern, std::string_view data) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < pattern.size(); i += 3, ++offset) {
    if (offset >= data.size()) return false;
    const int byte = PatternByte(pattern, i);
    if (byte != kAnyByte && static_cast<unsigned char>(data[offset]) != byte) {
      return false;
    }
  }
  return true;
}

bool MatchesHtmlTag(std::string_view tag, std::string_view data) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto byte = static_cast<unsigned char>(data[i]);
    if (tag[i] >= 'A' && tag[i] <= 'Z') byte &= 0xDF;
    if (byte != static_cast<unsigned char>(tag[i])) return false;
  }
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool MatchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    box_size = (box_size << 8) | static_cast<unsigned char>(data[i]);
  }
  if (box_size > data.size() || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t offset = 8; offset < box_size; offset += 4) {
    // Bytes 12 to 15 hold the major brand's version, not a brand.
    if (offset == 12) continue;
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

bool MatchesPlainText(std::string_view data) {
  for (const char c : data) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) ||
        (byte >= 0x1C && byte <= 0x1F)) {
      return false;
    }
  }
  return true;
}

bool Matches(const Signature& signature, std::string_view data) {
  switch (signature.test) {
    case Test::kBytes:
      return MatchesBytes(signature.pattern, data);
    case Test::kHtmlTag:
      return MatchesHtmlTag(signature.pattern, data);
    case Test::kMp4:
      return MatchesMp4(data);
    case Test::kPlainText:
      return MatchesPlainText(data);
  }
  return false;
}

}  // namespace

std::string_view SniffMediaType(std::string_view data) {
  data = data.substr(0, kMaxSniffBytes);
  // 0x0B is not white space here (MIME Sniffing section 3).
  const std::size_t first_non_space =
      data.find_first_not_of(base::kAsciiWhitespace);
  const std::string_view from_non_space = first_non_space == data.npos
                                              ? std::string_view()
                                              : data.substr(first_non_space);
  for (const Signature& signature : kSignatures) {
    if (Matches(signature, signature.skip_space ? from_non_space : data)) {
      return signature.media_type;
    }
  }
  return "application/octet-stream";
}

}  // namespace mediatype
