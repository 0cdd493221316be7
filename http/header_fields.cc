/*
 * Provides token checks, header name canonicalization, comma-list membership, and a field list
 * kept as a vector of name-value pairs in insertion order. Lookups scan the whole vector and
 * compare names byte for byte, so Get returns the earliest of duplicate names, and Set drops every
 * old value before adding its own.
 */
#include "http/header_fields.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace http {
namespace {

constexpr std::array<bool, 256> kTokenChars = base::AlnumAnd("!#$%&'*+-.^_`|~");

}  // namespace

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    // The cast keeps bytes above 127 at indexes 128 to 255 instead of negative ones.
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

base::ShelfString CanonicalHeaderName(std::string_view name) {
  base::ShelfString out(name);
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::AsciiUpper(c) : base::AsciiLower(c);
    // "x-FORWARDED-for" becomes "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Each piece is trimmed before comparing, so "a , Close" holds "close".
    if (base::EqualsIgnoreCase(base::TrimOws(list.substr(0, comma)), token))
      return true;
    // The piece after the last comma has been tested by now, so the loop can stop.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view HeaderFields::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // The first match wins.
    if (n == name) return v;
  }
  return {};
}

bool HeaderFields::Has(std::string_view name) const { return Count(name) > 0; }

size_t HeaderFields::Count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields_.begin(), fields_.end(),
                    [&](const Field& f) { return f.first == name; }));
}

void HeaderFields::Set(std::string_view name, std::string_view value) {
  // The new value goes to the end of the order, not to where the old ones stood.
  Remove(name);
  Add(name, value);
}

void HeaderFields::Add(std::string_view name, std::string_view value) {
  // Room for a typical head at once rather than growing through 1, 2, 4.
  if (fields_.empty()) fields_.reserve(8);
  fields_.emplace_back(name, value);
}

void HeaderFields::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return f.first == name; });
}

}  // namespace http
