// The command as tests alone build it: its route fails unexpectedly for the
// path "/fault" and for nothing else, so that tests can see the server
// survive a handler fault. The shipped command has no such path.

#include <stdexcept>

#include "cmd/veskara-server/command.h"
#include "fileserve/file_tree_handler.h"
#include "mediatype/media_type_table.h"

namespace {

class FaultingRoute : public http::Handler {
 public:
  explicit FaultingRoute(const mediatype::LazyMediaTypeTable& media_types)
      : file_tree_(media_types) {}

  void Serve(const http::Request& request, http::Response& response,
             const http::OpenMemo::Phase& phase) const override {
    if (request.path == "/fault") {
      throw std::logic_error("injected fault for tests");
    }
    file_tree_.Serve(request, response, phase);
  }

 private:
  fileserve::FileTreeHandler file_tree_;
};

}  // namespace

int main() {
  static const mediatype::LazyMediaTypeTable media_types(
      mediatype::SystemMediaTypeTablePaths());
  static const FaultingRoute route(media_types);
  RunCommand(route);
}
