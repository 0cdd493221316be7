#include "fileserve/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/logger.h"
#include "fileserve/error_response.h"
#include "fileserve/escape.h"

namespace fileserve {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Entries read, sorted or written in one turn of the connection, so that
// listing a directory of a hundred thousand entries never holds the loop
// for long.
constexpr size_t kEntriesPerTurn = 256;

// The listing, made a turn at a time: reading the entries (each turn's
// batch sorted on its own), then writing the lines while merging the
// sorted batches. An entry's name lies in a text that holds all names back
// to back, so that reading ten thousand entries takes a few allocations
// rather than ten thousand, and sorting moves small records.
class Listing : public http::BodySource {
 public:
  Listing(DirHandle dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)) {}

  Prepared Prepare(http::Response& response) override {
    const size_t batch_start = entries_.size();
    std::string failure;
    bool done = false;
    while (!done && entries_.size() - batch_start < kEntriesPerTurn) {
      done = ReadEntry(failure);
    }
    if (!failure.empty()) {
      base::LogLine("http: error reading directory: " + failure);
      WriteErrorResponse(response, "Error reading directory", 500);
      return Prepared::kReplaced;
    }
    if (entries_.size() > batch_start) {
      // Names compare as bytes of unsigned value, so "A" < "a" < "a-b".
      std::sort(entries_.begin() + static_cast<std::ptrdiff_t>(batch_start),
                entries_.end(), [this](const Entry& a, const Entry& b) {
                  return NameOf(a) < NameOf(b);
                });
      runs_.push_back({batch_start, entries_.size()});
    }
    if (!done) return Prepared::kMore;
    dir_.reset();
    std::make_heap(runs_.begin(), runs_.end(), Later{this});
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    response.WriteStatus(200);
    return Prepared::kReady;
  }

  bool Produce(std::string& out) override {
    if (!started_) {
      out += "<pre>\n";
      started_ = true;
    }
    for (size_t n = 0; n < kEntriesPerTurn && !runs_.empty(); ++n) {
      std::pop_heap(runs_.begin(), runs_.end(), Later{this});
      Run& run = runs_.back();
      AppendLine(out, entries_[run.next]);
      if (++run.next == run.end) {
        runs_.pop_back();
      } else {
        std::push_heap(runs_.begin(), runs_.end(), Later{this});
      }
    }
    if (!runs_.empty()) return false;
    out += "</pre>\n";
    return true;
  }

 private:
  struct Entry {
    size_t offset;
    size_t length;
    bool directory;
  };
  // A sorted batch of entries, [next, end) still to be written.
  struct Run {
    size_t next;
    size_t end;
  };
  // Orders runs for a heap whose top is the run whose next entry comes
  // first.
  struct Later {
    const Listing* listing;
    bool operator()(const Run& a, const Run& b) const {
      return listing->NameOf(listing->entries_[a.next]) >
             listing->NameOf(listing->entries_[b.next]);
    }
  };

  std::string_view NameOf(const Entry& e) const {
    return std::string_view(names_).substr(e.offset, e.length);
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
    entries_.push_back({names_.size(), entry.size(), is_dir});
    names_ += entry;
    return false;
  }

  void AppendLine(std::string& out, const Entry& entry) {
    const std::string_view entry_name = NameOf(entry);
    out += "<a href=\"";
    if (entry.directory) {
      // Escaped as a whole: a lone "*" is kept, but not "*/".
      with_slash_.assign(entry_name);
      with_slash_ += '/';
      AppendEscapedLinkPath(out, with_slash_);
    } else {
      AppendEscapedLinkPath(out, entry_name);
    }
    out += "\">";
    AppendEscapedHtml(out, entry_name);
    if (entry.directory) out += '/';
    out += "</a>\n";
  }

  DirHandle dir_;
  std::string name_;
  std::string names_;
  std::vector<Entry> entries_;
  std::vector<Run> runs_;
  std::string with_slash_;
  bool started_ = false;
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
