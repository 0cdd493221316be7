#ifndef VESKARA_FILESERVE_CONTENT_RESPONDER_H_
#define VESKARA_FILESERVE_CONTENT_RESPONDER_H_

#include <cstdint>
#include <ctime>
#include <string_view>

#include "base/fd.h"
#include "http/request.h"
#include "http/response.h"
#include "mediatype/media_type_table.h"

namespace fileserve {

// What the file tree knows of a regular file it has opened.
struct FileFacts {
  std::string_view name;  // the last element it was opened under
  timespec modified{};
  int64_t size = 0;
};

// Answers with the file's content: "Last-Modified", a 304 or 412 where the
// request's conditions say so, the media type from the name's extension in
// `media_types` or, failing that, from the first 512 bytes, and the whole
// file, one range of it or a multipart body of several, handed to the
// connection as stretches of the file. Takes the file over; it travels with
// the response until the answer has been sent or abandoned.
void ServeFileContent(http::Response& response, const http::Request& request,
                      const FileFacts& facts, base::Fd file,
                      const mediatype::LazyMediaTypeTable& media_types);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_CONTENT_RESPONDER_H_
