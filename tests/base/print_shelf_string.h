#ifndef VESKARA_TESTS_BASE_PRINT_SHELF_STRING_H_
#define VESKARA_TESTS_BASE_PRINT_SHELF_STRING_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

#include "base/shelf_allocator.h"

namespace base {

// A failing check shows shelf text quoted and escaped as it would a
// std::string, rather than as a list of characters.
inline void PrintTo(const ShelfString& text, std::ostream* os) {
  *os << testing::PrintToString(std::string_view(text));
}

}  // namespace base

#endif  // VESKARA_TESTS_BASE_PRINT_SHELF_STRING_H_
