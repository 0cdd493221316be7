#include "mediatype/media_type_table.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/expected.h"
#include "base/fd.h"
#include "mediatype/media_type.h"

namespace mediatype {
namespace {

// Stored before anything else; the globs file cannot replace them, type
// files can.
constexpr std::pair<std::string_view, std::string_view> kBuiltinRows[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// A line holds at most this many bytes, its line feed included.
constexpr std::size_t kMaxLineBytes = 65536;

// The whole content of the file at `path`, or the errno of opening it. A
// read that fails after the opening ends the reading: the bytes after the
// last line feed read so far are dropped, so that a line cut short is not
// taken for a whole one, and the complete lines before it stand.
base::ErrnoOr<std::string> ReadFile(const std::string& path) {
  int raw_fd;
  do {
    raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw_fd < 0 && errno == EINTR);
  if (raw_fd < 0) return base::Unexpected(errno);
  const base::Fd fd(raw_fd);

  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::size_t last_lf = contents.rfind('\n');
      contents.resize(last_lf == std::string::npos ? 0 : last_lf + 1);
      break;
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return contents;
}

// True for a failure to open that says nothing lasting about the file: the
// process or the system is out of descriptors or memory for now, or the call
// was interrupted or refused for the moment.
bool IsPassingFailure(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// Calls `on_line` for each line of `contents`, without its line feed and
// without a carriage return before it; a last line without a line feed
// counts. A line longer than kMaxLineBytes (its line feed counted, so more
// than 65,535 bytes before it, with or without a line feed after them) ends
// the reading of the file: the lines before it stand, it and all after it
// are passed over.
template <typename OnLine>
void ForEachLine(std::string_view contents, OnLine on_line) {
  while (!contents.empty()) {
    const std::size_t lf = contents.find('\n');
    const std::size_t length = lf == contents.npos ? contents.size() : lf;
    if (length + 1 > kMaxLineBytes) return;
    std::string_view line = contents.substr(0, length);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    contents.remove_prefix(lf == contents.npos ? length : length + 1);
  }
}

// One UTF-8 sequence decoded from the front of some text.
struct DecodedChar {
  char32_t code_point;  // meaningful only when valid
  std::size_t length;   // bytes taken; 1 for an invalid byte
  bool valid;
};

// Decodes the UTF-8 sequence at the start of the non-empty `text`. Overlong
// forms, surrogates and code points above U+10FFFF are invalid; an invalid
// sequence yields its first byte alone.
DecodedChar DecodeUtf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  char32_t code_point;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return {0, 1, false};
  }
  if (text.size() < length) return {0, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) return {0, 1, false};
    code_point = (code_point << 6) | (byte & 0x3Fu);
  }
  if (code_point < minimum || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return {0, 1, false};
  }
  return {code_point, length, true};
}

void AppendUtf8(char32_t code_point, std::string& out) {
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (code_point < 0x80) {
    out += byte(code_point);
  } else if (code_point < 0x800) {
    out += byte(0xC0 | (code_point >> 6));
    out += byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += byte(0xE0 | (code_point >> 12));
    out += byte(0x80 | ((code_point >> 6) & 0x3F));
    out += byte(0x80 | (code_point & 0x3F));
  } else {
    out += byte(0xF0 | (code_point >> 18));
    out += byte(0x80 | ((code_point >> 12) & 0x3F));
    out += byte(0x80 | ((code_point >> 6) & 0x3F));
    out += byte(0x80 | (code_point & 0x3F));
  }
}

// Unicode White_Space: the characters at which type-file lines are split.
bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Splits `line` into the fields between runs of Unicode white space. Bytes
// that are not valid UTF-8 are not white space.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  bool in_field = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const DecodedChar c = DecodeUtf8(line.substr(i));
    const bool space = c.valid && IsUnicodeSpace(c.code_point);
    if (space && in_field) fields.push_back(line.substr(start, i - start));
    if (!space && !in_field) start = i;
    in_field = !space;
    i += c.length;
  }
  if (in_field) fields.push_back(line.substr(start));
  return fields;
}

// The C.UTF-8 locale for the Unicode lower-case mapping; null if the system
// lacks it, and then only ASCII letters are lowered. Made once, never freed.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

char32_t ToLower(char32_t c) {
  if (c < 0x80) {
    return static_cast<char32_t>(base::AsciiLower(static_cast<char>(c)));
  }
  const locale_t locale = Utf8Locale();
  if (locale == nullptr) return c;
  const auto lower =
      static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
  if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) return c;
  return lower;
}

