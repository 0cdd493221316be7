/*
 * Tests Response, the object a handler fills. Only the first status sticks, and writing a body
 * fixes 200 if no status was set. Header changes are ignored once the status is fixed. Bodies are
 * refused where the status forbids them or past a declared Content-Length. HEAD bytes are counted
 * but dropped. File bodies share ownership of their OpenFile.
 */
#include "http/response.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <variant>

namespace http {
namespace {

// Only the first status sticks; a Write before any status fixes 200, so a later 500 is ignored.
TEST(ResponseTest, FirstStatusWinsAndWritingFixesOk) {
  Response fixed(false);
  fixed.WriteStatus(404);
  fixed.WriteStatus(200);
  EXPECT_EQ(fixed.status(), 404);

  Response implicit(false);
  EXPECT_FALSE(implicit.status_fixed());
  EXPECT_TRUE(implicit.Write("x"));
  EXPECT_EQ(implicit.status(), 200);
  implicit.WriteStatus(500);
  EXPECT_EQ(implicit.status(), 200);
}

TEST(ResponseTest, HeaderChangesAfterTheStatusHaveNoEffect) {
  Response response(false);
  response.SetHeader("Content-Type", "text/plain");
  response.WriteStatus(200);
  response.SetHeader("Content-Type", "text/html");
  response.SetHeader("X-Late", "1");
  response.RemoveHeader("Content-Type");
  EXPECT_EQ(response.GetHeader("Content-Type"), "text/plain");
  EXPECT_FALSE(response.header().Has("X-Late"));
}

// 1xx, 204 and 304 responses take no body: Write returns false and neither the count nor the body
// grows.
TEST(ResponseTest, BodiesRefusedWhereTheStatusForbidsThem) {
  for (int status : {100, 101, 204, 304}) {
    SCOPED_TRACE(status);
    Response response(false);
    response.WriteStatus(status);
    EXPECT_FALSE(response.Write("x"));
    EXPECT_EQ(response.written(), 0);
    EXPECT_EQ(response.body(), "");
  }
  Response ok(false);
  ok.WriteStatus(201);
  EXPECT_TRUE(ok.Write("x"));
}

// "abc" then "de" make exactly 5; "f" would make 6, so it is refused.
TEST(ResponseTest, BytesPastTheHandlersLengthAreRefused) {
  Response response(false);
  response.SetHeader("Content-Length", "5");
  EXPECT_TRUE(response.Write("abc"));
  EXPECT_TRUE(response.Write("de"));
  EXPECT_FALSE(response.Write("f"));
  EXPECT_EQ(response.body(), "abcde");
  EXPECT_EQ(response.written(), 5);

  Response over(false);
  over.SetHeader("Content-Length", "2");
  // A write that would cross the limit is refused whole rather than cut: "abc" against 2 leaves
  // the body empty.
  EXPECT_FALSE(over.Write("abc"));
  EXPECT_EQ(over.body(), "");
}

// declared_length is nullopt for a missing or empty field, -1 for a value it cannot read,
// otherwise the number; "007" reads as 7. The last unreadable value is one past the largest
// int64_t.
TEST(ResponseTest, DeclaredLengthFollowsTheField) {
  Response response(false);
  EXPECT_EQ(response.declared_length(), std::nullopt);
  response.SetHeader("Content-Length", "12");
  EXPECT_EQ(response.declared_length(), 12);
  response.SetHeader("Content-Length", "007");
  EXPECT_EQ(response.declared_length(), 7);
  for (const char* unreadable :
       {"x", "-1", "+1", " 1", "9223372036854775808"}) {
    SCOPED_TRACE(unreadable);
    response.SetHeader("Content-Length", unreadable);
    EXPECT_EQ(response.declared_length(), -1);
  }
  response.SetHeader("Content-Length", "");
  EXPECT_EQ(response.declared_length(), std::nullopt);
  response.SetHeader("Content-Length", "3");
  response.RemoveHeader("Content-Length");
  EXPECT_EQ(response.declared_length(), std::nullopt);

  // Once the status is fixed the field, and so the length, stays.
  Response fixed(false);
  fixed.SetHeader("Content-Length", "1");
  fixed.WriteStatus(200);
  fixed.SetHeader("Content-Length", "2");
  fixed.RemoveHeader("Content-Length");
  EXPECT_EQ(fixed.declared_length(), 1);
  // The length stayed 1, so a two-byte write is refused.
  EXPECT_FALSE(fixed.Write("ab"));

  // An unreadable length limits no body.
  Response unreadable(false);
  unreadable.SetHeader("Content-Length", "x");
  // A -1 length sets no limit on writes.
  EXPECT_TRUE(unreadable.Write("abc"));
}

// A Response built with true counts 5 + 3000 = 3005 bytes yet keeps none.
TEST(ResponseTest, HeadBodiesAreCountedButDropped) {
  Response response(true);
  EXPECT_TRUE(response.Write("hello"));
  EXPECT_TRUE(response.Write(std::string(3000, 'x')));
  EXPECT_EQ(response.written(), 3005);
  EXPECT_EQ(response.body(), "");
}

// A pipe's reading end stands in as the file's descriptor. Writing to the other end succeeds only
// while the reading end is open, which shows when the last holder let the OpenFile go.
TEST(ResponseTest, FileBodiesHoldTheirFileUntilTheLastIsDone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int write_end = fds[1];
  // Ignoring SIGPIPE makes the failing write return EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  {
    auto file = std::make_shared<OpenFile>();
    file->fd = base::Fd(fds[0]);
    Response first(false);
    first.SendFile(file, 0, 10);
    EXPECT_EQ(first.status(), 200);
    // SendFile fixes status 200 and stores a FileStretch in the payload variant.
    const auto* stretch = std::get_if<FileStretch>(&first.payload());
    ASSERT_NE(stretch, nullptr);
    EXPECT_EQ(stretch->length, 10);
    {
      Response second(false);
      second.SendFile(file, 2, 3);
      // After this reset the two responses hold the only references.
      file.reset();
    }
    // One response still holds the file: the reading end is open.
    EXPECT_EQ(write(write_end, "x", 1), 1);
  }
  // The reading end closed with the last response: writing now fails.
  EXPECT_EQ(write(write_end, "x", 1), -1);
  // EPIPE shows the reading end is closed, so the OpenFile was released with the last response.
  EXPECT_EQ(errno, EPIPE);
  close(write_end);
}

}  // namespace
}  // namespace http
