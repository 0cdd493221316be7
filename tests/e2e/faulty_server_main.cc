// The command as tests alone build it: its route fails unexpectedly for the
// path "/fault" and for nothing else, so that tests can see the server
// survive a handler fault. The shipped command has no such path.

#include <stdexcept>

#include "cmd/veskara-server/command.h"
#include "fileserve/file_tree_handler.h"

namespace {

class FaultingRoute : public http::Handler {
 public:
  void Serve(const http::Request& request, http::Response& response,
             http::OpenMemo& memo) const override {
    if (request.path == "/fault") {
      throw std::logic_error("injected fault for tests");
    }
    file_tree_.Serve(request, response, memo);
  }

 private:
  fileserve::FileTreeHandler file_tree_;
};

}  // namespace

int main() {
  static const FaultingRoute route;
  RunCommand(route);
}
