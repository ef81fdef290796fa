// Libraries the program opens itself at their first use (dlopen) instead of loading them at
// every start: the few features that need them pay for them. The loaders built on these fill
// their function tables once (std::call_once) and keep the library loaded until exit.
#pragma once

#include <functional>
#include <string>

namespace base {

// The address of `name` in `handle` (and the libraries it depends on); null when missing.
void* FindSharedSymbol(void* handle, const char* name);

// Looks `name` up into `out`; false when it is missing, the first missing name kept in
// `missing` so one log line can name it.
template <typename F>
bool ResolveSharedSymbol(void* handle, const char* name, F* out, std::string* missing) {
  void* p = FindSharedSymbol(handle, name);
  if (p == nullptr) {
    if (missing->empty()) *missing = name;
    return false;
  }
  *out = reinterpret_cast<F>(p);
  return true;
}

// Opens `soname` and lets `resolve` fill a table from it (false when a function is missing, the
// first missing name put in its argument); the library stays loaded. False, with one line for
// the log in `why` ("cannot load ...: reason" or "... lacks name"), when either fails.
bool LoadSharedFunctions(const char* soname, const std::function<bool(void* handle, std::string* missing)>& resolve,
                         std::string* why);

}  // namespace base
