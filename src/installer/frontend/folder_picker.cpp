/*
 * Lets the user choose a folder through the desktop portal, or else through zenity or kdialog, on
 * a worker job. StartFolderPicker starts the job and posts the result to the target window;
 * PickFolder tries the pickers in turn until one gives an answer, be it chosen, cancelled or
 * refused. The portal is spoken to over a private bus connection whose callbacks run in the
 * worker's own main context, while the two programs are run as child processes and their output
 * read. A stop is polled throughout and ends as a cancelled pick.
 */
#include "installer/frontend/folder_picker.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "base/jobs.h"
#include "installer/frontend/gio_library.h"
#include "logger/logger.h"
#include "platform/process.h"

namespace installer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// GIO's functions, used only once a load succeeded: the portal's exchange and the URI's
// decoding ask gio_library::Load first and do without GIO when it is not there.
const gio_library::Functions& Gio() { return *gio_library::Load(); }

// A variant type given as its text (what G_VARIANT_TYPE makes, without its check in GLib).
const GVariantType* VariantType(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

}  // namespace

// "zenity" and "kdialog" are also the program names PickFolder searches for, so changing them here
// changes more than the log.
const char* PickerName(PickerVia via) {
  switch (via) {
    case PickerVia::kPortal: return "portal";
    case PickerVia::kZenity: return "zenity";
    case PickerVia::kKdialog: return "kdialog";
    case PickerVia::kNone: break;
  }
  return "none";
}

const char* OutcomeName(FolderPick::Outcome outcome) {
  switch (outcome) {
    case FolderPick::Outcome::kChosen: return "chosen";
    case FolderPick::Outcome::kCancelled: return "cancelled";
    case FolderPick::Outcome::kRefused: return "refused";
    case FolderPick::Outcome::kNoPicker: break;
  }
  return "no picker";
}

std::optional<fs::path> FolderFromUri(std::string_view uri) {
  if (uri.empty() || uri.size() > kMaxPickerAnswerBytes || uri.rfind("file://", 0) != 0) return std::nullopt;
  const std::string text(uri);
  // The decoder takes a C string and would stop at an embedded NUL, leaving the rest unseen.
  if (text.find('\0') != std::string::npos || !gio_library::Load()) return std::nullopt;
  GError* error = nullptr;
  gchar* host = nullptr;
  // Decodes %XX; refuses a bad escape, an escaped '/' or NUL, and anything but an absolute path.
  gchar* decoded = Gio().g_filename_from_uri(text.c_str(), &host, &error);
  if (!decoded) {
    Gio().g_clear_error(&error);
    return std::nullopt;
  }
  const bool local = !host || std::string_view(host) == "localhost";
  // The path copies the text, so both GLib strings can be freed before the checks below.
  fs::path path(decoded);
  Gio().g_free(decoded);
  Gio().g_free(host);
  std::error_code ec;
  if (!local || !path.is_absolute() || !fs::is_directory(path, ec)) return std::nullopt;
  return path;
}

