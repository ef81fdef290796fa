// Whether a window run can show a window at all, decided before the toolkit starts: with
// neither X11 nor Wayland reachable the toolkit would fall back to a window nobody sees.
#pragma once

#include <chrono>
#include <string>

namespace installer::boot {

// True when an X server at $DISPLAY or a Wayland compositor at $WAYLAND_DISPLAY accepts a
// connection, or when $SDL_VIDEODRIVER names the toolkit's driver explicitly (then the toolkit
// decides). Otherwise false, with the reason in `why`. Each connection attempt takes at most
// `timeout`.
bool DisplayReachable(std::string* why, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

// Makes Xlib safe to use from several threads; `main` calls it before any thread starts. The
// toolkit turns this on itself when it opens its display on the main thread, and Xlib must
// not be in use on another thread then (the report's screen facts open a display of their own).
void InitXlibThreads();

// With no session bus named, libdbus (which the toolkit uses) would start one of its own
// through dbus-launch: a fork from a process whose other threads are running, and a bus
// daemon left behind after the run. Names the user's standard bus socket instead (what libdbus
// tries first), so a missing bus is simply missing. `main` calls it before any thread starts;
// programs started from here on inherit it.
void NameTheSessionBus();
// The address NameTheSessionBus sets when none is given: the bus socket in `runtime_dir`
// ($XDG_RUNTIME_DIR), or in /run/user/`uid` when that is empty.
std::string DefaultSessionBusAddress(const std::string& runtime_dir, unsigned uid);

// Pieces of the above, exposed for their rules.
// Whether the X server that `display` (the $DISPLAY form "[host]:N[.S]") names accepts a connection.
bool XServerReachable(const std::string& display, std::chrono::milliseconds timeout);
// Whether the Wayland socket `name` ($WAYLAND_DISPLAY: a path, or a name in `runtime_dir`)
// accepts a connection.
bool WaylandReachable(const std::string& name, const std::string& runtime_dir, std::chrono::milliseconds timeout);

}  // namespace installer::boot
