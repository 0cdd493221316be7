// Cleans arbitrary paths and stops when a result could still climb out of
// the served root or name one file by two spellings: it must be rooted, hold
// no empty, "." or ".." element, and come out unchanged when cleaned again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fileserve/clean_path.h"

namespace {

// Checks a rooted result element by element. `trailing_slash_allowed` says
// whether it may end with "/" after an element.
void CheckClean(std::string_view path, bool trailing_slash_allowed) {
  if (path.empty() || path.front() != '/') abort();
  if (path == "/") return;
  std::string_view rest = path.substr(1);
  if (rest.back() == '/') {
    if (!trailing_slash_allowed) abort();
    rest.remove_suffix(1);
  }
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const base::ShelfString clean = fileserve::CleanPath(input);
  CheckClean(clean, true);
  if (fileserve::CleanPath(clean) != clean) abort();
  // A trailing "/" stays exactly when the input had one.
  const bool kept = clean.size() > 1 && clean.back() == '/';
  if (kept != (clean.size() > 1 && input.ends_with('/'))) abort();

  const base::ShelfString elements = fileserve::CleanPathElements(input);
  CheckClean(elements, false);
  if (fileserve::CleanPathElements(elements) != elements) abort();
  // Both resolve the same elements; they differ in the trailing "/" alone.
  if (elements != (kept ? clean.substr(0, clean.size() - 1) : clean)) abort();
  return 0;
}
