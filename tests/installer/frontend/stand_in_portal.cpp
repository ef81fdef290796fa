// A stand-in desktop portal for the folder picker's tests: owns org.freedesktop.portal.Desktop on
// the session bus it is given and answers FileChooser.OpenFile as told, through the
// Request.Response signal on the request's path.
//
//   stand_in_portal --ready FILE --record FILE [--response N] [--uri TEXT] [--silent]
//
// --response: the response code (0 chosen, 1 cancelled, 2 other); --uri: the one entry of
// "uris" (none when absent); --silent: never answers, and waits for Request.Close.
// Every call is appended to the record file, one line each; the ready file is written once the
// name is owned.
#include <gio/gio.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Plays the portal's side of a folder choice with one scripted answer. main fills g_settings,
// parses the two interface descriptions and asks for the bus name; GLib then calls OnBus, which
// exports the chooser before the name is requested, so the ready file written by OnName means that
// calls can be handled. Each OpenFile call is recorded, gets its own request object, is answered
// with that object's path and then, unless silent, with the Response signal. The callbacks run on
// the main loop's thread, so the globals they share need no lock.
struct Settings {
  std::string ready, record;
  guint32 response = 0;
  std::optional<std::string> uri;
  bool silent = false;
};
Settings g_settings;
GDBusConnection* g_connection = nullptr;

constexpr const char* kChooserXml = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)";
constexpr const char* kRequestXml = R"(<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>)";

GDBusNodeInfo* g_chooser = nullptr;
GDBusNodeInfo* g_request = nullptr;

// Opens and closes the file for each line, so a line is readable by the test as soon as the call
// returns, while this process still runs.
void Record(const std::string& line) {
  std::ofstream out(g_settings.record, std::ios::app);
  out << line << "\n";
}

// kRequestXml declares Close as the only method, so that is what arrives here. The null return
// value is the empty reply that matches a method without out arguments.
void OnRequestCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer) {
  Record(std::string(method) + " " + path);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void OnChooserCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* parent = nullptr;
  const gchar* title = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
  // g_variant_lookup leaves its output untouched when the key is absent or has another type, so
  // this default and the FALSE below survive a call without those options.
  const gchar* token = "none";
  g_variant_lookup(options, "handle_token", "&s", &token);
  gboolean directory = FALSE;
  g_variant_lookup(options, "directory", "b", &directory);
  std::string current;
  if (GVariant* folder = g_variant_lookup_value(options, "current_folder", G_VARIANT_TYPE_BYTESTRING)) {
    current = g_variant_get_bytestring(folder);
    g_variant_unref(folder);
  }
  // The request's path as portals form it: the caller's unique name without ':' and '.' → '_'.
  std::string name = sender + 1;
  // A sender ":1.42" has lost its colon above and becomes "1_42" here; with the token "t1" the
  // path ends in "/request/1_42/t1".
  for (char& c : name)
    if (c == '.') c = '_';
  const std::string path = std::string("/org/freedesktop/portal/desktop/request/") + name + "/" + token;
  Record(std::string(method) + " title=" + title + " directory=" + (directory ? "true" : "false") +
         " current_folder=" + current + " path=" + path);
  // token points into options, so the release has to wait until path and the record line have
  // copied it.
  g_variant_unref(options);
  static const GDBusInterfaceVTable request_vtable = {OnRequestCall, nullptr, nullptr, {}};
  // Registered before the reply goes out, so a caller that sends Close as soon as it learns the
  // path finds an object there.
  g_dbus_connection_register_object(connection, path.c_str(), g_request->interfaces[0], &request_vtable, nullptr,
                                    nullptr, nullptr);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
  // The caller already holds the request path at this point; only the signal is withheld, which
  // leaves it a request to close.
  if (g_settings.silent) return;
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (g_settings.uri) {
    const gchar* uris[] = {g_settings.uri->c_str(), nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
  }
  // Sent to the caller alone, and after the method reply on the same connection, so the handle
  // arrives before the Response. Building the tuple also consumes the results builder.
  g_dbus_connection_emit_signal(connection, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(ua{sv})", g_settings.response, &results), nullptr);
}

void OnBus(GDBusConnection* connection, const gchar*, gpointer) {
  g_connection = connection;
  static const GDBusInterfaceVTable chooser_vtable = {OnChooserCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop", g_chooser->interfaces[0],
                                    &chooser_vtable, nullptr, nullptr, nullptr);
}

void OnName(GDBusConnection*, const gchar*, gpointer) { std::ofstream(g_settings.ready) << "ready\n"; }

// GLib also calls this when the bus can't be reached or another process owns the name; ending the
// loop makes main return 1 instead of waiting forever.
void OnNameLost(GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that ends the command line gets an empty value, so a trailing --ready or --record
    // is caught by the check after the loop and exits with 2.
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--ready") {
      g_settings.ready = value, ++i;
    } else if (arg == "--record") {
      g_settings.record = value, ++i;
    } else if (arg == "--response") {
      g_settings.response = guint32(std::stoul(value)), ++i;
    } else if (arg == "--uri") {
      g_settings.uri = value, ++i;
    } else if (arg == "--silent") {
      g_settings.silent = true;
    } else {
      return 2;
    }
  }
  if (g_settings.ready.empty() || g_settings.record.empty()) return 2;
  g_chooser = g_dbus_node_info_new_for_xml(kChooserXml, nullptr);
  g_request = g_dbus_node_info_new_for_xml(kRequestXml, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, OnBus, OnName,
                 OnNameLost, loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
