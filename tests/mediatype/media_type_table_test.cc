#include "mediatype/media_type_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/mediatype/printable.h"

namespace mediatype {
namespace {

const std::string kTestdata = VESKARA_MEDIATYPE_TESTDATA;

constexpr std::string_view kUtf8Html = "text/html; charset=utf-8";

struct LookupCase {
  std::string_view extension;
  std::string_view media_type;  // empty: no entry
};

void ExpectLookups(const MediaTypeTable& table,
                   std::initializer_list<LookupCase> cases) {
  for (const LookupCase& c : cases) {
    EXPECT_EQ(table.Lookup(c.extension), c.media_type)
        << "extension: \"" << Printable(c.extension) << "\"";
  }
}

// A file with the given contents in the test's temporary directory,
// removed again when the object goes.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    std::string pattern = testing::TempDir() + "mediatype_test_XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
      ADD_FAILURE() << "mkstemp failed";
      return;
    }
    path_ = pattern;
    while (!contents.empty()) {
      const ssize_t n = write(fd, contents.data(), contents.size());
      if (n <= 0) {
        ADD_FAILURE() << "write failed";
        break;
      }
      contents.remove_prefix(static_cast<std::size_t>(n));
    }
    close(fd);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Leaves the process without a free descriptor while it lives: every number
// below a low limit is taken, then the limit is lowered to it.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
      ADD_FAILURE() << "getrlimit failed";
      return;
    }
    for (int fd = dup(0); fd >= 0; fd = dup(0)) {
      taken_.push_back(fd);
      if (fd >= kLimit - 1) break;
    }
    const rlimit low{kLimit, saved_.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0)
      ADD_FAILURE() << "setrlimit failed";
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  ~DescriptorShortage() {
    if (setrlimit(RLIMIT_NOFILE, &saved_) != 0) ADD_FAILURE() << "setrlimit";
    for (int fd : taken_) close(fd);
  }

 private:
  static constexpr int kLimit = 64;
  rlimit saved_{};
  std::vector<int> taken_;
};

// "media_type field" padded with spaces to `length` bytes.
std::string PaddedTypeLine(std::string_view row, std::size_t length) {
  std::string line(row);
  line.resize(length, ' ');
  return line;
}

TEST(MediaTypeTableTest, BuiltInRowsAlone) {
  const MediaTypeTable table =
      MediaTypeTable::Build({.globs = {kTestdata + "/missing-globs2"},
                             .type_files = {kTestdata + "/missing.types"}});
  ExpectLookups(table, {
                           {".html", kUtf8Html},
                           {".HTML", kUtf8Html},
                           {".Html", kUtf8Html},
                           {".htm", kUtf8Html},
                           {".avif", "image/avif"},
                           {".css", "text/css; charset=utf-8"},
                           {".gif", "image/gif"},
                           {".jpeg", "image/jpeg"},
                           {".jpg", "image/jpeg"},
                           {".JPG", "image/jpeg"},
                           {".js", "text/javascript; charset=utf-8"},
                           {".json", "application/json"},
                           {".mjs", "text/javascript; charset=utf-8"},
                           {".pdf", "application/pdf"},
                           {".png", "image/png"},
                           {".svg", "image/svg+xml"},
                           {".wasm", "application/wasm"},
                           {".webp", "image/webp"},
                           {".xml", "text/xml; charset=utf-8"},
                           {".txt", ""},
                           {".gz", ""},
                           {"", ""},
                           {"html", ""},
                           {".html ", ""},
                           {std::string_view(".html\0", 6), ""},
                       });
  const MediaTypeTable empty_paths = MediaTypeTable::Build({});
  ExpectLookups(empty_paths, {{".html", kUtf8Html}, {".txt", ""}});
}

TEST(MediaTypeTableTest, FirstGlobsFileThatOpens) {
  const MediaTypeTable table = MediaTypeTable::Build(
      {.globs = {kTestdata + "/missing-globs2", kTestdata + "/globs2"},
       .type_files = {kTestdata + "/mime.types"}});
  ExpectLookups(
      table,
      {
          // The built-in rows hold against the globs file.
          {".js", "text/javascript; charset=utf-8"},
          {".JS", "text/javascript; charset=utf-8"},
          {".xml", "text/xml; charset=utf-8"},
          {".html", kUtf8Html},
          // The first line for an extension holds.
          {".first", "text/x-first; charset=utf-8"},
          // Lines passed over: "#" weight, empty weight, two fields, a lone
          // "*", a glob without "*".
          {".hashweight", ""},
          {".emptyweight", ""},
          {"", ""},
          {"README", ""},
          {".README", ""},
          // Taken literally, and out of reach of a lookup by last dot.
          {".tar.gz", "application/x-compressed-tar"},
          {".gz", ""},
          // Further fields are ignored; non-text types are kept as written.
          {".foo", "image/X-Foo"},
          {".flowed", "text/plain; charset=utf-8; format=flowed"},
          {".crlf", "text/x-crlf; charset=utf-8"},
          // A media type that does not parse leaves room for a later line.
          {".retry", "text/x-retry; charset=utf-8"},
          // ".UP" and ".up" are two rows of the exact map; the second one
          // also took the lower-case key ".up".
          {".UP", "text/x-upper; charset=utf-8"},
          {".up", "text/x-lower; charset=utf-8"},
          {".Up", "text/x-lower; charset=utf-8"},
          // The last line has no line feed.
          {".last", "text/x-last; charset=utf-8"},
          // The type file is not read.
          {".log", ""},
          {".shared", ""},
      });
}

