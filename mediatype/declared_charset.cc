#include "mediatype/declared_charset.h"

#include <cstddef>
#include <iterator>
#include <string_view>

#include "base/ascii.h"

namespace mediatype {
namespace {

struct Label {
  std::string_view label;  // lower case, as the table writes it
  std::string_view encoding;
};

// The WHATWG Encoding Standard's labels (section 4.2, "Names and labels"),
// grouped by encoding in the table's order.
constexpr Label kLabels[] = {
    // The Encoding
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    // Legacy single-byte encodings
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    // Legacy multi-byte Chinese (simplified) encodings
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    // Legacy multi-byte Chinese (traditional) encodings
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    // Legacy multi-byte Japanese encodings
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    // Legacy multi-byte Korean encodings
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    // Legacy miscellaneous encodings
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

constexpr std::string_view kUtf8 = "UTF-8";
constexpr std::string_view kUtf16Be = "UTF-16BE";
constexpr std::string_view kUtf16Le = "UTF-16LE";

// Lookups lower-case only the label they are given, so the table must be in
// lower case already; no label may stand twice; and every encoding's name
// is one of its own labels, which keeps a misspelt name from going
// unnoticed. (Written to stay within the compilers' budgets for constant
// evaluation.)
constexpr bool LabelsAreWellFormed() {
  constexpr std::size_t kRows = std::size(kLabels);
  for (std::size_t i = 0; i < kRows; ++i) {
    const Label& row = kLabels[i];
    if (row.label.empty() || row.encoding.empty()) return false;
    for (const char c : row.label) {
      if (c != base::AsciiLower(c)) return false;
    }
    for (std::size_t j = i + 1; j < kRows; ++j) {
      const std::string_view other = kLabels[j].label;
      if (other.size() == row.label.size() && other[0] == row.label[0] &&
          other == row.label) {
        return false;
      }
    }
    // The labels of an encoding stand together, so each group is checked
    // once, at its first row.
    if (i > 0 && kLabels[i - 1].encoding == row.encoding) continue;
    bool named = false;
    for (std::size_t j = i; j < kRows && kLabels[j].encoding == row.encoding;
         ++j) {
      named = named || base::EqualsIgnoreCase(kLabels[j].label, row.encoding);
    }
    if (!named) return false;
  }
  return true;
}
static_assert(LabelsAreWellFormed());

// The first place from `at` on that is not ASCII white space, or the end.
std::size_t SkipWhitespace(std::string_view text, std::size_t at) {
  while (at < text.size() && base::IsAsciiWhitespace(text[at])) ++at;
  return at;
}

// The HTML standard's "extracting a character encoding from a meta
// element", over the value of a "content" attribute: the encoding of the
// first "charset" followed by "=" (white space allowed around it), or empty.
std::string_view CharsetFromContent(std::string_view content) {
  std::size_t at = 0;
  for (;;) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = at; i + 7 <= content.size(); ++i) {
      if (base::EqualsIgnoreCase(content.substr(i, 7), "charset")) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) return {};
    at = found + 7;
    at = SkipWhitespace(content, at);
    // Another "charset" may follow this one, which had no "=".
    if (at < content.size() && content[at] == '=') break;
  }
  ++at;
  at = SkipWhitespace(content, at);
  if (at == content.size()) return {};
  const char first = content[at];
  if (first == '"' || first == '\'') {
    const std::size_t close = content.find(first, at + 1);
    if (close == std::string_view::npos) return {};
    return EncodingForLabel(content.substr(at + 1, close - at - 1));
  }
  std::size_t end = at;
  while (end < content.size() && !base::IsAsciiWhitespace(content[end]) &&
         content[end] != ';') {
    ++end;
  }
  return EncodingForLabel(content.substr(at, end - at));
}

// The HTML standard's prescan of a byte stream for its encoding, walking a
// position through the bytes. Running out of them anywhere ends the
// prescan without an answer, since what the rest of a tag would have said
// is not known: every step that runs out leaves the position at the end,
// which ends the walk.
class Prescan {
 public:
  explicit Prescan(std::string_view data) : data_(data) {}

