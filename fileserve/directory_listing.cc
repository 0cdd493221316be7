#include "fileserve/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "base/burst_array.h"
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
// Entries moved at once where a merge copies a run aside.
constexpr size_t kCopyStep = 4096;
// The names of one listing take at most this many bytes, so that an offset
// and the directory bit fit 32 bits; that is eight million names of the
// longest kind.
constexpr uint32_t kDirectoryBit = uint32_t{1} << 31;
static_assert(NAME_MAX <= 255, "a name's length must fit one byte");

// The listing, made a turn at a time: the entries are read, then sorted by a
// merge sort that can stop anywhere (runs sorted one by one, then merged
// pairwise, pass after pass), and then written out.
//
// It is kept compact, since a directory may hold millions of names: the
// names lie back to back in one block of bytes, each after a byte with its
// length, and an entry is eight bytes, the place of its name and a sort
// key; the merge needs room for its left run besides (half the entries
// for a million, more for counts just past a run width's multiple). A
// million names of a dozen bytes take some 25 MB so. All of it is burst
// memory, which goes back whole when the answer ends.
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
    // Four bytes of the name, from the end of the prefix that all names
    // share, in an order that compares as the names do.
    uint32_t key;
    // The offset of the name's length byte in names_, with kDirectoryBit
    // set for a directory.
    uint32_t where;

    bool directory() const { return (where & kDirectoryBit) != 0; }
  };
  static_assert(sizeof(Entry) == 8);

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

  // Does a turn's share of the sort; true once the entries are in order.
  bool SortStep() {
    const size_t n = entries_.size();
    base::TimeSlice turn(kTurn);
    auto before = [this](const Entry& a, const Entry& b) {
      return Before(a, b);
    };
    // The first pass sorts each run where it stands.
    while (width_ == 0) {
      if (lo_ >= n) {
        width_ = kRun;
        lo_ = 0;
        break;
      }
      const size_t end = std::min(n, lo_ + kRun);
      std::sort(entries_.begin() + lo_, entries_.begin() + end, before);
      lo_ = end;
      if (!turn.Left(kRun)) return false;
    }
    // Each later pass merges neighbouring runs of `width_`: the left run
    // is copied aside, a share at a time, and then merged with the right
    // one back into place from the left run's start. The merge never
    // overtakes the right run's unread part, so no more room than the left
    // run is needed.
    while (width_ < n) {
      if (!merging_) {
        if (lo_ >= n) {
          width_ *= 2;
          lo_ = 0;
          continue;
        }
        left_ = std::min(n - lo_, width_);
        hi_ = std::min(n, lo_ + 2 * width_);
        // A run with no right neighbour, or two already in order (as the
        // names of many file systems come), stay as they are.
        if (lo_ + left_ == hi_ ||
            !Before(entries_[lo_ + left_], entries_[lo_ + left_ - 1])) {
          lo_ = hi_;
          continue;
        }
        if (aside_.size() < left_) aside_.Resize(left_);
        copied_ = 0;
        merging_ = true;
      }
      while (copied_ < left_) {
        const size_t step = std::min(kCopyStep, left_ - copied_);
        std::copy_n(entries_.begin() + lo_ + copied_, step,
                    aside_.begin() + copied_);
        copied_ += step;
        if (copied_ == left_) {
          i_ = 0;
          j_ = lo_ + left_;
          k_ = lo_;
        }
        if (!turn.Left(static_cast<uint32_t>(step / 16 + 1))) return false;
      }
      while (i_ < left_) {
        if (!turn.Left()) return false;
        if (j_ < hi_ && Before(entries_[j_], aside_[i_])) {
          entries_[k_++] = entries_[j_++];
        } else {
          entries_[k_++] = aside_[i_++];
        }
      }
      // What is left of the right run is in place already.
      merging_ = false;
      lo_ = hi_;
    }
    aside_.Clear();
    return true;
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
  size_t shared_ = 0;  // bytes at the start of every name read so far
  // The sort's place: on the first pass the next run to sort (lo_); then
  // the width of the runs being merged, the left run's start and length
  // and the right run's end, and whether their merge is under way: so far
  // `copied_` entries of the left run are aside, and the merge takes the
  // i_th of them or the j_th entry into the k_th place.
  size_t width_ = 0;
  size_t lo_ = 0, left_ = 0, hi_ = 0;
  bool merging_ = false;
  size_t copied_ = 0, i_ = 0, j_ = 0, k_ = 0;
  base::BurstArray<Entry> aside_;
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
