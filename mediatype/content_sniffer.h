#ifndef VESKARA_MEDIATYPE_CONTENT_SNIFFER_H_
#define VESKARA_MEDIATYPE_CONTENT_SNIFFER_H_

#include <string_view>

namespace mediatype {

// The media type that the first bytes of a file suggest, after the WHATWG
// MIME Sniffing Standard; only the first 512 bytes are looked at. Never
// empty: "application/octet-stream" when no signature matches.
// SniffMediaType("%PDF-1.7...") gives "application/pdf".
std::string_view SniffMediaType(std::string_view data);

}  // namespace mediatype

#endif  // VESKARA_MEDIATYPE_CONTENT_SNIFFER_H_
