#ifndef VESKARA_HTTP_HEADER_FIELDS_H_
#define VESKARA_HTTP_HEADER_FIELDS_H_

#include <string_view>
#include <utility>
#include <vector>

#include "base/shelf_allocator.h"

namespace http {

// True when every byte is a tchar (RFC 9110 section 5.6.2) and there is at
// least one.
bool IsToken(std::string_view text);

// "content-TYPE" gives "Content-Type": the first letter and every letter
// after a "-" upper-cased, the others lower-cased. Text that is not a token
// is returned unchanged, so it can still be reported as it came.
base::ShelfString CanonicalHeaderName(std::string_view name);

// True when the comma-separated list (RFC 9110 section 5.6.1) holds the
// token, compared without regard to ASCII case. HasToken("Keep-Alive, x",
// "keep-alive") is true.
bool HasToken(std::string_view list, std::string_view token);

// Header fields under canonical names, each name with its values in the
// order they were added. Names are compared exactly, so callers pass the
// canonical form ("Content-Type"). Every request and response has a few,
// so their memory comes off the thread's shelf.
class HeaderFields {
 public:
  using Field = std::pair<base::ShelfString, base::ShelfString>;
  using Fields = std::vector<Field, base::ShelfAllocator<Field>>;

  // The first value of the name, or empty text when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  size_t Count(std::string_view name) const;
  // Replaces every value of the name by this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  const Fields& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  Fields fields_;
};

}  // namespace http

#endif  // VESKARA_HTTP_HEADER_FIELDS_H_
