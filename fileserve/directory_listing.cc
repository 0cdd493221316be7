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

// An entry's name lies in a text that holds all names back to back, so
// that reading and sorting ten thousand entries takes a few allocations
// rather than ten thousand, and sorting moves small records.
struct Entry {
  size_t offset;
  size_t length;
  bool directory;
};

}  // namespace

void WriteDirectoryListing(http::Response& response, base::Fd directory,
                           std::string_view name) {
  std::vector<Entry> entries;
  std::string names;
  std::string failure;
  DirHandle dir(fdopendir(directory.get()));
  if (dir) {
    directory.Release();  // the handle owns the descriptor now
  } else {
    failure = "readdirent " + std::string(name) + ": " + base::ErrorText(errno);
  }
  while (dir) {
    errno = 0;
    const dirent* e = readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) {
        failure =
            "readdirent " + std::string(name) + ": " + base::ErrorText(errno);
      }
      break;
    }
    std::string_view entry = e->d_name;
    if (entry == "." || entry == ".." || e->d_ino == 0) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was read
        failure = "lstat " + std::string(name) + "/" + std::string(entry) +
                  ": " + base::ErrorText(errno);
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back({names.size(), entry.size(), is_dir});
    names += entry;
  }
  if (!failure.empty()) {
    base::LogLine("http: error reading directory: " + failure);
    WriteErrorResponse(response, "Error reading directory", 500);
    return;
  }

  auto name_of = [&names](const Entry& e) {
    return std::string_view(names).substr(e.offset, e.length);
  };
  // Names compare as bytes of unsigned value, so "A" < "a" < "a-b".
  std::sort(
      entries.begin(), entries.end(),
      [&](const Entry& a, const Entry& b) { return name_of(a) < name_of(b); });
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  // Names that need no escaping give exactly this size; others a little
  // more.
  response.ReserveBody(sizeof "<pre>\n</pre>\n" - 1 +
                       entries.size() * (sizeof "<a href=\"/\">/</a>\n" - 1) +
                       2 * names.size());
  (void)response.Write("<pre>\n");
  std::string line;
  std::string with_slash;
  for (const Entry& entry : entries) {
    const std::string_view entry_name = name_of(entry);
    line = "<a href=\"";
    if (entry.directory) {
      // Escaped as a whole: a lone "*" is kept, but not "*/".
      with_slash.assign(entry_name);
      with_slash += '/';
      AppendEscapedLinkPath(line, with_slash);
    } else {
      AppendEscapedLinkPath(line, entry_name);
    }
    line += "\">";
    AppendEscapedHtml(line, entry_name);
    if (entry.directory) line += '/';
    line += "</a>\n";
    (void)response.Write(line);
  }
  (void)response.Write("</pre>\n");
}

}  // namespace fileserve
