#ifndef VESKARA_FILESERVE_MULTIPART_BODY_H_
#define VESKARA_FILESERVE_MULTIPART_BODY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileserve/range_parser.h"
#include "http/response.h"

namespace fileserve {

// Length of every boundary this server draws.
inline constexpr size_t kBoundaryLength = 60;

// A "multipart/byteranges" body (RFC 9110 section 14.6, framed as RFC 2046
// section 5.1.1 says) as stretches of the file: each piece is a part's
// delimiter and header lines followed by its range, and the trailer is the
// closing delimiter.
struct MultipartBody {
  std::vector<http::FilePiece> pieces;
  std::string trailer;
};

// Lays out the body for the ranges of a file of `size` bytes whose parts
// all carry `media_type`.
MultipartBody BuildMultipartBody(const std::vector<ByteRange>& ranges,
                                 std::string_view media_type, int64_t size,
                                 std::string_view boundary);

// The exact length of that body, known before any of it exists; for the
// ranges 0-9 and 20-29 of a 1000-byte "text/html; charset=utf-8" file it
// is 366.
int64_t MultipartSize(const std::vector<ByteRange>& ranges,
                      std::string_view media_type, int64_t size);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_MULTIPART_BODY_H_
