#include "fileserve/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/logger.h"
#include "base/time_slice.h"
#include "fileserve/error_response.h"
#include "fileserve/escape.h"

namespace fileserve {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Work done in one turn of the connection, so that listing a directory of a
// hundred thousand entries never holds the loop for long.
constexpr std::chrono::microseconds kTurn(250);
// Sorting starts from runs of this many entries, each sorted at once.
constexpr size_t kRun = 256;
// Names are kept in blocks of this size (more than NAME_MAX bytes).
constexpr size_t kNameBlock = 64 * 1024;

// The listing, made a turn at a time: the entries are read, then sorted by a
// merge sort that can stop anywhere (runs sorted one by one, then merged
// pairwise, pass after pass), and then written out. Names lie back to back
// in large blocks, so that reading ten thousand entries takes a few
// allocations rather than ten thousand, and sorting moves small records.
class Listing : public http::BodySource {
 public:
  Listing(DirHandle dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)) {}

  Prepared Prepare(http::Response& response) override {
    if (dir_) {
      std::string failure;
      bool done = false;
      for (base::TimeSlice turn(kTurn); !done && turn.Left();) {
        done = ReadEntry(failure);
      }
      if (!failure.empty()) {
        base::LogLine("http: error reading directory: " + failure);
        WriteErrorResponse(response, "Error reading directory", 500);
        return Prepared::kReplaced;
      }
      if (!done) return Prepared::kMore;
      dir_.reset();
      SetKeys();
    }
    if (!SortStep()) return Prepared::kMore;
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    response.WriteStatus(200);
    return Prepared::kReady;
  }

  bool Produce(std::string& out) override {
    if (next_ == 0) out += "<pre>\n";
    for (base::TimeSlice turn(kTurn); next_ < entries_.size() && turn.Left();
         ++next_) {
      AppendLine(out, entries_[next_]);
    }
    if (next_ < entries_.size()) return false;
    out += "</pre>\n";
    return true;
  }

 private:
  struct Entry {
    // Eight bytes of the name, from the end of the prefix that all names
    // share, in an order that compares as the names do.
    uint64_t key;
    const char* name;  // in one of name_blocks_
    uint16_t length;   // a name has at most NAME_MAX (255) bytes
    bool directory;
  };

  static std::string_view NameOf(const Entry& e) { return {e.name, e.length}; }

  // Keeps a copy of the name in the current block of names, or a new one.
  const char* KeepName(std::string_view name) {
    if (name_blocks_.empty() || block_used_ + name.size() > kNameBlock) {
      name_blocks_.push_back(std::make_unique<char[]>(kNameBlock));
      block_used_ = 0;
    }
    char* kept = name_blocks_.back().get() + block_used_;
    std::copy(name.begin(), name.end(), kept);
    block_used_ += name.size();
    return kept;
  }
  // Names compare as bytes of unsigned value, so "A" < "a" < "a-b". Most
  // comparisons end at the keys; only names that agree on those bytes are
  // compared whole.
  bool Before(const Entry& a, const Entry& b) const {
    if (a.key != b.key) return a.key < b.key;
    return NameOf(a) < NameOf(b);
  }

  // Gives each entry its key. Names in one directory often share a long
  // start ("entry-00017.txt", "IMG_2041.JPG"), so the key is taken after
  // it, where the names begin to differ. A name that ends within the key is
  // padded with zero bytes, which no name holds, so it still comes before
  // the longer names it begins.
  void SetKeys() {
    if (entries_.empty()) return;
    const std::string_view first = NameOf(entries_.front());
    size_t shared = first.size();
    for (const Entry& e : entries_) {
      const std::string_view name = NameOf(e);
      size_t n = 0;
      while (n < shared && n < name.size() && name[n] == first[n]) ++n;
      shared = n;
    }
    for (Entry& e : entries_) {
      const std::string_view name = NameOf(e);
      uint64_t key = 0;
      for (size_t i = shared; i < shared + 8; ++i) {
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
    entries_.push_back(
        {0, KeepName(entry), static_cast<uint16_t>(entry.size()), is_dir});
    return false;
  }

  // Does a turn's share of the sort; true once the entries are in order.
  bool SortStep() {
    const size_t n = entries_.size();
    base::TimeSlice turn(kTurn);
    auto before = [this](const Entry& a, const Entry& b) {
      return Before(a, b);
    };
    // The first pass sorts each run where it stands.
    while (width_ == 0) {
      if (next_run_ >= n) {
        width_ = kRun;
        break;
      }
      const size_t end = std::min(n, next_run_ + kRun);
      std::sort(entries_.begin() + static_cast<std::ptrdiff_t>(next_run_),
                entries_.begin() + static_cast<std::ptrdiff_t>(end), before);
      next_run_ = end;
      if (!turn.Left(kRun)) return false;
    }
    // Each later pass merges neighbouring runs of `width_` into `other_`,
    // one entry a step, and then swaps the two.
    while (width_ < n) {
      if (k_ == hi_) {
        if (hi_ >= n) {
          entries_.swap(other_);
          width_ *= 2;
          i_ = mid_ = hi_ = k_ = 0;
          continue;
        }
        i_ = k_ = hi_;
        mid_ = std::min(n, i_ + width_);
        j_ = mid_;
        hi_ = std::min(n, i_ + 2 * width_);
      }
      while (k_ < hi_) {
        if (!turn.Left()) return false;
        const bool left =
            j_ == hi_ || (i_ < mid_ && !Before(entries_[j_], entries_[i_]));
        const Entry& taken = left ? entries_[i_++] : entries_[j_++];
        // The second buffer fills on the first merging pass.
        if (k_ < other_.size()) {
          other_[k_] = taken;
        } else {
          other_.push_back(taken);
        }
        ++k_;
      }
    }
    other_.clear();
    return true;
  }

  void AppendLine(std::string& out, const Entry& entry) {
    const std::string_view entry_name = NameOf(entry);
    out += "<a href=\"";
    if (entry.directory) {
      // Escaped as a whole: a lone "*" is kept, but not "*/".
      with_slash_.assign(entry_name);
      with_slash_ += '/';
      AppendEscapedHref(out, with_slash_);
    } else {
      AppendEscapedHref(out, entry_name);
    }
    out += "\">";
    AppendEscapedHtml(out, entry_name);
    if (entry.directory) out += '/';
    out += "</a>\n";
  }

  DirHandle dir_;
  std::string name_;
  // Names, entries and the sort's second buffer grow a block at a time, so
  // that a directory of a hundred thousand entries never makes one turn
  // copy all it has read into a larger buffer.
  std::vector<std::unique_ptr<char[]>> name_blocks_;
  size_t block_used_ = 0;
  std::deque<Entry> entries_;
  std::deque<Entry> other_;
  // The sort's place: the next run to sort on the first pass, then the
  // width of the runs being merged and the cursors of the merge under way
  // (runs [i_, mid_) and [j_, hi_) into other_ from k_).
  size_t next_run_ = 0;
  size_t width_ = 0;
  size_t i_ = 0, mid_ = 0, j_ = 0, hi_ = 0, k_ = 0;
  size_t next_ = 0;  // the next entry to write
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
