// A library opened when a program first needs it rather than at its start,
// and its functions looked up by name.
#pragma once

#include <string>

class LazyLibrary {
 public:
  // Opens `soname` at once (RTLD_NOW, RTLD_LOCAL); make one at first use.
  explicit LazyLibrary(const char* soname);
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Looks `name` up into `symbol` (a function or variable pointer); the
  // first failure is kept.
  template <class T>
  void bind(T& symbol, const char* name) {
    symbol = reinterpret_cast<T>(find(name));
  }
  // Whether the library and every symbol asked so far were found.
  bool loaded() const { return failure_.empty(); }
  // "Cannot load <soname>: <reason>" or "No function <name>"; empty while
  // all is well.
  const std::string& failure() const { return failure_; }

 private:
  void* find(const char* name);
  void* library_ = nullptr;
  std::string failure_;
};
