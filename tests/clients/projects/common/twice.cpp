// Part of the client library, in C++: a function with C linkage over an
// inline one, so that the library needs the target's C++ compiler.
namespace {
template <typename T>
T twice(T x) {
  return x + x;
}
}  // namespace
extern "C" int cxx_twice(int x) {
  return twice(x);
}