namespace {

// --- The portal ---------------------------------------------------------------------------

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// An asynchronous call's result; shared by the waiting code and GIO's callback, which may come
// after the wait gave up.
struct Pending {
  // Set on failure too, when only `error` is filled; waiting for `object` or `reply` instead would
  // run into the deadline.
  bool done = false;
  GObject* object = nullptr;  // a connection
  GVariant* reply = nullptr;
  GError* error = nullptr;
  // Runs with the last reference, which may be the callback's: a connection or reply that arrives
  // after the wait gave up is released here.
  ~Pending() {
    if (object) Gio().g_object_unref(object);
    if (reply) Gio().g_variant_unref(reply);
    Gio().g_clear_error(&error);
  }
};
using PendingRef = std::shared_ptr<Pending>;
// Puts a counted reference on the heap so that it can travel through a C callback's data pointer.
// Each Hold needs exactly one Take, or the reference leaks or is freed twice.
gpointer Hold(const PendingRef& p) { return new PendingRef(p); }
PendingRef Take(gpointer data) {
  std::unique_ptr<PendingRef> held(static_cast<PendingRef*>(data));
  return *held;
}

// The portal's answer to the request.
struct Answer {
  bool done = false;
  // 0 means a folder was chosen, 1 that the user cancelled; anything else ended some other way and
  // sends PickFolder on to the next picker.
  guint32 response = 2;
  std::string uri;  // the first of "uris"
};

// A main context of this thread's own for the portal's traffic, woken every 50 ms so that a stop
// is seen while nothing arrives.
class Loop {
 public:
  Loop() : context_(Gio().g_main_context_new()), cancel_(Gio().g_cancellable_new()) {
    // GIO delivers an asynchronous result in the context that was the thread's default when the
    // call was made, so a Loop has to exist before the first call and on the same thread.
    Gio().g_main_context_push_thread_default(context_);
    tick_ = Gio().g_timeout_source_new(50);
    // The callback does nothing but keep the timer going; what counts is that it wakes the
    // blocking iteration in Until.
    Gio().g_source_set_callback(
        tick_, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    Gio().g_source_attach(tick_, context_);
  }
  // The order matters: cancel first, then run the context so that the cancelled calls' callbacks
  // can free their references, and only then take the context down. The pop has to happen on the
  // thread that pushed.
  ~Loop() {
    Gio().g_cancellable_cancel(cancel_);
    // What was cancelled reports back in this context: let it, within a bound.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Gio().g_main_context_pending(context_) && Clock::now() < until)
      Gio().g_main_context_iteration(context_, FALSE);
    Gio().g_source_destroy(tick_);
    Gio().g_source_unref(tick_);
    Gio().g_object_unref(cancel_);
    Gio().g_main_context_pop_thread_default(context_);
    Gio().g_main_context_unref(context_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  GCancellable* cancel() const { return cancel_; }
  // Runs the context until `done`, the deadline or a stop; whether `done` holds.
  bool Until(const std::function<bool()>& done, Clock::time_point deadline, const std::function<bool()>& stopped) {
    // `done` is asked before the stop and the deadline, so a result that has already arrived wins
    // over both.
    while (!done()) {
      if (stopped() || Clock::now() >= deadline) return false;
      Gio().g_main_context_iteration(context_, TRUE);
    }
    return true;
  }

 private:
  GMainContext* context_;
  GCancellable* cancel_;
  GSource* tick_ = nullptr;
};

// kStopped also covers a dialog left open past its limit; it ends the search, while kUnavailable
// moves on to zenity and kdialog.
enum class PortalResult { kAnswered, kStopped, kUnavailable };

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data)->get();
  // The first answer counts and later ones are ignored. The type is checked because g_variant_get
  // requires a value that matches its format.
  if (answer->done || !Gio().g_variant_is_of_type(params, VariantType("(ua{sv})"))) return;
  GVariant* results = nullptr;
  Gio().g_variant_get(params, "(u@a{sv})", &answer->response, &results);
  // Null when "uris" is absent or of another type; `uri` then stays empty, while the response code
  // is still passed on.
  GVariant* uris = Gio().g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY);
  if (uris) {
    if (Gio().g_variant_n_children(uris) > 0) {
      gsize length = 0;
      // The text belongs to this child, so it is copied before the child is released.
      GVariant* first = Gio().g_variant_get_child_value(uris, 0);
      const gchar* text = Gio().g_variant_get_string(first, &length);
      // Longer than any path: taken as no answer.
      if (length <= kMaxPickerAnswerBytes) answer->uri.assign(text, length);
      Gio().g_variant_unref(first);
    }
    Gio().g_variant_unref(uris);
  }
  Gio().g_variant_unref(results);
  answer->done = true;
}

// The request's object path the portal uses for our token (its documented form).
std::string RequestPath(GDBusConnection* connection, const std::string& token) {
  // The bus name loses its colon and its dots become underscores: ":1.42" with token "tavrins77_1"
  // gives "/org/freedesktop/portal/desktop/request/1_42/tavrins77_1".
  std::string sender =
      Gio().g_dbus_connection_get_unique_name(connection) ? Gio().g_dbus_connection_get_unique_name(connection) : "";
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// The session bus's address: the given one, $DBUS_SESSION_BUS_ADDRESS, or the user's bus socket.
// Never "autolaunch:": a folder dialog must not start a bus of its own.
std::string SessionBusAddress(const FolderPickerSettings& settings) {
  std::string address = settings.bus_address;
  if (address.empty()) {
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS")) address = env;
  }
  // Also reached when the variable is set but empty. The path is used only if a socket is really
  // there.
  if (address.empty()) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
      std::error_code ec;
      const fs::path socket = fs::path(runtime) / "bus";
      if (fs::is_socket(socket, ec)) address = "unix:path=" + socket.string();
    }
  }
  if (address.rfind("autolaunch:", 0) == 0) return {};
  return address;
}

