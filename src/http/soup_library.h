// libsoup 3 (with the GLib, GObject and GIO it stands on), opened at the fallback client's
// first use instead of at every start of the program: most runs never need it.
//
// The table is filled once per process by whichever thread asks first (std::call_once) and is
// read-only afterwards, so any thread may use it. The library stays loaded until exit.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

namespace http::soup {

// Every function the fallback client calls. glib's own names are kept, so a call reads as it
// would against the linked library; g_object_ref is also a macro there, so write
// (lib.g_object_ref)(x).
#define TAVRINS_SOUP_FUNCTIONS(X)                                                                         \
  X(g_object_ref) X(g_object_unref) X(g_signal_connect_data) X(g_clear_error) X(g_strcmp0) X(g_strfreev)  \
  X(g_main_context_new) X(g_main_context_unref) X(g_main_context_push_thread_default)                      \
  X(g_main_context_pop_thread_default) X(g_uri_parse) X(g_uri_get_scheme) X(g_uri_get_host)               \
  X(g_uri_get_port) X(g_uri_unref) X(g_bytes_new) X(g_bytes_unref) X(g_resolver_error_quark)              \
  X(g_tls_error_quark) X(g_io_error_quark) X(g_tls_file_database_new) X(g_network_address_new)            \
  X(g_tls_database_verify_chain) X(g_proxy_resolver_get_default) X(g_simple_proxy_resolver_new)          \
  X(g_simple_proxy_resolver_set_uri_proxy) X(g_proxy_resolver_lookup) X(g_input_stream_read)             \
  X(g_input_stream_close) X(soup_session_error_quark) X(soup_session_new_with_options)                   \
  X(soup_session_remove_feature_by_type) X(soup_session_set_proxy_resolver) X(soup_session_send)         \
  X(soup_content_decoder_get_type) X(soup_message_new_from_uri) X(soup_message_set_request_body_from_bytes) \
  X(soup_message_get_request_headers) X(soup_message_get_response_headers) X(soup_message_get_status)    \
  X(soup_message_get_reason_phrase) X(soup_message_get_http_version) X(soup_message_headers_get_one)     \
  X(soup_message_headers_replace) X(soup_message_headers_append) X(soup_message_headers_foreach)

struct Functions {
#define TAVRINS_SOUP_MEMBER(name) decltype(&::name) name = nullptr;
  TAVRINS_SOUP_FUNCTIONS(TAVRINS_SOUP_MEMBER)
#undef TAVRINS_SOUP_MEMBER
};

inline constexpr const char* kSoname = "libsoup-3.0.so.0";

// The functions, loaded on the first call; null when the library or one of its functions is
// missing (logged once).
const Functions* Load();

}  // namespace http::soup
