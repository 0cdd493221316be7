#include "fileserve/content_responder.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fileserve/error_response.h"
#include "fileserve/last_modified.h"
#include "mediatype/content_sniffer.h"
#include "mediatype/media_type_table.h"

namespace fileserve {
namespace {

constexpr size_t kSniffLength = 512;

// The name from its last "." on: "archive.tar.gz" gives ".gz", "README"
// gives nothing.
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Reads what the file offers of its first bytes; a failed read ends the
// reading and the bytes before it count.
std::string ReadHead(int fd) {
  std::string data(kSniffLength, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace

void ServeFileContent(httpserver::Response& response,
                      const httpserver::Request& request,
                      const FileFacts& facts, httpserver::Fd file) {
  (void)request;  // conditional requests and ranges will read it
  SetLastModified(response, facts.modified);

  std::string_view media_type =
      mediatype::MediaTypeForExtension(Extension(facts.name));
  if (media_type.empty()) {
    media_type = mediatype::SniffMediaType(ReadHead(file.get()));
    if (lseek(file.get(), 0, SEEK_SET) != 0) {
      WriteErrorResponse(response, "seeker can't seek", 500);
      return;
    }
  }
  response.SetHeader("Content-Type", media_type);

  response.SetHeader("Accept-Ranges", "bytes");
  response.SetHeader("Content-Length", std::to_string(facts.size));
  response.WriteStatus(200);
  std::vector<httpserver::FilePiece> whole{{{}, 0, facts.size}};
  response.SendFile(std::move(file), std::move(whole));
}

}  // namespace fileserve
