#include "mediatype/media_type.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/expected.h"
#include "base/numbers.h"

namespace mediatype {
namespace {

using base::Unexpected;

// RFC 2045 section 5.1: the characters that end a token.
constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

bool IsTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && kTSpecials.find(c) == kTSpecials.npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// RFC 2231 section 7: attribute-char, the characters an extended value may
// hold without percent-encoding.
bool IsAttributeChar(char c) {
  return IsTokenChar(c) && c != '*' && c != '\'' && c != '%';
}

// White space allowed around the parts: ASCII blanks and line breaks. The
// media types this code reads come from single lines, so folding does not
// need to be undone.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f';
}

void SkipSpace(std::string_view& text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
}

bool ConsumePrefix(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// Removes and returns the longest token at the start of `text` (maybe empty).
std::string_view ConsumeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && IsTokenChar(text[n])) ++n;
  const std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// Removes a quoted-string (RFC 822 section 3.3, as RFC 2045 uses it) from the
// start of `text`, which begins with the opening quote, and returns its
// content with quoted-pairs resolved. A bare CR or LF (no folding here) or a
// missing closing quote is an error.
std::optional<std::string> ConsumeQuotedString(std::string_view& text) {
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\') {
      if (++i == text.size() || text[i] == '\r' || text[i] == '\n') {
        return std::nullopt;
      }
      value += text[i];
      continue;
    }
    value += c;
  }
  return std::nullopt;
}

// Decodes an RFC 2231 extended-initial-value: charset "'" language "'"
// percent-encoded bytes. Only the charsets utf-8 and us-ascii are known;
// the language is not kept.
std::optional<std::string> DecodeExtendedValue(std::string_view text) {
  const std::size_t first = text.find('\'');
  if (first == text.npos) return std::nullopt;
  const std::size_t second = text.find('\'', first + 1);
  if (second == text.npos) return std::nullopt;
  const std::string charset = base::AsciiLower(text.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return base::PercentDecode(text.substr(second + 1));
}

// Reads an RFC 2231 section number: "0" or up to nine digits without a
// leading zero.
std::optional<std::size_t> ParseSection(std::string_view digits) {
  if (digits.size() > 9) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  return base::ParseDecimal<std::size_t>(digits);
}

// One parameter as written, its name lower-cased.
struct RawParameter {
  std::string name;
  std::string value;
};

// The RFC 2231 pieces given for one parameter name.
struct ParameterPieces {
  std::optional<std::string> extended;  // name*=charset'lang'value
  // name*N= (encoded false) and name*N*= (encoded true), by section number.
  std::map<std::size_t, std::pair<bool, std::string>> sections;
};

// Joins the pieces of one parameter (RFC 2231 sections 3 and 4).
base::Expected<std::string, MediaTypeError> JoinPieces(
    const ParameterPieces& pieces) {
  if (pieces.extended) {
    if (!pieces.sections.empty()) {
      return Unexpected{MediaTypeError::kDuplicateParameter};
    }
    std::optional<std::string> value = DecodeExtendedValue(*pieces.extended);
    if (!value) return Unexpected{MediaTypeError::kInvalidParameter};
    return std::move(*value);
  }
  std::string joined;
  std::size_t expected_section = 0;
  for (const auto& [section, piece] : pieces.sections) {
    // Sections are numbered from 0 without gaps.
    if (section != expected_section++) {
      return Unexpected{MediaTypeError::kInvalidParameter};
    }
    const auto& [encoded, text] = piece;
    if (!encoded) {
      joined += text;
      continue;
    }
    std::optional<std::string> value =
        section == 0 ? DecodeExtendedValue(text) : base::PercentDecode(text);
    if (!value) return Unexpected{MediaTypeError::kInvalidParameter};
    joined += *value;
  }
  return joined;
}

// Reads the parameters after the type: each ";" name "=" value, with white
// space around the parts; a rest of only semicolons and white space ends the
// list. `text` is empty or begins with ";".
base::Expected<std::vector<RawParameter>, MediaTypeError> ParseParameters(
    std::string_view text) {
  std::vector<RawParameter> params;
  while (!text.empty()) {
    if (text.find_first_not_of("; \t\r\n\v\f") == text.npos) break;
    text.remove_prefix(1);  // The ";".
    SkipSpace(text);
    const std::string_view name = ConsumeToken(text);
    SkipSpace(text);
    if (name.empty() || !ConsumePrefix(text, '=')) {
      return Unexpected{MediaTypeError::kInvalidParameter};
    }
    SkipSpace(text);
    std::string value;
    if (!text.empty() && text.front() == '"') {
      std::optional<std::string> quoted = ConsumeQuotedString(text);
      if (!quoted) return Unexpected{MediaTypeError::kInvalidParameter};
      value = std::move(*quoted);
    } else {
      value = std::string(ConsumeToken(text));
      if (value.empty()) return Unexpected{MediaTypeError::kInvalidParameter};
    }
    SkipSpace(text);
    if (!text.empty() && text.front() != ';') {
      return Unexpected{MediaTypeError::kInvalidParameter};
    }
    std::string lower_name = base::AsciiLower(name);
    for (const RawParameter& earlier : params) {
      if (earlier.name == lower_name) {
        return Unexpected{MediaTypeError::kDuplicateParameter};
      }
    }
    params.push_back({std::move(lower_name), std::move(value)});
  }
  return params;
}

}  // namespace

