#include "fileserve/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/burst_array.h"
#include "base/error_text.h"
#include "base/logger.h"
#include "base/turn_budget.h"
#include "fileserve/error_response.h"
#include "fileserve/escape.h"

namespace fileserve {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Sorting starts from runs of this many entries, each sorted at once (well
// within a turn), which the listing then merges while it writes.
constexpr size_t kRun = 1024;
// The names of one listing take at most this many bytes, so that an offset
// and the directory bit fit 32 bits; that is eight million names of the
// longest kind.
constexpr uint32_t kDirectoryBit = uint32_t{1} << 31;
static_assert(NAME_MAX <= 255, "a name's length must fit one byte");

// The listing, made a turn at a time: the entries are read, sorted in runs
// of kRun, and written out in order by a merge of all runs at once, which
// takes the smallest of the runs' next entries each time. Its whole place is
// where each run has got to.
//
// It is kept compact, since a directory may hold millions of names: the
// names lie back to back in one block of bytes, each after a byte with its
// length, and an entry is eight bytes, the place of its name and a sort
// key. A million names of a dozen bytes take some 21 MB so. All of it is
// burst memory, which goes back whole when the answer ends.
class Listing : public http::BodySource {
 public:
  Listing(DirHandle dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)) {}

  Prepared Prepare(http::Response& response, base::TurnBudget& turn) override {
    if (dir_) {
      std::string failure;
      bool done = false;
      while (!done && turn.Left()) done = ReadEntry(failure);
      if (!failure.empty()) {
        base::LogLine("http: error reading directory: " + failure);
        WriteErrorResponse(response, "Error reading directory", 500);
        return Prepared::kReplaced;
      }
      if (!done) return Prepared::kMore;
      dir_.reset();
      SetKeys();
    }
    while (sorted_ < entries_.size()) {
      if (!turn.Left(kRun)) return Prepared::kMore;
      const auto end = std::min<uint32_t>(
          static_cast<uint32_t>(entries_.size()), sorted_ + kRun);
      std::sort(
          entries_.begin() + sorted_, entries_.begin() + end,
          [this](const Entry& a, const Entry& b) { return Before(a, b); });
      runs_.push_back({sorted_, end});
      sorted_ = end;
    }
    std::make_heap(runs_.begin(), runs_.end(), LaterRun{this});
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    response.WriteStatus(200);
    return Prepared::kReady;
  }

  bool Produce(std::string& out, base::TurnBudget& turn) override {
    if (!opened_) {
      out += "<pre>\n";
      opened_ = true;
    }
    // The heap's top is the run whose next entry comes first.
    while (!runs_.empty() && turn.Left()) {
      std::pop_heap(runs_.begin(), runs_.end(), LaterRun{this});
      Run& run = runs_.back();
      AppendLine(out, entries_[run.next++]);
      if (run.next == run.end) {
        runs_.pop_back();
      } else {
        std::push_heap(runs_.begin(), runs_.end(), LaterRun{this});
      }
    }
    if (!runs_.empty()) return false;
    out += "</pre>\n";
    return true;
  }

 private:
  struct Entry {
    // Four bytes of the name, from the end of the prefix that all names
    // share, in an order that compares as the names do.
    uint32_t key;
    // The offset of the name's length byte in names_, with kDirectoryBit
    // set for a directory.
    uint32_t where;

    bool directory() const { return (where & kDirectoryBit) != 0; }
  };
  static_assert(sizeof(Entry) == 8);

  // A sorted run of entries, from the next one still to write up to `end`.
  struct Run {
    uint32_t next;
    uint32_t end;
  };

  std::string_view NameOf(const Entry& e) const {
    const char* at = names_.data() + (e.where & ~kDirectoryBit);
    return {at + 1, static_cast<unsigned char>(*at)};
  }

  // Names compare as bytes of unsigned value, so "A" < "a" < "a-b". Most
  // comparisons end at the keys; only names that agree on those bytes are
  // compared whole.
  bool Before(const Entry& a, const Entry& b) const {
    if (a.key != b.key) return a.key < b.key;
    return NameOf(a) < NameOf(b);
  }

  // Orders the runs' heap so that its top is the run whose next entry comes
  // first.
  struct LaterRun {
    const Listing* listing;
    bool operator()(const Run& a, const Run& b) const {
      return listing->Before(listing->entries_[b.next],
                             listing->entries_[a.next]);
    }
  };

  // Gives each entry its key. Names in one directory often share a long
  // start ("entry-00017.txt", "IMG_2041.JPG"), so the key is taken after
  // it, where the names begin to differ. A name that ends within the key is
  // padded with zero bytes, which no name holds, so it still comes before
  // the longer names it begins.
  void SetKeys() {
    if (entries_.empty()) return;
    for (Entry& e : entries_) {
      const std::string_view name = NameOf(e);
      uint32_t key = 0;
      for (size_t i = shared_; i < shared_ + 4; ++i) {
        key = key << 8 |
              (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
      }
      e.key = key;
    }
  }

  // Reads one entry into the list; true when the directory has no more or
  // reading it failed, with the failure's text in `failure`.
  bool ReadEntry(std::string& failure) {
    errno = 0;
    const dirent* e = readdir(dir_.get());
    if (e == nullptr) {
      if (errno != 0) {
        failure = "readdirent " + name_ + ": " + base::ErrorText(errno);
      }
      return true;
    }
    std::string_view entry = e->d_name;
    if (entry == "." || entry == ".." || e->d_ino == 0) return false;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir_.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) !=
          0) {
        if (errno == ENOENT) return false;  // gone since it was read
        failure = "lstat " + name_ + "/" + std::string(entry) + ": " +
                  base::ErrorText(errno);
        return true;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (names_.size() + 1 + entry.size() > kDirectoryBit) {
      failure = "readdirent " + name_ + ": " + base::ErrorText(EOVERFLOW);
      return true;
    }
    // The prefix all names share, as far as the names read so far show.
    if (entries_.empty()) {
      shared_ = entry.size();
    } else {
      const std::string_view first = NameOf(entries_[0]);
      size_t n = 0;
      while (n < shared_ && n < entry.size() && entry[n] == first[n]) ++n;
      shared_ = n;
    }
    const auto where = static_cast<uint32_t>(names_.size());
    const auto length = static_cast<char>(entry.size());
    names_.push_back(length);
    names_.Append(entry.data(), entry.size());
    entries_.push_back({0, where | (is_dir ? kDirectoryBit : 0)});
    return false;
  }

  void AppendLine(std::string& out, const Entry& entry) {
    const std::string_view entry_name = NameOf(entry);
    out += "<a href=\"";
    if (entry.directory()) {
      // Escaped as a whole: a lone "*" is kept, but not "*/".
      with_slash_.assign(entry_name);
      with_slash_ += '/';
      AppendEscapedHref(out, with_slash_);
    } else {
      AppendEscapedHref(out, entry_name);
    }
    out += "\">";
    AppendEscapedHtml(out, entry_name);
    if (entry.directory()) out += '/';
    out += "</a>\n";
  }

  DirHandle dir_;
  std::string name_;
  base::BurstArray<char> names_;
  base::BurstArray<Entry> entries_;
  size_t shared_ = 0;      // bytes at the start of every name read so far
  uint32_t sorted_ = 0;    // entries sorted into runs so far
  std::vector<Run> runs_;  // a heap once all are sorted; see LaterRun
  bool opened_ = false;    // whether the body's start is written
  std::string with_slash_;
};

}  // namespace

void WriteDirectoryListing(http::Response& response, base::Fd directory,
                           std::string_view name) {
  DirHandle dir(fdopendir(directory.get()));
  if (!dir) {
    base::LogLine("http: error reading directory: readdirent " +
                  std::string(name) + ": " + base::ErrorText(errno));
    WriteErrorResponse(response, "Error reading directory", 500);
    return;
  }
  directory.Release();  // the handle owns the descriptor now
  response.SendSource(
      std::make_unique<Listing>(std::move(dir), std::string(name)));
}

}  // namespace fileserve
