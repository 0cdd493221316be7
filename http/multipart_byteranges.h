#ifndef VESKARA_HTTP_MULTIPART_BYTERANGES_H_
#define VESKARA_HTTP_MULTIPART_BYTERANGES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A stretch of a file: `length` bytes from `start`, never empty, always
// within the file.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// Length of every boundary this server draws.
inline constexpr size_t kBoundaryLength = 60;

// The layout of a "multipart/byteranges" body (RFC 9110 section 14.6,
// framed as RFC 2046 section 5.1.1 says): for every range its delimiter,
// its header lines and its bytes, then the close delimiter. The framing of
// a part is written only when that part is sent, so that a body of many
// thousand parts holds no more than its list of ranges.
class MultipartByteranges {
 public:
  // The layout for the ranges of a file of `file_size` bytes whose parts
  // all carry `media_type`; nothing when the body's length would not fit a
  // signed 64-bit count.
  static std::optional<MultipartByteranges> Make(std::vector<ByteRange> ranges,
                                                 std::string_view media_type,
                                                 int64_t file_size,
                                                 std::string_view boundary);

  // The body's exact length, counted by the same code that writes it: for
  // the ranges 0-9 and 20-29 of a 1000-byte "text/html; charset=utf-8"
  // file it is 366.
  int64_t size() const { return size_; }
  const std::vector<ByteRange>& ranges() const { return ranges_; }

  // Appends what goes before the bytes of range `i`: its delimiter (with
  // the line break that ends the previous part), header lines and the
  // empty line.
  void AppendPartHead(std::string& out, size_t i) const;
  // Appends the close delimiter that ends the body.
  void AppendClose(std::string& out) const;

 private:
  MultipartByteranges() = default;
  template <typename Sink>
  void WritePartHead(Sink& sink, size_t i) const;
  template <typename Sink>
  void WriteClose(Sink& sink) const;

  std::vector<ByteRange> ranges_;
  std::string media_type_;
  std::string boundary_;
  int64_t file_size_ = 0;
  int64_t size_ = 0;
};

}  // namespace http

#endif  // VESKARA_HTTP_MULTIPART_BYTERANGES_H_
