// GIO (with the GObject and GLib it stands on), opened when the folder picker first asks the
// desktop portal instead of with the window module: the module's load, which the first
// window waits for, then leaves it out.
//
// The table is filled once per process by whichever thread asks first (std::call_once) and is
// read-only afterwards, so any thread may use it. The library stays loaded until exit.
#pragma once

#include <gio/gio.h>

#include <string>

namespace installer::gio_library {

#define TAVRINS_GIO_FUNCTIONS(X)                                                                         \
  X(g_free) X(g_clear_error) X(g_filename_from_uri) X(g_object_unref) X(g_cancellable_new)               \
  X(g_cancellable_cancel) X(g_main_context_new) X(g_main_context_unref) X(g_main_context_iteration)      \
  X(g_main_context_pending) X(g_main_context_push_thread_default) X(g_main_context_pop_thread_default)    \
  X(g_timeout_source_new) X(g_source_set_callback) X(g_source_attach) X(g_source_destroy)                \
  X(g_source_unref) X(g_variant_new) X(g_variant_new_string) X(g_variant_new_boolean)                    \
  X(g_variant_new_bytestring) X(g_variant_unref) X(g_variant_get) X(g_variant_is_of_type)                \
  X(g_variant_lookup_value) X(g_variant_n_children) X(g_variant_get_child_value) X(g_variant_get_string) \
  X(g_variant_builder_init) X(g_variant_builder_add) X(g_dbus_connection_new_for_address)                \
  X(g_dbus_connection_new_for_address_finish) X(g_dbus_connection_get_unique_name)                       \
  X(g_dbus_connection_signal_subscribe) X(g_dbus_connection_signal_unsubscribe) X(g_dbus_connection_call) \
  X(g_dbus_connection_call_finish) X(g_dbus_connection_flush_sync) X(g_dbus_connection_close_sync)

struct Functions {
#define TAVRINS_GIO_MEMBER(name) decltype(&::name) name = nullptr;
  TAVRINS_GIO_FUNCTIONS(TAVRINS_GIO_MEMBER)
#undef TAVRINS_GIO_MEMBER
};

inline constexpr const char* kSoname = "libgio-2.0.so.0";

// The functions, loaded on the first call; null when the library or one of its functions is
// missing, the reason ("cannot load ..." or "... lacks name") in `why` if given.
const Functions* Load(std::string* why = nullptr);

}  // namespace installer::gio_library