// Lower-cases an extension: ASCII letters only when every byte is below
// 0x80, otherwise every UTF-8 character by the Unicode lower-case mapping;
// bytes that are not valid UTF-8 are kept as they are.
std::string LowerExtension(std::string_view extension) {
  const bool ascii =
      std::all_of(extension.begin(), extension.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return base::AsciiLower(extension);
  std::string out;
  out.reserve(extension.size());
  while (!extension.empty()) {
    const DecodedChar c = DecodeUtf8(extension);
    if (c.valid) {
      AppendUtf8(ToLower(c.code_point), out);
    } else {
      out += extension.front();
    }
    extension.remove_prefix(c.length);
  }
  return out;
}

bool HasParameter(const MediaType& media_type, std::string_view name) {
  return std::any_of(media_type.params.begin(), media_type.params.end(),
                     [name](const auto& param) { return param.first == name; });
}

}  // namespace

MediaTypeTablePaths SystemMediaTypeTablePaths() {
  return {
      .globs = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      .type_files = {"/etc/mime.types", "/etc/apache2/mime.types",
                     "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"},
  };
}

MediaTypeTable MediaTypeTable::Build(const MediaTypeTablePaths& paths) {
  MediaTypeTable table;
  for (const auto& [extension, media_type] : kBuiltinRows) {
    table.exact_.insert_or_assign(std::string(extension),
                                  std::string(media_type));
    table.lower_.insert_or_assign(LowerExtension(extension),
                                  std::string(media_type));
  }
  // The first globs file that opens is the only system table read, even
  // when it holds no rows.
  for (const std::string& path : paths.globs) {
    base::ErrnoOr<std::string> contents = ReadFile(path);
    if (contents) {
      table.ReadGlobs(*contents);
      return table;
    }
    if (IsPassingFailure(contents.error())) table.complete_ = false;
  }
  for (const std::string& path : paths.type_files) {
    base::ErrnoOr<std::string> contents = ReadFile(path);
    if (contents) {
      table.ReadTypeFile(*contents);
    } else if (IsPassingFailure(contents.error())) {
      table.complete_ = false;
    }
  }
  return table;
}

std::string_view MediaTypeTable::Lookup(std::string_view extension) const {
  if (auto it = exact_.find(extension); it != exact_.end()) return it->second;
  if (auto it = lower_.find(LowerExtension(extension)); it != lower_.end()) {
    return it->second;
  }
  return {};
}

void MediaTypeTable::Add(std::string_view extension,
                         std::string_view media_type) {
  base::Expected<MediaType, MediaTypeError> parsed = ParseMediaType(media_type);
  if (!parsed) return;
  std::string value;
  if (media_type.starts_with("text/") && !HasParameter(*parsed, "charset")) {
    parsed->params.emplace_back("charset", "utf-8");
    value = FormatMediaType(*parsed);
  } else {
    value = std::string(media_type);
  }
  exact_.insert_or_assign(std::string(extension), value);
  lower_.insert_or_assign(LowerExtension(extension), std::move(value));
}

// freedesktop.org shared-mime-info globs2 lines: weight:type:glob[:more].
void MediaTypeTable::ReadGlobs(std::string_view contents) {
  ForEachLine(contents, [this](std::string_view line) {
    std::string_view fields[3];
    std::size_t count = 0;
    while (count < 3) {
      const std::size_t colon = line.find(':');
      fields[count++] = line.substr(0, colon);
      if (colon == line.npos) break;
      line.remove_prefix(colon + 1);
    }
    const auto& [weight, media_type, glob] = fields;
    if (count < 3 || weight.empty() || weight.front() == '#' ||
        glob.size() < 2 || glob.front() != '*') {
      return;
    }
    // The glob is taken literally: "*.tar.gz" gives ".tar.gz".
    const std::string_view extension = glob.substr(1);
    // The file lists globs by falling weight, so the first row for an
    // extension holds, and the built-in rows hold against all of them.
    if (exact_.find(extension) != exact_.end()) return;
    Add(extension, media_type);
  });
}

// mime.types lines: a media type, then extensions without their dot.
void MediaTypeTable::ReadTypeFile(std::string_view contents) {
  ForEachLine(contents, [this](std::string_view line) {
    const std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 2 || fields[0].front() == '#') return;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].front() == '#') break;
      std::string extension = ".";
      extension += fields[i];
      // No test for a row already present: later rows replace earlier ones,
      // built-in rows included.
      Add(extension, fields[0]);
    }
  });
}

LazyMediaTypeTable::Handle LazyMediaTypeTable::Get() const {
  if (const MediaTypeTable* table = ready_.load(std::memory_order_acquire)) {
    return Handle(table);
  }
  std::lock_guard lock(build_mutex_);
  if (kept_ != nullptr) return Handle(kept_.get());
  auto table =
      std::make_unique<const MediaTypeTable>(MediaTypeTable::Build(paths_));
  if (!table->complete()) return Handle(std::move(table));
  kept_ = std::move(table);
  ready_.store(kept_.get(), std::memory_order_release);
  return Handle(kept_.get());
}

}  // namespace mediatype
