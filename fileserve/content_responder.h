#ifndef VESKARA_FILESERVE_CONTENT_RESPONDER_H_
#define VESKARA_FILESERVE_CONTENT_RESPONDER_H_

#include <cstdint>
#include <ctime>
#include <string_view>

#include "http/open_file.h"
#include "http/request.h"
#include "http/response.h"
#include "mediatype/media_type_table.h"

namespace fileserve {

// Answers with the file's content: "Last-Modified", a 304 or 412 where the
// request's conditions say so, the media type from the name's extension in
// `media_types` or, failing that, from the first 512 bytes (a page or style
// sheet whose first 1024 bytes declare an encoding other than UTF-8 and
// UTF-16 loses the built-in "charset=utf-8", so that its declaration
// counts), and the whole file, one range of it or a multipart body of several,
// handed to the connection as stretches of the file. `name` is the last element
// the file was opened under. The response holds on to the file until the answer
// has been sent or abandoned.
void ServeFileContent(http::Response& response, const http::Request& request,
                      std::string_view name, const http::SharedFile& file,
                      const mediatype::LazyMediaTypeTable& media_types);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_CONTENT_RESPONDER_H_
