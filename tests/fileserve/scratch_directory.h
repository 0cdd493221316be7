#ifndef VESKARA_TESTS_FILESERVE_SCRATCH_DIRECTORY_H_
#define VESKARA_TESTS_FILESERVE_SCRATCH_DIRECTORY_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace fileserve {

// A fresh directory under /tmp, made the working directory for as long as
// the object lives, since the file tree is served from there. Afterwards the
// old working directory is back and the scratch one is gone with all in it.
class ScratchWorkingDirectory {
 public:
  ScratchWorkingDirectory() {
    char dir[] = "/tmp/fileserve-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    path_ = dir;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ScratchWorkingDirectory(const ScratchWorkingDirectory&) = delete;
  ScratchWorkingDirectory& operator=(const ScratchWorkingDirectory&) = delete;
  ~ScratchWorkingDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path old_;
};

}  // namespace fileserve

#endif  // VESKARA_TESTS_FILESERVE_SCRATCH_DIRECTORY_H_