  std::string_view Run() {
    // An XML declaration written in UTF-16, which ASCII scanning would not
    // see, settles it before anything else.
    if (data_.starts_with(std::string_view("<\0?\0x\0", 6))) return kUtf16Le;
    if (data_.starts_with(std::string_view("\0<\0?\0x", 6))) return kUtf16Be;
    for (; at_ < data_.size(); ++at_) {
      if (data_[at_] != '<') continue;
      const std::string_view rest = data_.substr(at_);
      if (rest.starts_with("<!--")) {
        // The "-->" may share its dashes with the "<!--".
        const std::size_t end = rest.find("-->", 2);
        at_ = end == std::string_view::npos ? data_.size() : at_ + end + 2;
      } else if (base::StartsWithIgnoreCase(rest, "<meta") && rest.size() > 5 &&
                 (base::IsAsciiWhitespace(rest[5]) || rest[5] == '/')) {
        at_ += 5;
        const std::string_view encoding = ReadMeta();
        if (!encoding.empty()) return encoding;
      } else if (IsTagStart(rest)) {
        while (at_ < data_.size() && !base::IsAsciiWhitespace(data_[at_]) &&
               data_[at_] != '>') {
          ++at_;
        }
        // The tag's attributes are read only to step over them, since a
        // quoted value may hold a ">".
        while (ReadAttribute().found == Found::kAttribute) {
        }
      } else if (rest.starts_with("<!") || rest.starts_with("</") ||
                 rest.starts_with("<?")) {
        const std::size_t end = rest.find('>', 1);
        at_ = end == std::string_view::npos ? data_.size() : at_ + end;
      }
    }
    return {};
  }

 private:
  enum class Found { kAttribute, kTagEnd, kInputEnd };

  // What "get an attribute" found. The name and value are the bytes as
  // written: the standard lower-cases them, which every comparison here
  // does instead.
  struct Attribute {
    Found found = Found::kInputEnd;
    std::string_view name;
    std::string_view value;
  };

  // A start or end tag: "<", perhaps "/", then an ASCII letter.
  static bool IsTagStart(std::string_view rest) {
    std::size_t letter = rest.starts_with("</") ? 2 : 1;
    if (!rest.starts_with('<') || letter >= rest.size()) return false;
    const char c = base::AsciiLower(rest[letter]);
    return c >= 'a' && c <= 'z';
  }

  // The encoding that a <meta> declares, read from just after its name up
  // to its ">"; empty when it declares none or the bytes end inside it.
  std::string_view ReadMeta() {
    bool seen_http_equiv = false;
    bool seen_content = false;
    bool seen_charset = false;
    bool got_pragma = false;
    // Whether the encoding came from "content", and so counts only with an
    // "http-equiv" of "content-type".
    bool need_pragma = false;
    // A "charset" attribute with an unknown label leaves the encoding
    // empty yet set, which keeps a later "content" from setting it.
    bool charset_set = false;
    std::string_view charset;
    for (;;) {
      const Attribute attribute = ReadAttribute();
      if (attribute.found == Found::kInputEnd) return {};
      if (attribute.found == Found::kTagEnd) break;
      // Only the first of several attributes of one name counts.
      if (base::EqualsIgnoreCase(attribute.name, "http-equiv")) {
        if (seen_http_equiv) continue;
        seen_http_equiv = true;
        got_pragma = base::EqualsIgnoreCase(attribute.value, "content-type");
      } else if (base::EqualsIgnoreCase(attribute.name, "content")) {
        if (seen_content) continue;
        seen_content = true;
        const std::string_view found = CharsetFromContent(attribute.value);
        if (!found.empty() && !charset_set) {
          charset = found;
          charset_set = true;
          need_pragma = true;
        }
      } else if (base::EqualsIgnoreCase(attribute.name, "charset")) {
        if (seen_charset) continue;
        seen_charset = true;
        charset = EncodingForLabel(attribute.value);
        charset_set = true;
        need_pragma = false;
      }
    }
    if (charset.empty() || (need_pragma && !got_pragma)) return {};
    // A page cannot be in UTF-16 if its ASCII bytes declared it.
    if (charset == kUtf16Be || charset == kUtf16Le) return kUtf8;
    if (charset == "x-user-defined") return "windows-1252";
    return charset;
  }

