#include "installer/toast/system_toast.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "installer/config/global_config.h"
#include "installer/toast/notify_library.h"
#include "logger/logger.h"

namespace installer::system_toast {
namespace {

// Without a session bus there is no notification service to talk to; libnotify would
// otherwise try to autolaunch one.
bool HasSessionBus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return false;
  // A plain socket address names a socket that must be there.
  const std::string_view address(bus);
  constexpr std::string_view kSocket = "unix:path=";
  if (address.starts_with(kSocket) && address.find_first_of(",;") == std::string_view::npos) {
    std::error_code ec;
    return std::filesystem::exists(std::string(address.substr(kSocket.size())), ec);
  }
  return true;
}

}  // namespace

std::string ToastAppName() { return fmt::format("{}安装器", kPlatformBrand); }

bool ToastAvailable() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (!HasSessionBus()) return;
    const notify_library::Functions* lib = notify_library::Load();
    ok = lib != nullptr && lib->notify_init(ToastAppName().c_str());
  });
  return ok;
}

void ShowToast(const std::string& first_line, const std::string& second_line) {
  if (!ToastAvailable()) {
    TLOG("WinToast::initialize fail");
    return;
  }
  // Available: the library is loaded.
  const notify_library::Functions& lib = *notify_library::Load();
  // No image: the two lines only.
  NotifyNotification* n = lib.notify_notification_new(first_line.c_str(), second_line.c_str(), nullptr);
  lib.notify_notification_set_timeout(n, kLongToastMs);
  lib.notify_notification_set_urgency(n, NOTIFY_URGENCY_NORMAL);
  // The default notification sound of the desktop.
  lib.notify_notification_set_hint(n, "sound-name", lib.g_variant_new_string("message-new-instant"));
  lib.notify_notification_set_hint(n, "desktop-entry", lib.g_variant_new_string(ToastAppName().c_str()));
  GError* error = nullptr;
  if (!lib.notify_notification_show(n, &error)) {
    TLOG("showToast fail");
    if (error != nullptr) lib.g_error_free(error);
  }
  lib.g_object_unref(n);
}

}  // namespace installer::system_toast