TEST(MediaTypeTableTest, EmptyFirstGlobsFileStillEndsTheBuilding) {
  const MediaTypeTable table = MediaTypeTable::Build(
      {.globs = {kTestdata + "/globs2_empty", kTestdata + "/globs2"},
       .type_files = {kTestdata + "/mime.types"}});
  ExpectLookups(table, {
                           {".html", kUtf8Html},
                           {".js", "text/javascript; charset=utf-8"},
                           {".first", ""},
                           {".tar.gz", ""},
                           {".log", ""},
                           {".shared", ""},
                       });
}

TEST(MediaTypeTableTest, TypeFilesWhenNoGlobsFileOpens) {
  const MediaTypeTable table = MediaTypeTable::Build(
      {.globs = {kTestdata + "/missing-globs2", kTestdata + "/missing-too"},
       .type_files = {kTestdata + "/mime.types", kTestdata + "/missing.types",
                      kTestdata + "/mime2.types"}});
  ExpectLookups(
      table, {
                 // Type-file rows replace built-in rows.
                 {".js", "application/x-javascript"},
                 {".JS", "application/x-javascript"},
                 {".html", kUtf8Html},
                 // text/x-log, log, LOG, "#", comment, words.
                 {".log", "text/x-log; charset=utf-8"},
                 {".LOG", "text/x-log; charset=utf-8"},
                 {".Log", "text/x-log; charset=utf-8"},
                 {".comment", ""},
                 {".words", ""},
                 {".#", ""},
                 {".foo", "image/X-Foo"},
                 {".flowed", "text/plain; charset=utf-8; format=flowed"},
                 {".upper", "text/x-upper; charset=utf-8"},
                 // A line of one field, a commented line, a type that does not
                 // parse.
                 {".loneword", ""},
                 {".commented", ""},
                 {".broken", ""},
                 {".shared", "application/x-first"},
                 {".multi1", "application/x-first"},
                 {".multi2", "application/x-first"},
                 // The second file replaces a row of the first.
                 {".replaced", "application/x-second-file"},
                 // Later rows replace earlier ones in the lower-case map too.
                 {".UP", "text/x-upper; charset=utf-8"},
                 {".up", "text/x-lower; charset=utf-8"},
                 {".Up", "text/x-lower; charset=utf-8"},
                 {".crlf", "text/x-crlf; charset=utf-8"},
                 {".last", "text/x-last; charset=utf-8"},
                 // The globs file was not read.
                 {".first", ""},
             });
}

// A globs path that opens but cannot be read (a directory: read fails with
// EISDIR) still counts as the first globs file that opens.
TEST(MediaTypeTableTest, UnreadableGlobsFileEndsTheBuilding) {
  const MediaTypeTable table =
      MediaTypeTable::Build({.globs = {kTestdata, kTestdata + "/globs2"},
                             .type_files = {kTestdata + "/mime.types"}});
  ExpectLookups(table, {
                           {".html", kUtf8Html},
                           {".js", "text/javascript; charset=utf-8"},
                           {".first", ""},
                           {".log", ""},
                       });
}

TEST(MediaTypeTableTest, LinesOfAtMost65536BytesWithTheLineFeed) {
  const TempFile file("text/x-before before\n" +
                      PaddedTypeLine("text/x-fits fits", 65535) + "\n" +
                      PaddedTypeLine("text/x-long long", 65536) + "\n" +
                      "text/x-after after\n");
  const MediaTypeTable table =
      MediaTypeTable::Build({.globs = {}, .type_files = {file.path()}});
  ExpectLookups(table, {
                           {".before", "text/x-before; charset=utf-8"},
                           {".fits", "text/x-fits; charset=utf-8"},
                           // The long line ends the reading of the file.
                           {".long", ""},
                           {".after", ""},
                       });
}

