// How the server frames bodies it has in memory: a body of up to 2048 bytes
// carries its length, a longer one goes in chunks of 2048 bytes on HTTP/1.1
// and ends with the close on HTTP/1.0. Directory listings are such bodies,
// and names of chosen lengths give listings of exact sizes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace veskara::e2e {
namespace {

// A listing is "<pre>\n", one "<a href=\"LINK\">TEXT</a>\n" line per entry
// and "</pre>\n". A "<" in a name takes three bytes in the link and four in
// the text, which lets the size come out odd or even at will.
size_t ListingSize(const std::vector<std::string>& names) {
  size_t size = 6 + 7;
  for (const std::string& name : names) {
    size += 16 + 2 * name.size();
    for (char c : name) size += c == '<' ? 5 : 0;
  }
  return size;
}

// `count` names of `length` bytes, distinct by their first letter.
std::vector<std::string> Names(size_t count, size_t length) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back(std::string(1, static_cast<char>('a' + i)) +
                    std::string(length - 1, 'x'));
  }
  return names;
}

class FramingTest : public ServerFixture {
 protected:
  void AddListing(const std::string& dir,
                  const std::vector<std::string>& names) {
    tree_.AddDirectory(dir);
    for (const std::string& name : names) tree_.AddFile(dir + "/" + name, "");
  }
};

TEST_F(FramingTest, ListingsAtTheBodyBufferBoundary) {
  std::vector<std::string> fits = Names(12, 70);
  fits.push_back("z<" + std::string(69, 'x'));
  std::vector<std::string> over = Names(13, 65);
  over.push_back("z" + std::string(60, 'x'));
  ASSERT_EQ(ListingSize(fits), 2048u);
  ASSERT_EQ(ListingSize(over), 2049u);
  AddListing("fits", fits);
  AddListing("over", over);
  ASSERT_NO_FATAL_FAILURE(StartServer());

  HttpResponse small = Fetch(Request("GET", "/fits/"));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.framing, Framing::kContentLength);
  EXPECT_EQ(small.Header("Content-Length"), "2048");
  EXPECT_EQ(small.body.size(), 2048u);

  HttpResponse chunked = Fetch(Request("GET", "/over/"));
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.framing, Framing::kChunked);
  EXPECT_FALSE(chunked.Header("Content-Length"));
  EXPECT_EQ(chunked.chunk_sizes, (std::vector<size_t>{2048, 1}));
  EXPECT_EQ(chunked.body.size(), 2049u);
  EXPECT_TRUE(chunked.body.starts_with("<pre>\n<a href=\"a"));
  EXPECT_TRUE(chunked.body.ends_with("</a>\n</pre>\n"));

  // HTTP/1.0 has no chunks: the body runs until the server closes, even
  // for a client that asked to keep the connection.
  RawConnection old(port());
  ASSERT_TRUE(old.Send(
      Request("GET", "/over/", "HTTP/1.0", "Connection: keep-alive\r\n")));
  std::optional<HttpResponse> closed = old.ReadResponse();
  ASSERT_TRUE(closed) << old.error();
  EXPECT_EQ(closed->framing, Framing::kClose);
  EXPECT_FALSE(closed->Header("Connection"));
  EXPECT_EQ(closed->body, chunked.body);

  // A HEAD request gets the same head without a body, and no length the
  // server would have to make up.
  RawConnection head(port());
  ASSERT_TRUE(head.Send(Request("HEAD", "/over/")));
  std::optional<HttpResponse> bodiless = head.ReadResponse(true);
  ASSERT_TRUE(bodiless) << head.error();
  EXPECT_EQ(bodiless->status, 200);
  EXPECT_FALSE(bodiless->Header("Content-Length"));
  EXPECT_FALSE(bodiless->Header("Transfer-Encoding"));
  ASSERT_TRUE(head.Send(Request("GET", "/fits/")));
  std::optional<HttpResponse> next = head.ReadResponse();
  ASSERT_TRUE(next) << head.error();
  EXPECT_EQ(next->body, small.body);
}

}  // namespace
}  // namespace veskara::e2e
