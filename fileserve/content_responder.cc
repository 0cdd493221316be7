#include "fileserve/content_responder.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/error_text.h"
#include "base/read_at.h"
#include "fileserve/error_response.h"
#include "fileserve/last_modified.h"
#include "fileserve/multipart_body.h"
#include "fileserve/precondition_step.h"
#include "fileserve/range_parser.h"
#include "mediatype/content_sniffer.h"
#include "mediatype/media_type_table.h"

namespace fileserve {
namespace {

using http::FilePiece;

constexpr size_t kSniffLength = 512;

// The name from its last "." on: "archive.tar.gz" gives ".gz", "README"
// gives nothing.
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Reads what the file offers of its first bytes, by offset so that its
// position stays at the start; a failed read ends the reading and the bytes
// before it count. Nothing when the file cannot be read at an offset (a
// pipe): it cannot be put back to its start for the body either.
std::optional<std::string> ReadHead(int fd) {
  std::string data(kSniffLength, '\0');
  const base::ReadAtResult read = base::ReadAt(fd, data.data(), data.size(), 0);
  if (read.error == ESPIPE) return std::nullopt;
  data.resize(read.size);
  return data;
}

// A fresh multipart boundary: 30 bytes from the system's secure random
// source in lower-case hex. A source that fails is a fault of the machine,
// not of the request, so it is thrown rather than answered.
std::string DrawBoundary() {
  unsigned char bytes[kBoundaryLength / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(),
                              "drawing a multipart boundary");
    }
    got += static_cast<size_t>(n);
  }
  std::string boundary;
  boundary.reserve(kBoundaryLength);
  for (unsigned char b : bytes) {
    boundary += base::kLowerHexDigits[b >> 4];
    boundary += base::kLowerHexDigits[b & 0xf];
  }
  return boundary;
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

}  // namespace

void ServeFileContent(http::Response& response, const http::Request& request,
                      const FileFacts& facts, base::Fd file,
                      const mediatype::LazyMediaTypeTable& media_types) {
  SetLastModified(response, facts.modified);
  PreconditionOutcome preconditions =
      RunPreconditionStep(response, request, facts.modified);
  if (preconditions.done) return;

  // The table is built at the first response that needs it.
  const mediatype::LazyMediaTypeTable::Handle table = media_types.Get();
  std::string_view media_type = table->Lookup(Extension(facts.name));
  if (media_type.empty()) {
    std::optional<std::string> head = ReadHead(file.get());
    if (!head) {
      WriteErrorResponse(response, "seeker can't seek", 500);
      return;
    }
    media_type = mediatype::SniffMediaType(*head);
  }
  response.SetHeader("Content-Type", media_type);

  const int64_t size = facts.size;
  auto ranges = ParseRange(preconditions.range, size);
  if (!ranges) {
    if (ranges.error() == RangeError::kNoOverlap) {
      response.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    }
    WriteErrorResponse(response, RangeErrorMessage(ranges.error()), 416);
    return;
  }
  if (ExceedsFile(*ranges, size)) ranges->clear();

  std::vector<FilePiece> pieces;
  std::string trailer;
  int64_t length = size;
  int status = 200;
  if (ranges->empty()) {
    pieces.push_back({{}, 0, size});
  } else if (ranges->size() == 1) {
    // The body is read by offset, but a file that cannot seek to the range
    // answers 416 here rather than failing halfway through its body.
    const ByteRange& r = ranges->front();
    if (lseek(file.get(), r.start, SEEK_SET) < 0) {
      WriteErrorResponse(response, base::ErrorText(errno), 416);
      return;
    }
    response.SetHeader("Content-Range",
                       "bytes " + std::to_string(r.start) + "-" +
                           std::to_string(r.start + r.length - 1) + "/" +
                           std::to_string(size));
    pieces.push_back({{}, r.start, r.length});
    length = r.length;
    status = 206;
  } else {
    const std::string boundary = DrawBoundary();
    length = MultipartSize(*ranges, media_type, size);
    MultipartBody body =
        BuildMultipartBody(*ranges, media_type, size, boundary);
    pieces = std::move(body.pieces);
    trailer = std::move(body.trailer);
    response.SetHeader("Content-Type",
                       "multipart/byteranges; boundary=" + boundary);
    status = 206;
  }
  response.SetHeader("Accept-Ranges", "bytes");
  response.SetHeader("Content-Length", std::to_string(length));
  response.WriteStatus(status);
  response.SendFile(std::move(file), std::move(pieces), std::move(trailer));
}

}  // namespace fileserve