// Connects, subscribes to the request's Response signal, calls OpenFile and waits for the signal.
// The call's reply merely names the request; the folder comes with the signal. `out` is written
// only when the result is kAnswered.
PortalResult AskPortal(const std::string& title, const fs::path& initial, const std::function<bool()>& stopped,
                       const FolderPickerSettings& settings, Answer* out) {
  const std::string address = SessionBusAddress(settings);
  if (address.empty()) {
    TLOG("folder picker: no session bus");
    return PortalResult::kUnavailable;
  }
  if (std::string why; !gio_library::Load(&why)) {
    TLOG("folder picker: no portal without GIO: {}", why);
    return PortalResult::kUnavailable;
  }
  // Declared before the pending calls, so destroyed after them: its destructor lets late callbacks
  // run, and these work on references of their own.
  Loop loop;
  // Computed anew at each wait, so connecting and calling each get the full call_timeout.
  const auto call_deadline = [&] { return Clock::now() + settings.call_timeout; };

  // A connection of our own: the shared one would outlive the job, and a test's bus changes.
  auto connecting = std::make_shared<Pending>();
  Gio().g_dbus_connection_new_for_address(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, loop.cancel(),
      [](GObject*, GAsyncResult* res, gpointer data) {
        PendingRef p = Take(data);
        // Either the connection or the error is set. If the wait has already ended, `p` is the
        // last reference and closes the matter on its return.
        p->object = reinterpret_cast<GObject*>(Gio().g_dbus_connection_new_for_address_finish(res, &p->error));
        p->done = true;
      },
      Hold(connecting));
  if (!loop.Until([&] { return connecting->done; }, call_deadline(), stopped)) {
    // Until returns false for a stop as well as for the deadline; asking again tells them apart.
    if (stopped()) return PortalResult::kStopped;
    TLOG("folder picker: the session bus did not answer in time");
    return PortalResult::kUnavailable;
  }
  if (!connecting->object) {
    TLOG("folder picker: no session bus: {}", connecting->error ? connecting->error->message : "");
    return PortalResult::kUnavailable;
  }
  auto* connection = reinterpret_cast<GDBusConnection*>(connecting->object);

  static std::atomic<unsigned> serial{0};
  // Process id and a counter keep requests apart, also between jobs running at once. The token
  // ends an object path, where only letters, digits and underscores are allowed: process 77 starts
  // with "tavrins77_1".
  const std::string token = "tavrins" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  auto answer = std::make_shared<Answer>();
  // Subscribed before the call: the answer may come before the call's reply is read.
  auto subscribe = [&](const std::string& path) {
    // Each subscription owns a reference to the answer, which its destroy function frees, so
    // subscribing a second time and dropping the first leaves the answer intact.
    return Gio().g_dbus_connection_signal_subscribe(
        connection, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, new std::shared_ptr<Answer>(answer),
        [](gpointer data) { delete static_cast<std::shared_ptr<Answer>*>(data); });
  };
  std::string handle = RequestPath(connection, token);
  guint subscription = subscribe(handle);

  GVariantBuilder options;
  // The builder takes over the values added to it and is itself used up by the g_variant_new of
  // the call below, so nothing here needs freeing.
  Gio().g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  Gio().g_variant_builder_add(&options, "{sv}", "handle_token", Gio().g_variant_new_string(token.c_str()));
  Gio().g_variant_builder_add(&options, "{sv}", "directory", Gio().g_variant_new_boolean(TRUE));
  Gio().g_variant_builder_add(&options, "{sv}", "modal", Gio().g_variant_new_boolean(TRUE));
  if (!initial.empty()) {
    // Sent as bytes, since a path need not be valid UTF-8. Without an initial folder the option is
    // left out and the portal picks the starting point.
    Gio().g_variant_builder_add(&options, "{sv}", "current_folder", Gio().g_variant_new_bytestring(initial.c_str()));
  }
  auto calling = std::make_shared<Pending>();
  Gio().g_dbus_connection_call(
      connection, kPortalName, kPortalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
      Gio().g_variant_new("(ssa{sv})", "", title.c_str(), &options), VariantType("(o)"), G_DBUS_CALL_FLAGS_NONE,
      int(settings.call_timeout.count()), loop.cancel(),
      [](GObject* source, GAsyncResult* res, gpointer data) {
        PendingRef p = Take(data);
        p->reply = Gio().g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), res, &p->error);
        p->done = true;
      },
      Hold(calling));

  // Stays this way when the call fails, so that PickFolder goes on to the next picker.
  PortalResult result = PortalResult::kUnavailable;
  const bool replied = loop.Until([&] { return calling->done; }, call_deadline(), stopped);
  if (!replied) {
    result = stopped() ? PortalResult::kStopped : PortalResult::kUnavailable;
    if (!stopped()) TLOG("folder picker: the portal did not answer the call in time");
  } else if (!calling->reply) {
    TLOG("folder picker: no portal file chooser: {}", calling->error ? calling->error->message : "");
  } else {
    const gchar* returned = nullptr;
    // "&o" lends a pointer into the reply, valid as long as `calling` holds it.
    Gio().g_variant_get(calling->reply, "(&o)", &returned);
    if (returned && handle != returned) {
      // An older portal names the request its own way.
      Gio().g_dbus_connection_signal_unsubscribe(connection, subscription);
      handle = returned;
      subscription = subscribe(handle);
    }
    // Counted from the reply, and separate from call_timeout, because now a person is choosing.
    const auto dialog_deadline = Clock::now() + settings.dialog_limit;
    if (loop.Until([&] { return answer->done; }, dialog_deadline, stopped)) {
      *out = *answer;
      result = PortalResult::kAnswered;
    } else {
      TLOG("folder picker: {}, closing the portal's dialog", stopped() ? "stopped" : "open too long");
      // Fire and forget: the portal closes its dialog; we do not wait for it.
      Gio().g_dbus_connection_call(connection, kPortalName, handle.c_str(), "org.freedesktop.portal.Request", "Close",
                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
      // Messages are queued and written by GIO's own thread; flushing sends the Close out before
      // the connection is closed below.
      Gio().g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      // A dialog open too long also counts as stopped, so no second picker appears after it.
      result = PortalResult::kStopped;
    }
  }
  // Reached by each path that made the call. The connection is closed explicitly, since dropping
  // our reference alone would not close it while something else still holds one.
  Gio().g_dbus_connection_signal_unsubscribe(connection, subscription);
  Gio().g_dbus_connection_close_sync(connection, nullptr, nullptr);
  return result;
}

