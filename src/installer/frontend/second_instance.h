// What a second, non-silent start shows: the notice box, then the running installer's window.
#pragma once

#include <string>

namespace installer {

// The X window class of the install window the notice brings forward.
inline constexpr const char* kInstallWindowClass = "tavrins_install";

// Shows "another install process is running" (no owner) and then shows and raises the install
// window of the installer that runs on this prefix (windows of other prefixes stay as they
// are). Returns whether such a window was found.
bool ShowSecondInstanceNotice(const std::string& prefix_tag);

}  // namespace installer
