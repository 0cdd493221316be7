#include "fileserve/file_tree_handler.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "fileserve/clean_path.h"
#include "fileserve/content_responder.h"
#include "fileserve/directory_listing.h"
#include "fileserve/error_response.h"
#include "fileserve/last_modified.h"
#include "fileserve/open_under_root.h"
#include "fileserve/precondition_step.h"
#include "fileserve/redirect.h"

namespace fileserve {
namespace {

constexpr std::string_view kIndexPage = "index.html";

void WriteFailure(http::Response& response, OpenFailure failure) {
  FailureAnswer answer = MapOpenFailure(failure);
  WriteErrorResponse(response, answer.message, answer.status);
}

// The part after the last "/" once trailing "/" are gone.
std::string_view LastElement(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path.substr(path.rfind('/') + 1);
}

// The cleaned path of a directory's index page.
base::ShelfString IndexPathOf(const base::ShelfString& directory) {
  base::ShelfString index_path =
      directory == "/" ? base::ShelfString() : directory;
  index_path += '/';
  index_path += kIndexPage;
  return index_path;
}

}  // namespace

void FileTreeHandler::Foresee(const http::Request& request,
                              http::OpenMemo::Names& names) const {
  const std::string_view path = request.path;
  if (path.ends_with("/index.html")) return;
  const base::ShelfString name = CleanPathElements(path);
  names.push_back(NameUnderRoot(name));
  if (path.ends_with('/')) names.push_back(NameUnderRoot(IndexPathOf(name)));
}

void FileTreeHandler::Serve(const http::Request& request,
                            http::Response& response,
                            const http::OpenMemo::Phase& phase) const {
  const std::string_view path = request.path;
  // Links to the start page go to its directory, so each page has one URL.
  if (path.ends_with("/index.html")) {
    WriteLocalRedirect(response, request, "./");
    return;
  }
  const base::ShelfString name = CleanPathElements(path);
  auto opened = OpenShared(phase, name);
  if (!opened) return WriteFailure(response, opened.error());
  http::SharedFile file = std::move(*opened);

  // A directory's URL ends with "/" and a file's does not, so that relative
  // links inside pages resolve where their authors meant.
  const bool is_dir = S_ISDIR(file->info.st_mode);
  if (is_dir && !path.ends_with('/')) {
    WriteLocalRedirect(response, request, std::string(LastElement(path)) + "/");
    return;
  }
  if (!is_dir && path.ends_with('/')) {
    WriteLocalRedirect(response, request,
                       "../" + std::string(LastElement(path)));
    return;
  }
  if (!is_dir) {
    ServeFileContent(response, request, LastElement(name), file, media_types_);
    return;
  }

  // An index.html that cannot be opened or examined, or that is itself a
  // directory, counts as absent: the directory is listed instead.
  auto index = OpenShared(phase, IndexPathOf(name));
  if (index && !S_ISDIR((*index)->info.st_mode)) {
    ServeFileContent(response, request, kIndexPage, *index, media_types_);
    return;
  }
  // A listing has no other validator than the directory's time.
  if (CheckIfModifiedSince(request, file->info.st_mtim) == Condition::kFalse) {
    WriteNotModified(response);
    return;
  }
  SetLastModified(response, file->info.st_mtim);
  // A listing reads its directory with a descriptor of its own: the shared
  // one's position is not its to move.
  auto directory = OpenUnderRoot(name);
  if (!directory) return WriteFailure(response, directory.error());
  WriteDirectoryListing(response, std::move(*directory), NameUnderRoot(name));
}

}  // namespace fileserve
