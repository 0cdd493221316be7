#include "http/response.h"

#include "base/numbers.h"

namespace http {

void Response::SetHeader(std::string_view name, std::string_view value) {
  if (status_fixed()) return;
  header_.Set(name, value);
  if (name == "Content-Length") {
    declared_length_.reset();
    if (!value.empty()) {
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
  if (!head_request_) body_.append(bytes);
  return true;
}

void Response::SendFile(base::Fd file, std::vector<FilePiece> pieces,
                        std::string trailer) {
  WriteStatus(200);
  file_ = std::move(file);
  pieces_ = std::move(pieces);
  trailer_ = std::move(trailer);
}

}  // namespace http