TEST(MediaTypeTableTest, LastLineWithoutLineFeedHasTheSameLimit) {
  const TempFile fits("text/x-first first\n" +
                      PaddedTypeLine("text/x-fits fits", 65535));
  const TempFile too_long("text/x-first first\n" +
                          PaddedTypeLine("text/x-long long", 65536));
  const MediaTypeTable table = MediaTypeTable::Build(
      {.globs = {}, .type_files = {fits.path(), too_long.path()}});
  ExpectLookups(table, {
                           {".first", "text/x-first; charset=utf-8"},
                           {".fits", "text/x-fits; charset=utf-8"},
                           {".long", ""},
                       });
}

TEST(MediaTypeTableTest, LongLineInGlobsFileKeepsEarlierRows) {
  const TempFile globs("50:text/x-before:*.before\n" + std::string(65536, '#') +
                       "\n" + "50:text/x-after:*.after\n");
  const MediaTypeTable table = MediaTypeTable::Build(
      {.globs = {globs.path()}, .type_files = {kTestdata + "/mime.types"}});
  ExpectLookups(table, {
                           {".before", "text/x-before; charset=utf-8"},
                           {".after", ""},
                           {".log", ""},
                       });
}

TEST(MediaTypeTableTest, TypeFileFieldsSplitAtUnicodeWhiteSpace) {
  const TempFile file(
      // U+00A0, U+3000, U+2028, U+0085, U+1680, U+2000, U+200A, U+202F,
      // U+205F, U+2029, then \v and \f.
      "image/x-a\xC2\xA0nbsp\xE3\x80\x80ideo\xE2\x80\xA8ls\xC2\x85nel"
      "\xE1\x9A\x80og\xE2\x80\x80"
      "en\xE2\x80\x8Aha\xE2\x80\xAFnn"
      "\xE2\x81\x9Fmm\xE2\x80\xA9ps\v vt\f ff\n"
      // U+200B is not white space.
      "image/x-b zw\xE2\x80\x8Bsp\n"
      // A lone 0xA0 byte is not UTF-8, so not white space.
      "image/x-c \xA0raw\n");
  const MediaTypeTable table =
      MediaTypeTable::Build({.globs = {}, .type_files = {file.path()}});
  ExpectLookups(table, {
                           {".nbsp", "image/x-a"},
                           {".ideo", "image/x-a"},
                           {".ls", "image/x-a"},
                           {".nel", "image/x-a"},
                           {".og", "image/x-a"},
                           {".en", "image/x-a"},
                           {".ha", "image/x-a"},
                           {".nn", "image/x-a"},
                           {".mm", "image/x-a"},
                           {".ps", "image/x-a"},
                           {".vt", "image/x-a"},
                           {".ff", "image/x-a"},
                           {".zw\xE2\x80\x8Bsp", "image/x-b"},
                           {".zw", ""},
                           {".\xA0raw", "image/x-c"},
                           {".raw", ""},
                       });
}

TEST(MediaTypeTableTest, UnicodeLowerCaseMapping) {
  const TempFile file(
      "image/x-umlaut \xC3\x84\xC3\x96\n"  // ÄÖ
      "image/x-sigma \xCE\xA3X\n"          // ΣX
      "image/x-kelvin \xE2\x84\xAA\n"      // KELVIN SIGN, lower-cased "k"
      "image/x-invalid \xC4X\n"            // not UTF-8, then X
      "image/x-lower \xC3\xA4x\n");        // äx
  const MediaTypeTable table =
      MediaTypeTable::Build({.globs = {}, .type_files = {file.path()}});
  ExpectLookups(table, {
                           {".\xC3\x84\xC3\x96", "image/x-umlaut"},
                           {".\xC3\xA4\xC3\xB6", "image/x-umlaut"},
                           {".\xC3\x84\xC3\xB6", "image/x-umlaut"},
                           {".\xCE\xA3X", "image/x-sigma"},
                           {".\xCF\x83x", "image/x-sigma"},
                           {".\xCE\xA3x", "image/x-sigma"},
                           {".\xE2\x84\xAA", "image/x-kelvin"},
                           {".k", "image/x-kelvin"},
                           {".K", "image/x-kelvin"},
                           {".\xC4X", "image/x-invalid"},
                           {".\xC4x", "image/x-invalid"},
                           {".\xC3\x84X", "image/x-lower"},
                           {".\xC3\xA4x", "image/x-lower"},
                       });
}