base::Expected<MediaType, MediaTypeError> ParseMediaType(
    std::string_view text) {
  SkipSpace(text);
  const std::string_view major = ConsumeToken(text);
  if (major.empty()) return Unexpected{MediaTypeError::kNoMediaType};
  MediaType result;
  result.type = base::AsciiLower(major);
  if (ConsumePrefix(text, '/')) {
    const std::string_view minor = ConsumeToken(text);
    if (minor.empty()) return Unexpected{MediaTypeError::kInvalidMediaType};
    result.type += '/';
    result.type += base::AsciiLower(minor);
  }
  SkipSpace(text);
  if (!text.empty() && text.front() != ';') {
    return Unexpected{MediaTypeError::kInvalidMediaType};
  }

  auto raw = ParseParameters(text);
  if (!raw) return Unexpected{raw.error()};

  // Plain parameters and joined RFC 2231 ones, kept sorted by name. A name
  // given both plainly and in RFC 2231 form counts as named twice.
  std::map<std::string, std::string> params;
  std::map<std::string, ParameterPieces> pieces;
  for (RawParameter& param : *raw) {
    const std::size_t star = param.name.find('*');
    if (star == std::string::npos) {
      params.emplace(std::move(param.name), std::move(param.value));
      continue;
    }
    std::string base_name = param.name.substr(0, star);
    std::string_view suffix = std::string_view(param.name).substr(star + 1);
    if (base_name.empty()) return Unexpected{MediaTypeError::kInvalidParameter};
    ParameterPieces& entry = pieces[std::move(base_name)];
    if (suffix.empty()) {
      entry.extended = std::move(param.value);
      continue;
    }
    const bool encoded = suffix.back() == '*';
    if (encoded) suffix.remove_suffix(1);
    const std::optional<std::size_t> section = ParseSection(suffix);
    if (!section) return Unexpected{MediaTypeError::kInvalidParameter};
    // "name*1" and "name*1*" give the same section twice.
    if (!entry.sections.try_emplace(*section, encoded, std::move(param.value))
             .second) {
      return Unexpected{MediaTypeError::kDuplicateParameter};
    }
  }
  for (const auto& [name, entry] : pieces) {
    auto joined = JoinPieces(entry);
    if (!joined) return Unexpected{joined.error()};
    if (!params.emplace(name, std::move(*joined)).second) {
      return Unexpected{MediaTypeError::kDuplicateParameter};
    }
  }
  result.params.assign(std::make_move_iterator(params.begin()),
                       std::make_move_iterator(params.end()));
  return result;
}

std::string FormatMediaType(const MediaType& media_type) {
  const std::string_view type = media_type.type;
  const std::size_t slash = type.find('/');
  if (!IsToken(type.substr(0, slash)) ||
      (slash != type.npos && !IsToken(type.substr(slash + 1)))) {
    return "";
  }
  std::string out = base::AsciiLower(type);

  std::vector<const std::pair<std::string, std::string>*> params;
  params.reserve(media_type.params.size());
  for (const auto& param : media_type.params) params.push_back(&param);
  std::stable_sort(
      params.begin(), params.end(),
      [](const auto* a, const auto* b) { return a->first < b->first; });

  for (const auto* param : params) {
    const auto& [name, value] = *param;
    if (!IsToken(name)) return "";
    out += "; ";
    out += base::AsciiLower(name);
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
      return c >= 0x20 && c <= 0x7E;
    });
    if (!printable) {
      // RFC 2231 section 4: name*=charset'language'percent-encoded.
      out += "*=utf-8''";
      for (char c : value) {
        if (IsAttributeChar(c)) {
          out += c;
          continue;
        }
        base::AppendPercentEncoded(out, static_cast<unsigned char>(c));
      }
    } else if (IsToken(value)) {
      out += '=';
      out += value;
    } else {
      out += "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

}  // namespace mediatype
