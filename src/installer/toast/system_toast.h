// Desktop notifications of the installer (a two-line toast).
#pragma once

#include <string>

namespace installer::system_toast {

// A "long" toast stays this long, as the long duration of Windows toasts does.
inline constexpr int kLongToastMs = 25000;

// Application name and identity of the installer's toasts.
std::string ToastAppName();

// Shows a toast; failures are logged and otherwise ignored.
void ShowToast(const std::string& first_line, const std::string& second_line);

// Whether the notification service could be initialised (computed once per process).
bool ToastAvailable();

}  // namespace installer::system_toast
