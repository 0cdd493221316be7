/*
 * Records a handler's answer without sending it. Header changes and the status count only until a
 * status is fixed, and writing bytes or naming a file or multipart body fixes 200 first. Setting
 * "Content-Length" stores its parsed value, which Write then enforces.
 */
#include "http/response.h"

#include "base/numbers.h"

namespace http {

void Response::SetHeader(std::string_view name, std::string_view value) {
  if (status_fixed()) return;
  header_.Set(name, value);
  if (name == "Content-Length") {
    declared_length_.reset();
    if (!value.empty()) {
      // "12" gives 12. A value that is not a decimal number gives -1, which Write treats as no
      // limit.
      declared_length_ = base::ParseDecimal<int64_t>(value).value_or(-1);
    }
  }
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
  if (declared_length_ && *declared_length_ >= 0 &&
      written_ + static_cast<int64_t>(bytes.size()) > *declared_length_) {
    return false;
  }
  written_ += static_cast<int64_t>(bytes.size());
  // A HEAD answer still counts the bytes, so the length checks and the framing see them, but keeps
  // none of them.
  if (!head_request_) body_.append(bytes);
  return true;
}

void Response::SendFile(SharedFile file, int64_t offset, int64_t length) {
  WriteStatus(200);
  payload_ = FileStretch{std::move(file), offset, length};
}

void Response::SendMultipart(SharedFile file, MultipartByteranges body) {
  WriteStatus(200);
  payload_ = MultipartBody{std::move(file), std::move(body)};
}

void Response::SendSource(std::unique_ptr<BodySource> source) {
  payload_ = SourceBody{std::move(source)};
}

std::unique_ptr<BodySource> Response::TakeSource() {
  auto* body = std::get_if<SourceBody>(&payload_);
  if (body == nullptr) return nullptr;
  std::unique_ptr<BodySource> source = std::move(body->source);
  // The payload must stop naming the moved-from source, so it falls back to the written bytes.
  payload_ = WrittenBytes{};
  return source;
}

}  // namespace http
