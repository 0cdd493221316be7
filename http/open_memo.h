#ifndef VESKARA_HTTP_OPEN_MEMO_H_
#define VESKARA_HTTP_OPEN_MEMO_H_

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/expected.h"
#include "base/shelf_allocator.h"
#include "http/open_file.h"

namespace http {

// The files opened while one event loop serves one phase of requests, by
// the name they were opened under, failed opens included. Its entries are
// reachable only through the Phase that Begin hands out, and End forgets
// them all, so that no request ever uses a file opened before it arrived
// when the loop begins a phase only once every request it serves has
// arrived.
class OpenMemo {
 public:
  // An open file, or the errno of the open or examination that failed.
  using Result = base::ErrnoOr<SharedFile>;
  // Names of files to open, relative to the working directory.
  using Names = std::vector<base::ShelfString>;

  // The way to the memo's files for the requests of one phase. A lookup
  // after the phase has ended could find a file opened before the request
  // that asks arrived; it is a programming error, which debug and sanitizer
  // builds stop at.
  class Phase {
   public:
    // The result for `name`: the one found earlier in this phase, or else
    // what `open()` gives, kept for the rest of the phase.
    template <typename Open>
    const Result& Find(std::string_view name, Open&& open) const {
      VESKARA_CHECK(memo_->phase_ == serial_,
                    "a file looked up through a serving phase that has ended");
      return memo_->Find(name, std::forward<Open>(open));
    }

   private:
    friend class OpenMemo;
    Phase(OpenMemo& memo, uint64_t serial) : memo_(&memo), serial_(serial) {}
    OpenMemo* memo_;
    uint64_t serial_;
  };

  // Begins a phase with no entries.
  Phase Begin() {
    phase_ = ++phases_;
    return Phase(*this, phase_);
  }
  // Whether the phase has an entry for `name` yet.
  bool Has(std::string_view name) const { return entries_.contains(name); }
  // Enters what opening `name` gave, before the phase's requests look it
  // up: the loop opens the names they foresee together.
  void Add(std::string_view name, Result result) {
    VESKARA_CHECK(phase_ != 0, "a file entered between serving phases");
    entries_.emplace(base::ShelfString(name), std::move(result));
  }

  // Ends the phase and forgets every entry; a file stays open while a
  // response holds it.
  void End() {
    phase_ = 0;
    entries_.clear();
  }

 private:
  template <typename Open>
  const Result& Find(std::string_view name, Open&& open) {
    auto at = entries_.find(name);
    if (at == entries_.end()) {
      at = entries_.emplace(base::ShelfString(name), open()).first;
    }
    return at->second;
  }

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  // Every phase adds an entry or two and drops them again at its end, so
  // they come off the thread's shelf.
  std::unordered_map<
      base::ShelfString, Result, NameHash, std::equal_to<>,
      base::ShelfAllocator<std::pair<const base::ShelfString, Result>>>
      entries_;
  uint64_t phases_ = 0;  // phases begun so far
  uint64_t phase_ = 0;   // the one open now, 0 between phases
};

}  // namespace http

#endif  // VESKARA_HTTP_OPEN_MEMO_H_