TEST(MediaTypeTableTest, CompleteUnlessAFileWasPassedOverForAPassingReason) {
  const MediaTypeTablePaths paths = {
      .globs = {kTestdata + "/missing-globs2"},
      .type_files = {kTestdata + "/missing.types", kTestdata + "/mime.types"}};
  // Missing files, and a directory that opens but cannot be read, leave the
  // table complete: building again would read nothing more.
  EXPECT_TRUE(MediaTypeTable::Build(paths).complete());
  EXPECT_TRUE(MediaTypeTable::Build({.globs = {kTestdata}, .type_files = {}})
                  .complete());
  EXPECT_TRUE(MediaTypeTable::Build({}).complete());

  std::optional<MediaTypeTable> short_of_descriptors;
  {
    const DescriptorShortage shortage;
    short_of_descriptors = MediaTypeTable::Build(paths);
  }
  EXPECT_FALSE(short_of_descriptors->complete());
  // What could be had stands: the built-in rows.
  ExpectLookups(*short_of_descriptors,
                {{".html", kUtf8Html},
                 {".log", ""},
                 {".js", "text/javascript; charset=utf-8"}});
}

TEST(LazyMediaTypeTableTest,
     BuildsAgainAfterAShortageAndKeepsTheFirstCompleteTable) {
  const TempFile types("text/x-log log\n");
  const LazyMediaTypeTable media_types(
      {.globs = {kTestdata + "/missing-globs2"}, .type_files = {types.path()}});
  {
    const DescriptorShortage shortage;
    const LazyMediaTypeTable::Handle first = media_types.Get();
    // The use that met the shortage is answered from what could be read.
    EXPECT_EQ(first->Lookup(".log"), "");
    EXPECT_EQ(first->Lookup(".html"), kUtf8Html);
  }
  const LazyMediaTypeTable::Handle second = media_types.Get();
  EXPECT_EQ(second->Lookup(".log"), "text/x-log; charset=utf-8");
  // That build was complete: it is kept, and every later use sees it.
  const LazyMediaTypeTable::Handle third = media_types.Get();
  EXPECT_EQ(&*third, &*second);
}

TEST(LazyMediaTypeTableTest, AMissingFileIsNotLookedForAgain) {
  const std::string path = testing::TempDir() + "lazy_table_later.types";
  unlink(path.c_str());
  const LazyMediaTypeTable media_types({.globs = {}, .type_files = {path}});
  const LazyMediaTypeTable::Handle first = media_types.Get();
  EXPECT_EQ(first->Lookup(".later"), "");
  {
    const TempFile later("text/x-later later\n");
    ASSERT_EQ(rename(later.path().c_str(), path.c_str()), 0);
  }
  const LazyMediaTypeTable::Handle second = media_types.Get();
  EXPECT_EQ(second->Lookup(".later"), "");
  EXPECT_EQ(&*second, &*first);
  unlink(path.c_str());
}

TEST(LazyMediaTypeTableTest, SameAnswersFromManyThreads) {
  const std::vector<std::string_view> extensions = {
      ".html", ".HTML", ".css",  ".js",     ".txt",  ".png",        ".gz",
      "",      ".svg",  ".Json", ".tar.gz", ".wasm", ".xyz-unknown"};
  const MediaTypeTable reference =
      MediaTypeTable::Build(SystemMediaTypeTablePaths());
  const LazyMediaTypeTable media_types(SystemMediaTypeTablePaths());

  constexpr std::size_t kThreads = 8;
  constexpr int kRounds = 200;
  std::latch start(static_cast<std::ptrdiff_t>(kThreads));
  // Each thread's first handle, kept so that its answers stay valid.
  std::vector<std::optional<LazyMediaTypeTable::Handle>> handles(kThreads);
  std::vector<std::vector<std::string_view>> answers(kThreads);
  std::vector<int> changed(kThreads, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();  // All threads make the first call together.
      handles[t].emplace(media_types.Get());
      for (std::string_view extension : extensions) {
        answers[t].push_back((*handles[t])->Lookup(extension));
      }
      for (int round = 1; round < kRounds; ++round) {
        for (std::size_t i = 0; i < extensions.size(); ++i) {
          const LazyMediaTypeTable::Handle table = media_types.Get();
          const std::string_view again = table->Lookup(extensions[i]);
          if (again.data() != answers[t][i].data() ||
              again.size() != answers[t][i].size()) {
            ++changed[t];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(changed[t], 0) << "thread " << t;
    ASSERT_EQ(answers[t].size(), extensions.size());
    for (std::size_t i = 0; i < extensions.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "thread " << t << ", extension \""
                                      << extensions[i] << "\"");
      EXPECT_EQ(answers[t][i], reference.Lookup(extensions[i]));
      // One table for every thread: all of them see the same storage.
      EXPECT_EQ(answers[t][i].data(), answers[0][i].data());
    }
  }
}

}  // namespace
}  // namespace mediatype
