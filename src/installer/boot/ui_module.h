// The window module: the install windows, the boxes and the window toolkit (SDL2, fonts,
// images) live in a shared module the program loads only when a run shows a window, so a
// silent run never maps them. The module takes everything else (the task, reports, settings)
// from the program, which exports its symbols; both come from one build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace installer {
class InstallWrapper;
}

namespace installer::boot {

// The module's file name, beside the program in the build and in the package; a copy of the
// program elsewhere (a stamped installer) loads the one embedded in itself (CUSTOM 104), written
// out to the temporary folder under a name made of its hash.
inline constexpr const char* kUiModuleName = "tavrins-installer-ui.so";
inline constexpr int kUiModuleResourceId = 104;
// The symbol the module exports: `const UiModule* tavrins_ui_module()`.
inline constexpr const char* kUiModuleEntry = "tavrins_ui_module";
// Raised when the table below changes.
inline constexpr uint32_t kUiModuleAbi = 3;

struct UiModule {
  uint32_t abi;
  // The skin archive the layouts come from (empty: none) and the tag the windows carry.
  void (*set_up)(const uint8_t* skin_zip, size_t skin_zip_size, const std::string& window_tag);
  // Starts the toolkit and opens the first window's fonts and pictures (any thread, once,
  // before the window is made); ends early once `stopped` says so.
  void (*prepare_first_window)(bool sdk_window, const std::function<bool()>& stopped);
  // Starts the toolkit's video on the calling thread, the one that will run the windows; may
  // run while prepare_first_window works on another thread. A failure shows when the window is
  // made, with its reason.
  void (*start_video)();
  std::shared_ptr<InstallWrapper> (*make_install_window)();
  std::shared_ptr<InstallWrapper> (*make_sdk_window)(bool installed);
  // The second-instance notice; whether the running installer's window was found.
  bool (*show_second_instance_notice)(const std::string& prefix_tag);
  // Closes `front_end`'s window when it is one (a stop signal).
  void (*close_window)(InstallWrapper* front_end);
};

// Loads the module once and sets it up (any thread; a second caller waits for the first). Null,
// with the reason in `why`, when it is missing or does not load; a later call tries again.
const UiModule* LoadUiModule(std::string* why);
// The module when a LoadUiModule succeeded, else null; any thread.
const UiModule* LoadedUiModule();

}  // namespace installer::boot