// --- zenity and kdialog -------------------------------------------------------------------

std::optional<fs::path> FindProgram(const std::string& name, const std::optional<std::string>& search_path) {
  // A given search path replaces $PATH even when it is empty, in which case nothing is found.
  std::string path;
  if (search_path) {
    path = *search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  }
  size_t start = 0;
  // "/a:/b" yields "/a" from 0 to 2 and "/b" from 3 to 5, then start becomes 6 and the loop ends.
  // Empty entries are skipped, although a shell would read them as the current folder.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      // Folders usually carry the execute bit too, so access alone would accept a folder of that
      // name.
      if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The dialog program's answer: chosen (an absolute path on its first line), cancelled (exit 1),
// or nothing when it could not run or failed.
std::optional<FolderPick> AskProgram(PickerVia via, const fs::path& program, const std::string& title,
                                     const fs::path& initial, const std::function<bool()>& stopped,
                                     const FolderPickerSettings& settings) {
  std::vector<std::string> argv{program.string()};
  if (via == PickerVia::kZenity) {
    argv.insert(argv.end(), {"--file-selection", "--directory", "--title=" + title});
    // The trailing slash makes zenity open inside the folder instead of selecting it in its
    // parent: "/home/a" is passed as "/home/a/".
    if (!initial.empty()) argv.push_back("--filename=" + (initial / "").string());
  } else {
    argv.insert(argv.end(), {"--getexistingdirectory", initial.empty() ? std::string(".") : initial.string()});
    if (!title.empty()) argv.insert(argv.end(), {"--title", title});
  }
  const auto deadline = Clock::now() + settings.dialog_limit;
  // Once set it stays set, so the callback does not change its answer, and the code below can tell
  // our stop from an exit of the program's own.
  bool stop_asked = false;
  std::string out;
  const int rc = platform::RunWithPipes(argv, {.output = &out, .stop = [&] {
                                                 if (!stop_asked && (stopped() || Clock::now() >= deadline)) {
                                                   stop_asked = true;
                                                 }
                                                 return stop_asked;
                                               }});
  FolderPick pick;
  pick.via = via;
  // Tested before the exit code, which says nothing about the user's choice once the program was
  // stopped.
  if (stop_asked) {
    TLOG("folder picker: {} stopped", PickerName(via));
    pick.outcome = FolderPick::Outcome::kCancelled;
    return pick;
  }
  if (rc == 1) {
    pick.outcome = FolderPick::Outcome::kCancelled;
    return pick;
  }
  if (rc != 0) {
    TLOG("folder picker: {} failed ({})", PickerName(via), rc);
    // No value sends PickFolder on to the next program, whereas any returned pick, even a refused
    // one, ends the search.
    return std::nullopt;
  }
  if (const size_t eol = out.find_first_of("\r\n"); eol != std::string::npos) out.resize(eol);
  const fs::path folder(out);
  std::error_code ec;
  // Only an existing regular file is turned down here, while the portal's answer must be an
  // existing folder.
  if (out.empty() || out.size() > kMaxPickerAnswerBytes || !folder.is_absolute() || fs::is_regular_file(folder, ec)) {
    TLOG("folder picker: {} answered no folder: {}", PickerName(via), out.substr(0, 200));
    pick.outcome = FolderPick::Outcome::kRefused;
    return pick;
  }
  // A folder typed into the dialog may not exist yet: the window makes it.
  pick.outcome = FolderPick::Outcome::kChosen;
  pick.folder = folder;
  return pick;
}

}  // namespace

