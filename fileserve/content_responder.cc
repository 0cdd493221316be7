#include "fileserve/content_responder.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/error_text.h"
#include "base/expected.h"
#include "base/shelf_allocator.h"
#include "base/turn_budget.h"
#include "fileserve/error_response.h"
#include "fileserve/last_modified.h"
#include "fileserve/precondition_step.h"
#include "fileserve/range_parser.h"
#include "mediatype/content_sniffer.h"
#include "mediatype/declared_charset.h"
#include "mediatype/media_type_table.h"

namespace fileserve {
namespace {

// Sniffing looks at the first 512 bytes and a declared encoding is looked
// for in the first 1024; one read of those serves both.
constexpr size_t kHeadLength = mediatype::kDeclaredCharsetBytes;
static_assert(kHeadLength >= 512);
// "Range" values longer than this are read a share per turn, so that a
// megabyte of ranges does not hold up everyone else.
constexpr size_t kLongRange = 4096;
constexpr uint32_t kRangesPerStep = 64;

// The name from its last "." on: "archive.tar.gz" gives ".gz", "README"
// gives nothing.
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// A fresh multipart boundary: 30 bytes from the system's secure random
// source in lower-case hex, or the errno of a source that fails.
base::ErrnoOr<std::string> DrawBoundary() {
  unsigned char bytes[http::kBoundaryLength / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(errno);
    got += static_cast<size_t>(n);
  }
  std::string boundary;
  boundary.reserve(http::kBoundaryLength);
  for (unsigned char b : bytes) {
    boundary += base::kLowerHexDigits[b >> 4];
    boundary += base::kLowerHexDigits[b & 0xf];
  }
  return boundary;
}

// The "Content-Range" value for one range of a file of `size` bytes, or
// for none, as a 416 answer gives it (RFC 9110 section 14.4):
// "bytes 100-199/1000", "bytes */1000".
base::ShelfString ContentRange(std::optional<ByteRange> range, int64_t size) {
  base::ShelfString out = "bytes ";
  auto append = [&out](int64_t number) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, end);
  };
  if (range) {
    append(range->start);
    out += '-';
    append(range->start + range->length - 1);
  } else {
    out += '*';
  }
  out += '/';
  append(size);
  return out;
}

// True when the ranges ask for more bytes than the file holds, in which case
// the whole file is cheaper for everyone.
bool ExceedsFile(const std::vector<ByteRange>& ranges, int64_t size) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    if (r.length > size - sum) return true;
    sum += r.length;
  }
  return false;
}

// What remains of a file response once its ranges are read: a 416, the
// whole file, one range of it or a multipart body of several.
void AnswerRanges(http::Response& response, const http::SharedFile& file,
                  std::string_view media_type,
                  base::Expected<std::vector<ByteRange>, RangeError> ranges) {
  const auto size = static_cast<int64_t>(file->info.st_size);
  if (!ranges) {
    if (ranges.error() == RangeError::kNoOverlap) {
      response.SetHeader("Content-Range", ContentRange(std::nullopt, size));
    }
    WriteErrorResponse(response, RangeErrorMessage(ranges.error()), 416);
    return;
  }
  if (ExceedsFile(*ranges, size)) ranges->clear();

  std::optional<http::MultipartByteranges> multipart;
  std::string boundary;
  if (ranges->size() > 1) {
    base::ErrnoOr<std::string> drawn = DrawBoundary();
    if (!drawn) {
      // A random source that fails is a fault of the machine, not of the
      // request.
      WriteErrorResponse(response, base::ErrorText(drawn.error()), 500);
      return;
    }
    boundary = std::move(*drawn);
    multipart = http::MultipartByteranges::Make(std::move(*ranges), media_type,
                                                size, boundary);
    // A body too long to count is no use to anyone: the whole file is.
    if (!multipart) ranges->clear();
  }
  if (ranges->size() == 1 && !S_ISREG(file->info.st_mode) &&
      lseek(file->fd.get(), ranges->front().start, SEEK_SET) < 0) {
    // The body is read by offset, but a file that cannot seek to the range
    // answers 416 here rather than failing halfway through its body. A
    // regular file always can.
    WriteErrorResponse(response, base::ErrorText(errno), 416);
    return;
  }
  response.SetHeader("Accept-Ranges", "bytes");
  if (multipart) {
    response.SetHeader("Content-Type",
                       "multipart/byteranges; boundary=" + boundary);
    response.SetHeader("Content-Length", std::to_string(multipart->size()));
    response.WriteStatus(206);
    response.SendMultipart(file, std::move(*multipart));
  } else if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    response.SetHeader("Content-Range", ContentRange(r, size));
    response.SetHeader("Content-Length", std::to_string(r.length));
    response.WriteStatus(206);
    response.SendFile(file, r.start, r.length);
  } else {
    response.SetHeader("Content-Length", std::to_string(size));
    response.WriteStatus(200);
    response.SendFile(file, 0, size);
  }
}

// Reads a long "Range" value a share per turn, then answers as a short one
// is answered at once. Its steps all come before the response's head, while
// the request whose value it reads is still there.
class RangeReading : public http::BodySource {
 public:
  RangeReading(http::SharedFile file, std::string_view media_type,
               std::string_view range)
      : file_(std::move(file)),
        media_type_(media_type),
        parser_(range, static_cast<int64_t>(file_->info.st_size)) {}

  Prepared Prepare(http::Response& response, base::TurnBudget& turn) override {
    bool done = false;
    while (!done && turn.Left(kRangesPerStep)) {
      done = parser_.Step(kRangesPerStep);
    }
    if (!done) return Prepared::kMore;
    AnswerRanges(response, file_, media_type_, parser_.Take());
    return Prepared::kReplaced;
  }
  bool Produce(std::string&, base::TurnBudget&) override { return true; }

 private:
  http::SharedFile file_;
  std::string media_type_;
  RangeParser parser_;
};

}  // namespace

void ServeFileContent(http::Response& response, const http::Request& request,
                      std::string_view name, const http::SharedFile& file,
                      const mediatype::LazyMediaTypeTable& media_types) {
  const timespec modified = file->info.st_mtim;
  SetLastModified(response, modified);
  PreconditionOutcome preconditions =
      RunPreconditionStep(response, request, modified);
  if (preconditions.done) return;

  // The table is built at the first response that needs it.
  const mediatype::LazyMediaTypeTable::Handle table = media_types.Get();
  std::string_view media_type = table->Lookup(Extension(name));
  // A failed read ends the bytes looked at, and those before it count.
  std::optional<http::FileBytes> head;
  if (media_type.empty()) {
    head = file->Read(0, kHeadLength);
    // A file without offsets (a pipe) cannot be put back to its start for
    // the body either.
    if (head->error == ESPIPE) {
      WriteErrorResponse(response, "seeker can't seek", 500);
      return;
    }
    media_type = mediatype::SniffMediaType(head->view);
  }
  // Only pages and style sheets are read for a declared encoding; a pipe
  // among them gives no bytes, so it keeps its type and its empty body.
  if (mediatype::MayDeclareCharset(media_type)) {
    if (!head) head = file->Read(0, kHeadLength);
    media_type = mediatype::TypeForDeclaredCharset(media_type, head->view);
  }
  response.SetHeader("Content-Type", media_type);

  if (preconditions.range.size() <= kLongRange) {
    AnswerRanges(response, file, media_type,
                 ParseRange(preconditions.range,
                            static_cast<int64_t>(file->info.st_size)));
  } else {
    response.SendSource(
        std::make_unique<RangeReading>(file, media_type, preconditions.range));
  }
}

}  // namespace fileserve
