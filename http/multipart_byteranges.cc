/*
 * Writes the framing of a "multipart/byteranges" body through one pair of templates, run with one
 * of two sinks: an Appender that writes text into a string, or a Counter that only adds up how
 * long that text would be. Make runs the Counter over the close delimiter and over every part
 * head, and adds each range's length, to get size(). AppendPartHead and AppendClose later run the
 * Appender over the same templates, so the counted length and the bytes sent cannot drift apart.
 */
#include "http/multipart_byteranges.h"

#include <charconv>

namespace http {
namespace {

// Writes into a string.
struct Appender {
  std::string& out;
  void Text(std::string_view text) { out += text; }
  void Number(int64_t value) {
    // Twenty characters hold any int64_t, sign included, so to_chars always has room here.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
  }
};

// Counts what an Appender would write, without writing it.
struct Counter {
  int64_t count = 0;
  void Text(std::string_view text) {
    count += static_cast<int64_t>(text.size());
  }
  // Counts decimal digits as to_chars writes them for a value of zero or more: 1000 takes four
  // turns, and the do-while gives 0 one digit.
  void Number(int64_t value) {
    do {
      ++count;
      value /= 10;
    } while (value != 0);
  }
};

}  // namespace

template <typename Sink>
void MultipartByteranges::WritePartHead(Sink& sink, size_t i) const {
  const ByteRange& range = ranges_[i];
  // Every delimiter after the first begins with the CRLF that RFC 2046
  // counts as part of it rather than of the data before it.
  if (i > 0) sink.Text("\r\n");
  sink.Text("--");
  sink.Text(boundary_);
  sink.Text("\r\nContent-Range: bytes ");
  sink.Number(range.start);
  sink.Text("-");
  // The end is the last byte, inclusive: start 20 and length 10 write "20-29".
  sink.Number(range.start + range.length - 1);
  sink.Text("/");
  sink.Number(file_size_);
  sink.Text("\r\nContent-Type: ");
  sink.Text(media_type_);
  sink.Text("\r\n\r\n");
}

template <typename Sink>
void MultipartByteranges::WriteClose(Sink& sink) const {
  sink.Text("\r\n--");
  sink.Text(boundary_);
  sink.Text("--\r\n");
}

std::optional<MultipartByteranges> MultipartByteranges::Make(
    std::vector<ByteRange> ranges, std::string_view media_type,
    int64_t file_size, std::string_view boundary) {
  MultipartByteranges body;
  body.ranges_ = std::move(ranges);
  body.media_type_ = media_type;
  body.boundary_ = boundary;
  body.file_size_ = file_size;
  Counter counter;
  // The total starts with the close delimiter's length, then adds each part.
  body.WriteClose(counter);
  int64_t total = counter.count;
  for (size_t i = 0; i < body.ranges_.size(); ++i) {
    // Counter only accumulates, so each part head is counted from zero.
    counter.count = 0;
    body.WritePartHead(counter, i);
    // Either sum passing INT64_MAX makes Make give nothing.
    if (__builtin_add_overflow(total, counter.count, &total) ||
        __builtin_add_overflow(total, body.ranges_[i].length, &total)) {
      return std::nullopt;
    }
  }
  body.size_ = total;
  return body;
}

void MultipartByteranges::AppendPartHead(std::string& out, size_t i) const {
  Appender appender{out};
  WritePartHead(appender, i);
}

void MultipartByteranges::AppendClose(std::string& out) const {
  Appender appender{out};
  WriteClose(appender);
}

}  // namespace http
