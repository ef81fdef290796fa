// The installer's toast as a real notification server receives it: a private session bus
// (dbus-daemon of our own) and a listener of the test's own that owns
// org.freedesktop.Notifications on it.
#include "installer/toast/system_toast.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_prefix.h"

using namespace installer;

namespace {

constexpr const char* kServerXml = R"(
<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='Notify'>
      <arg type='s' name='app_name' direction='in'/>
      <arg type='u' name='replaces_id' direction='in'/>
      <arg type='s' name='app_icon' direction='in'/>
      <arg type='s' name='summary' direction='in'/>
      <arg type='s' name='body' direction='in'/>
      <arg type='as' name='actions' direction='in'/>
      <arg type='a{sv}' name='hints' direction='in'/>
      <arg type='i' name='expire_timeout' direction='in'/>
      <arg type='u' name='id' direction='out'/>
    </method>
    <method name='CloseNotification'><arg type='u' name='id' direction='in'/></method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
    </method>
    <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
    <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
  </interface>
</node>)";

// One Notify call as the server received it.
struct Received {
  std::string app_name;
  std::string app_icon;
  std::string summary;
  std::string body;
  int expire_timeout = 0;
  std::map<std::string, std::string> string_hints;
  size_t actions = 0;
};

// A session bus of its own (dbus-daemon) and a notification server on it, run on a thread
// with its own main context.
class NotificationServer {
 public:
  NotificationServer() {
    int out[2];
    if (pipe(out) != 0) return;
    daemon_ = fork();
    if (daemon_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
    if (address_.empty()) return;
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return state_ != State::kStarting; });
  }
  ~NotificationServer() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      g_main_context_wakeup(context_);
      thread_.join();
    }
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }

  bool ready() {
    std::lock_guard lock(mutex_);
    return state_ == State::kServing;
  }
  const std::string& address() const { return address_; }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  // The first notification, once one came (or nothing after a minute).
  std::optional<Received> WaitForNotification() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::minutes(1), [this] { return !received_.empty(); });
    if (received_.empty()) return std::nullopt;
    return received_.front();
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

 private:
  enum class State { kStarting, kServing, kFailed };

  void Fail(const std::string& what, GError* error) {
    std::lock_guard lock(mutex_);
    error_ = what + (error != nullptr ? std::string(": ") + error->message : std::string());
    state_ = State::kFailed;
    if (error != nullptr) g_error_free(error);
    cv_.notify_all();
  }

  void Serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = nullptr;
    guint object = 0;
    if (connection == nullptr) {
      Fail("connect", error);
    } else if ((node = g_dbus_node_info_new_for_xml(kServerXml, &error)) == nullptr) {
      Fail("interface", error);
    } else {
      static const GDBusInterfaceVTable vtable = {&NotificationServer::OnCall, nullptr, nullptr, {}};
      object = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                                 &vtable, this, nullptr, &error);
      GVariant* reply = nullptr;
      if (object == 0) {
        Fail("register", error);
      } else if ((reply = g_dbus_connection_call_sync(
                      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)) == nullptr) {
        Fail("own name", error);
      } else {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        if (answer != 1) {
          Fail("name already owned", nullptr);
        } else {
          std::lock_guard lock(mutex_);
          state_ = State::kServing;
          cv_.notify_all();
        }
      }
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || state_ == State::kFailed) break;
      }
      g_main_context_iteration(context_, TRUE);
    }
    if (object != 0) g_dbus_connection_unregister_object(connection, object);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // Calls still queued for this context hold references until it runs dry.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<NotificationServer*>(self_ptr);
    const std::string name = method;
    if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test-server", "tavrins", "1", "1.2"));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "Notify") {
      const gchar *app_name, *app_icon, *summary, *body;
      guint32 replaces = 0;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      gint32 expire = 0;
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &app_icon, &summary, &body, &actions,
                    &hints, &expire);
      Received r{app_name, app_icon, summary, body, expire, {}, g_variant_iter_n_children(actions)};
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) r.string_hints[key] = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      {
        std::lock_guard lock(self->mutex_);
        self->received_.push_back(std::move(r));
        self->cv_.notify_all();
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  pid_t daemon_ = -1;
  std::string address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::kStarting;
  bool stopping_ = false;
  std::string error_;
  std::vector<Received> received_;
};

// The toast the install task shows when it starts, as the server sees it: the two lines,
// the installer's name, no image, a long expiry, the desktop's default sound.
TEST(ToastTest, NotificationServerReceivesTheTwoLinesWithALongExpiry) {
  NotificationServer server;
  ASSERT_TRUE(server.ready()) << server.error();
  setenv("DBUS_SESSION_BUS_ADDRESS", server.address().c_str(), 1);

  system_toast::ShowToast("OrvenicKwzora开始下载", "OrvenicKwzora将为您在电脑上启动手机软件，请稍候");
  auto got = server.WaitForNotification();
  ASSERT_TRUE(got.has_value()) << "no notification arrived";
  EXPECT_EQ(got->summary, "OrvenicKwzora开始下载");
  EXPECT_EQ(got->body, "OrvenicKwzora将为您在电脑上启动手机软件，请稍候");
  EXPECT_EQ(got->app_name, "OrvenicKwzora安装器");
  EXPECT_EQ(got->app_icon, "");  // no image
  EXPECT_EQ(got->actions, 0u);
  // Long: a fixed 25 s, neither the server's default (-1) nor "never" (0).
  EXPECT_EQ(got->expire_timeout, system_toast::kLongToastMs);
  EXPECT_EQ(got->expire_timeout, 25000);
  EXPECT_EQ(got->string_hints["desktop-entry"], "OrvenicKwzora安装器");
  EXPECT_EQ(got->string_hints["sound-name"], "message-new-instant");
  EXPECT_EQ(server.count(), 1u);
}

// Without a session bus the kit cannot initialise: nothing is shown, the caller goes on.
TEST(ToastTest, NoSessionBusShowsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: initialisation is once per process
  EXPECT_EXIT(
      {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        system_toast::ShowToast("a", "b");
        system_toast::ShowToast("a", "b");
        std::exit(system_toast::ToastAvailable() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// libnotify is opened at the first toast. When the library found lacks its functions (a
// stand-in first on the child's library path) the program still starts, and with a
// notification server there the toast is not shown and the caller goes on.
TEST(ToastTest, UnusableLibnotifyShowsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, which reads the path at its start
  const std::filesystem::path stand_in = testsupport::StandInLibrary("notify");
  ASSERT_TRUE(std::filesystem::exists(stand_in)) << stand_in;
  testsupport::ScopedEnv library_path;
  library_path.Set("LD_LIBRARY_PATH", stand_in.string());
  EXPECT_EXIT(
      {
        int wrong = 4;
        {
          NotificationServer server;  // ends its bus before the exit
          if (server.ready()) {
            setenv("DBUS_SESSION_BUS_ADDRESS", server.address().c_str(), 1);
            // The show is a call answered once the server has the notification: none came.
            system_toast::ShowToast("a", "b");
            wrong = (system_toast::ToastAvailable() ? 1 : 0) | (server.count() != 0 ? 2 : 0);
          }
        }
        std::exit(wrong);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
