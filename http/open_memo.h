#ifndef VESKARA_HTTP_OPEN_MEMO_H_
#define VESKARA_HTTP_OPEN_MEMO_H_

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/expected.h"
#include "http/open_file.h"

namespace http {

// The files opened while one event loop serves one phase of requests, by
// the name they were opened under, failed opens included. The loop that
// owns it keeps it from ever giving a stale answer (see EventLoop::Run).
class OpenMemo {
 public:
  // An open file, or the errno of the open or examination that failed.
  using Result = base::Expected<SharedFile, int>;

  // The result for `name`: the one found earlier in this phase, or else
  // what `open()` gives, kept for the rest of the phase.
  template <typename Open>
  const Result& Find(std::string_view name, Open&& open) {
    auto at = entries_.find(name);
    if (at == entries_.end()) {
      at = entries_.emplace(std::string(name), open()).first;
    }
    return at->second;
  }

  // Forgets every entry; a file stays open while a response holds it.
  void Clear() { entries_.clear(); }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  std::unordered_map<std::string, Result, NameHash, std::equal_to<>> entries_;
};

}  // namespace http

#endif  // VESKARA_HTTP_OPEN_MEMO_H_
