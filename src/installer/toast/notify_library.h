// libnotify (with the GLib and GObject it stands on), opened at the first toast instead of at
// every start of the program.
//
// The table is filled once per process by whichever thread asks first (std::call_once) and is
// read-only afterwards, so any thread may use it. The library stays loaded until exit.
#pragma once

#include <libnotify/notify.h>

namespace installer::notify_library {

#define TAVRINS_NOTIFY_FUNCTIONS(X)                                                                  \
  X(notify_init) X(notify_notification_new) X(notify_notification_set_timeout)                       \
  X(notify_notification_set_urgency) X(notify_notification_set_hint) X(notify_notification_show)     \
  X(g_variant_new_string) X(g_error_free) X(g_object_unref)

struct Functions {
#define TAVRINS_NOTIFY_MEMBER(name) decltype(&::name) name = nullptr;
  TAVRINS_NOTIFY_FUNCTIONS(TAVRINS_NOTIFY_MEMBER)
#undef TAVRINS_NOTIFY_MEMBER
};

inline constexpr const char* kSoname = "libnotify.so.4";

// The functions, loaded on the first call; null when the library or one of its functions is
// missing (logged once).
const Functions* Load();

}  // namespace installer::notify_library