  // The HTML standard's "get an attribute", from the position to the end of
  // the attribute's value; at a ">" that ends the tag, the position stays
  // on it.
  Attribute ReadAttribute() {
    while (at_ < data_.size() &&
           (base::IsAsciiWhitespace(data_[at_]) || data_[at_] == '/')) {
      ++at_;
    }
    if (at_ == data_.size()) return {};
    if (data_[at_] == '>') return {Found::kTagEnd, {}, {}};

    // The name runs to "=", white space, "/" or ">", though a name may
    // begin with "=".
    const std::size_t name_start = at_;
    for (;; ++at_) {
      if (at_ == data_.size()) return {};
      const char c = data_[at_];
      if (c == '=' && at_ > name_start) break;
      if (base::IsAsciiWhitespace(c) || c == '/' || c == '>') break;
    }
    const std::string_view name = data_.substr(name_start, at_ - name_start);
    at_ = SkipWhitespace(data_, at_);
    if (at_ == data_.size()) return {};
    if (data_[at_] != '=') return {Found::kAttribute, name, {}};
    ++at_;
    at_ = SkipWhitespace(data_, at_);
    if (at_ == data_.size()) return {};

    const char first = data_[at_];
    if (first == '"' || first == '\'') {
      const std::size_t close = data_.find(first, at_ + 1);
      if (close == std::string_view::npos) {
        at_ = data_.size();
        return {};
      }
      const std::string_view value = data_.substr(at_ + 1, close - at_ - 1);
      at_ = close + 1;
      return {Found::kAttribute, name, value};
    }
    if (first == '>') return {Found::kAttribute, name, {}};
    const std::size_t value_start = at_;
    for (++at_; at_ < data_.size(); ++at_) {
      if (base::IsAsciiWhitespace(data_[at_]) || data_[at_] == '>') {
        return {Found::kAttribute, name,
                data_.substr(value_start, at_ - value_start)};
      }
    }
    return {};
  }

  std::string_view data_;
  std::size_t at_ = 0;
};

}  // namespace

std::string_view EncodingForLabel(std::string_view label) {
  label = base::Trim(label, base::kAsciiWhitespace);
  for (const Label& row : kLabels) {
    if (base::EqualsIgnoreCase(label, row.label)) return row.encoding;
  }
  return {};
}

std::string_view HtmlDeclaredCharset(std::string_view head) {
  return Prescan(head.substr(0, kDeclaredCharsetBytes)).Run();
}

std::string_view CssDeclaredCharset(std::string_view head) {
  head = head.substr(0, kDeclaredCharsetBytes);
  constexpr std::string_view kRuleStart = "@charset \"";
  if (!head.starts_with(kRuleStart)) return {};
  // The label holds neither '"' nor ';', and '";' must follow it at once.
  const std::size_t end = head.find_first_of("\";", kRuleStart.size());
  if (end == std::string_view::npos || head.substr(end, 2) != "\";") return {};
  const std::string_view encoding =
      EncodingForLabel(head.substr(kRuleStart.size(), end - kRuleStart.size()));
  if (encoding == kUtf16Be || encoding == kUtf16Le) return kUtf8;
  return encoding;
}

namespace {

// The types that a file's own declaration may change, what they become, and
// how the declaration is found.
struct Yielding {
  std::string_view media_type;
  std::string_view without_charset;
  std::string_view (*declared)(std::string_view head);
};

constexpr Yielding kYielding[] = {
    {"text/html; charset=utf-8", "text/html", HtmlDeclaredCharset},
    {"text/css; charset=utf-8", "text/css", CssDeclaredCharset},
};

constexpr std::string_view kByteOrderMarks[] = {"\xEF\xBB\xBF", "\xFE\xFF",
                                                "\xFF\xFE"};

}  // namespace

bool MayDeclareCharset(std::string_view media_type) {
  for (const Yielding& row : kYielding) {
    if (row.media_type == media_type) return true;
  }
  return false;
}

std::string_view TypeForDeclaredCharset(std::string_view media_type,
                                        std::string_view head) {
  for (const std::string_view mark : kByteOrderMarks) {
    if (head.starts_with(mark)) return media_type;
  }
  for (const Yielding& row : kYielding) {
    if (row.media_type != media_type) continue;
    const std::string_view declared = row.declared(head);
    if (declared.empty() || declared == kUtf8 || declared == kUtf16Be ||
        declared == kUtf16Le) {
      return media_type;
    }
    return row.without_charset;
  }
  return media_type;
}

}  // namespace mediatype
