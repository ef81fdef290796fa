// Libraries the program opens itself at their first use (dlopen) instead of loading them at
// every start: the few features that need them pay for them. The loaders built on these fill
// their function tables once (std::call_once) and keep the library loaded until exit.
#pragma once

#include <functional>
#include <mutex>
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

// A table of functions from one or more libraries, filled by the first load (std::call_once)
// and read-only afterwards, so any thread may use it; the libraries stay loaded. Null when a
// library or a function is missing: the reason goes to `why` at every call and to `failed` once.
template <typename Table>
class SharedFunctions {
 public:
  // `fill(table, why)` opens the libraries and fills the table; false, with the reason, when it
  // cannot.
  template <typename Fill>
  const Table* LoadWith(Fill fill, std::string* why = nullptr,
                        const std::function<void(const std::string& why)>& failed = {}) {
    std::call_once(once_, [&] {
      if (fill(&table_, &why_))
        loaded_ = &table_;
      else if (failed)
        failed(why_);
    });
    if (loaded_ == nullptr && why != nullptr) *why = why_;
    return loaded_;
  }

  // One library: `resolve(handle, table, missing)` fills the table as for LoadSharedFunctions.
  template <typename Resolve>
  const Table* Load(const char* soname, Resolve resolve, std::string* why = nullptr,
                    const std::function<void(const std::string& why)>& failed = {}) {
    return LoadWith(
        [&](Table* table, std::string* reason) {
          return LoadSharedFunctions(
              soname, [&](void* handle, std::string* missing) { return resolve(handle, table, missing); }, reason);
        },
        why, failed);
  }

 private:
  std::once_flag once_;
  Table table_{};
  const Table* loaded_ = nullptr;
  std::string why_;
};

// The process's one SharedFunctions for `Table`, never destroyed: exit-time users (fonts closed
// by an exit handler) still find their functions.
template <typename Table>
SharedFunctions<Table>& ProcessSharedFunctions() {
  static auto* functions = new SharedFunctions<Table>();
  return *functions;
}

}  // namespace base
