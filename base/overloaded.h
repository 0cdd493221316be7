#ifndef VESKARA_BASE_OVERLOADED_H_
#define VESKARA_BASE_OVERLOADED_H_

namespace base {

// One visitor for std::visit made of a lambda per alternative, so that a
// visit names every alternative and a new one fails to compile until it is
// handled.
// std::visit(Overloaded{[](int) {...}, [](const std::string&) {...}}, v);
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace base

#endif  // VESKARA_BASE_OVERLOADED_H_