// Runs on the calling thread and blocks until a picker has answered, been stopped or failed, so it
// belongs on a worker.
FolderPick PickFolder(const std::string& title, const fs::path& initial, const std::function<bool()>& stopped,
                      const FolderPickerSettings& settings) {
  FolderPick pick;
  Answer answer;
  switch (AskPortal(title, initial, stopped, settings, &answer)) {
    case PortalResult::kStopped:
      pick.via = PickerVia::kPortal;
      pick.outcome = FolderPick::Outcome::kCancelled;
      return pick;
    case PortalResult::kAnswered:
      pick.via = PickerVia::kPortal;
      if (answer.response == 0) {
        if (auto folder = FolderFromUri(answer.uri)) {
          pick.outcome = FolderPick::Outcome::kChosen;
          pick.folder = *folder;
        } else {
          TLOG("folder picker: the portal answered no folder: {}", answer.uri.substr(0, 200));
          pick.outcome = FolderPick::Outcome::kRefused;
        }
        return pick;
      }
      if (answer.response == 1) {
        pick.outcome = FolderPick::Outcome::kCancelled;
        return pick;
      }
      // Ended some other way (no dialog could be shown): the next picker.
      TLOG("folder picker: the portal's dialog failed ({})", answer.response);
      break;
    case PortalResult::kUnavailable: break;
  }
  for (PickerVia via : {PickerVia::kZenity, PickerVia::kKdialog}) {
    // Asked before each program, so that a stop between two pickers does not open another dialog.
    if (stopped()) {
      pick.outcome = FolderPick::Outcome::kCancelled;
      return pick;
    }
    const auto program = FindProgram(PickerName(via), settings.search_path);
    if (!program) continue;
    if (auto answered = AskProgram(via, *program, title, initial, stopped, settings)) return *answered;
  }
  // Clears the portal's name, which is still in `pick` if its dialog failed before the programs
  // were tried.
  pick = FolderPick{};
  TLOG("folder picker: no portal, zenity or kdialog");
  return pick;
}

// Setting the returned flag to true cancels the pick; `done` is still posted then, with a
// cancelled outcome. Null means the job did not start and `done` will not be called.
std::shared_ptr<std::atomic<bool>> StartFolderPicker(skin::Window::Handle target, const std::string& title,
                                                     const fs::path& initial, const FolderPickerSettings& settings,
                                                     std::function<void(const FolderPick&)> done) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // When the variable is set no dialog opens: its text is taken as the chosen folder without a
  // check, and an empty text stands for cancelling.
  std::optional<std::string> scripted;
  if (const char* answer = std::getenv("TAVRINS_FOLDER_PICKER_ANSWER")) scripted = answer;
  const bool started =
      base::JobRunner::Process().Start("folder picker", [target, title, initial, settings, scripted, cancelled,
                                                         done = std::move(done)](const base::StopToken& stop) mutable {
        FolderPick pick;
        if (scripted) {
          pick.outcome = scripted->empty() ? FolderPick::Outcome::kCancelled : FolderPick::Outcome::kChosen;
          pick.folder = *scripted;
        } else {
          // Two things can stop the pick: the runner shutting down and the caller's flag.
          pick = PickFolder(
              title, initial, [&] { return stop.stop_requested() || cancelled->load(); }, settings);
        }
        TLOG("folder picker: {} via {}", OutcomeName(pick.outcome), PickerName(pick.via));
        // Handed to the window's task queue instead of being called on the worker. Moving `done`
        // out is possible because the job runs once and its lambda is mutable.
        skin::Window::PostTaskTo(target, [done = std::move(done), pick] { done(pick); });
      });
  if (!started) return nullptr;
  return cancelled;
}

}  // namespace installer
