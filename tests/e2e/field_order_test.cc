// The order of the fields in answers that end the connection. A handler's
// own fields go out sorted by name, before those the server adds (the date,
// a length it worked out). Where closing is the handler's decision, its
// "Connection: close" is one of the handler's fields and takes its sorted
// place; the server adds none of its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

class FieldOrderTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree_.AddFile("a.txt", "alpha\n");
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
};

TEST_F(FieldOrderTest, HandlersCloseTakesItsSortedPlace) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      // The handler reads at most 4096 bytes of the body and gives up on
      // the connection beyond that.
      {"OPTIONS * with a body over 4096 bytes",
       Request("OPTIONS", "*", "HTTP/1.1", "Content-Length: 5000\r\n") +
           std::string(5000, 'o'),
       200,
       {"Connection", "Content-Length", "Date"}},
      {"an expectation other than 100-continue",
       Request("GET", "/a.txt", "HTTP/1.1", "Expect: something-else\r\n"),
       417,
       {"Connection", "Date", "Content-Length"}},
      {"a target of * for another method than OPTIONS",
       Request("GET", "*"),
       400,
       {"Connection", "Date", "Content-Length"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = Fetch(c.request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.HeaderNames(), c.names) << Printable(response.head);
    EXPECT_EQ(response.Header("Connection"), "close");
    EXPECT_EQ(response.Header("Content-Length"), "0");
  }
}

}  // namespace
}  // namespace veskara::e2e
