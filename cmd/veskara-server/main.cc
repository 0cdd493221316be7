// veskara-server: serves the archive in the working directory to a browser
// on this machine, read-only, on a random loopback port.

#include "cmd/veskara-server/command.h"
#include "fileserve/file_tree_handler.h"
#include "mediatype/media_type_table.h"

int main() {
  // Read from the system's tables at the first response that needs it.
  static const mediatype::LazyMediaTypeTable media_types(
      mediatype::SystemMediaTypeTablePaths());
  static const fileserve::FileTreeHandler file_tree(media_types);
  RunCommand(file_tree);
}
