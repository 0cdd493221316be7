#ifndef VESKARA_MEDIATYPE_MEDIA_TYPE_TABLE_H_
#define VESKARA_MEDIATYPE_MEDIA_TYPE_TABLE_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mediatype {

// Where the system's media type tables are looked for, each group in order.
struct MediaTypeTablePaths {
  std::vector<std::string> globs;       // freedesktop globs2 files
  std::vector<std::string> type_files;  // mime.types files
};

// The fixed system paths the command reads.
MediaTypeTablePaths SystemMediaTypeTablePaths();

// Maps a file name extension (".html") to a media type. Holds the built-in
// rows, then the rows of the first globs2 file that opens or, when none
// does, of every mime.types file that opens. Immutable once built, so it
// can be read from any thread without a lock.
class MediaTypeTable {
 public:
  // Never fails: files that cannot be opened are passed over, lines and
  // media types that do not parse are dropped. A file that opens but cannot
  // be read to its end (a read error, or a line of more than 65,536 bytes
  // with its line feed) is read up to the last whole line before the fault;
  // those rows stand, the rest of that file is passed over, and the file
  // still counts as opened for the precedence of the groups.
  static MediaTypeTable Build(const MediaTypeTablePaths& paths);

  // False when a file was passed over for a passing reason (the process or
  // the system out of descriptors or memory, an interrupted or refused
  // call), so that a later build may read it. A file that is missing or may
  // not be read leaves the table complete.
  bool complete() const { return complete_; }

  // The media type for the extension (leading dot included), first as
  // written, then lower-cased; empty when the table has none.
  // Lookup(".HTML") gives "text/html; charset=utf-8".
  std::string_view Lookup(std::string_view extension) const;

 private:
  MediaTypeTable() = default;
  void Add(std::string_view extension, std::string_view media_type);
  void ReadGlobs(std::string_view contents);
  void ReadTypeFile(std::string_view contents);

  // Lets the maps be searched with a std::string_view key without copying it.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  using Map =
      std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

  Map exact_;  // keyed by the extension as its row wrote it
  Map lower_;  // keyed by the lower-cased extension
  bool complete_ = true;
};

// The table over a set of paths, built at its first use rather than at
// start-up and shared by every thread that looks up in it. The first complete
// build is kept for good, and lookups in it take no lock. A build that is not
// complete (a passing shortage kept a file from being opened) serves the one
// use that made it and is dropped: the next use builds again, so that a
// shortage at the first use does not leave the table short of rows for the
// life of the process.
class LazyMediaTypeTable {
 public:
  explicit LazyMediaTypeTable(MediaTypeTablePaths paths)
      : paths_(std::move(paths)) {}
  LazyMediaTypeTable(const LazyMediaTypeTable&) = delete;
  LazyMediaTypeTable& operator=(const LazyMediaTypeTable&) = delete;

  // A table to look up in: the kept one, or one built for this use alone.
  // What its lookups return stays valid for as long as the handle lives.
  class Handle {
   public:
    const MediaTypeTable& operator*() const { return *table_; }
    const MediaTypeTable* operator->() const { return table_; }

   private:
    friend class LazyMediaTypeTable;
    explicit Handle(const MediaTypeTable* kept) : table_(kept) {}
    explicit Handle(std::unique_ptr<const MediaTypeTable> own)
        : table_(own.get()), own_(std::move(own)) {}

    const MediaTypeTable* table_;
    std::unique_ptr<const MediaTypeTable> own_;  // a build for this use alone
  };

  // The table; a call before the first complete build builds, and calls that
  // arrive meanwhile wait for it.
  Handle Get() const;

 private:
  const MediaTypeTablePaths paths_;
  // Held while a table is built, so that one thread at a time reads the
  // files and the first complete build is the one kept.
  mutable std::mutex build_mutex_;
  // Owns the first complete table; set once, under build_mutex_.
  mutable std::unique_ptr<const MediaTypeTable> kept_;
  // The kept table for lookups without the lock; null until there is one.
  mutable std::atomic<const MediaTypeTable*> ready_{nullptr};
};

}  // namespace mediatype

#endif  // VESKARA_MEDIATYPE_MEDIA_TYPE_TABLE_H_
