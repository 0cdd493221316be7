// veskara-server: serves the archive in the working directory to a browser
// on this machine, read-only, on a random loopback port.

#include "cmd/veskara-server/command.h"
#include "fileserve/file_tree_handler.h"

int main() {
  static const fileserve::FileTreeHandler file_tree;
  RunCommand(file_tree);
}
