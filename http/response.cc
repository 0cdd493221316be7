#include "http/response.h"

#include <charconv>

namespace http {

void Response::SetHeader(std::string_view name, std::string_view value) {
  if (!status_fixed()) header_.Set(name, value);
}

void Response::RemoveHeader(std::string_view name) {
  if (!status_fixed()) header_.Remove(name);
}

void Response::WriteStatus(int code) {
  if (!status_fixed()) status_ = code;
}

bool Response::Write(std::string_view bytes) {
  WriteStatus(200);
  if (!StatusAllowsBody(status_)) return false;
  std::string_view declared = header_.Get("Content-Length");
  if (!declared.empty()) {
    int64_t limit = 0;
    auto [end, ec] = std::from_chars(declared.data(),
                                     declared.data() + declared.size(), limit);
    if (ec == std::errc() && end == declared.data() + declared.size() &&
        written_ + static_cast<int64_t>(bytes.size()) > limit) {
      return false;
    }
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
