#include "http/response.h"

#include <charconv>

namespace http {
namespace {

// The handler's "Content-Length" as a number; nothing when it is none.
std::optional<int64_t> ParseLength(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

void Response::SetHeader(std::string_view name, std::string_view value) {
  if (status_fixed()) return;
  header_.Set(name, value);
  if (name == "Content-Length") declared_length_ = ParseLength(value);
}

void Response::RemoveHeader(std::string_view name) {
  if (status_fixed()) return;
  header_.Remove(name);
  if (name == "Content-Length") declared_length_.reset();
}

void Response::WriteStatus(int code) {
  if (!status_fixed()) status_ = code;
}

bool Response::Write(std::string_view bytes) {
  WriteStatus(200);
  if (!StatusAllowsBody(status_)) return false;
  if (declared_length_ &&
      written_ + static_cast<int64_t>(bytes.size()) > *declared_length_) {
    return false;
  }
  written_ += static_cast<int64_t>(bytes.size());
  if (!head_request_) body_.append(bytes);
  return true;
}

void Response::SendFile(SharedFile file, int64_t offset, int64_t length) {
  WriteStatus(200);
  kind_ = BodyKind::kFile;
  file_ = std::move(file);
  file_offset_ = offset;
  file_length_ = length;
}

void Response::SendMultipart(SharedFile file, MultipartByteranges body) {
  WriteStatus(200);
  kind_ = BodyKind::kMultipart;
  file_ = std::move(file);
  multipart_ = std::move(body);
}

void Response::SendSource(std::unique_ptr<BodySource> source) {
  kind_ = BodyKind::kSource;
  source_ = std::move(source);
}

}  // namespace http
