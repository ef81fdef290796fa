// The install window's folder dialog: the desktop portal's file chooser over the session bus,
// else zenity, else kdialog. The dialog runs as a job, so the window keeps drawing meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "skin/window.h"

namespace installer {

enum class PickerVia { kNone, kPortal, kZenity, kKdialog };
const char* PickerName(PickerVia via);

struct FolderPick {
  enum class Outcome {
    kChosen,     // `folder` is an existing folder
    kCancelled,  // the user cancelled, or the dialog was stopped
    kRefused,    // the dialog answered something that is not a folder
    kNoPicker,   // no portal, zenity nor kdialog could show a dialog
  };
  Outcome outcome = Outcome::kNoPicker;
  std::filesystem::path folder;
  PickerVia via = PickerVia::kNone;
};

const char* OutcomeName(FolderPick::Outcome outcome);

struct FolderPickerSettings {
  // The portal's reply to the call itself (connecting, then OpenFile).
  std::chrono::milliseconds call_timeout{10000};
  // How long one dialog may stay open before it is closed as cancelled.
  std::chrono::milliseconds dialog_limit{std::chrono::minutes(30)};
  // The session bus; empty: the process's ($DBUS_SESSION_BUS_ADDRESS).
  std::string bus_address;
  // Where zenity and kdialog are looked for; nullopt: $PATH.
  std::optional<std::string> search_path;
};

// The longest answer taken from a dialog (a path or a URI).
inline constexpr size_t kMaxPickerAnswerBytes = 8192;

// Blocking; run on a job. Asks the portal first, then zenity, then kdialog; a dialog that was
// shown and answered ends the search (only a missing or failing picker passes on to the next).
// `stopped` is asked while waiting: the dialog is then closed and the pick is cancelled.
FolderPick PickFolder(const std::string& title, const std::filesystem::path& initial,
                      const std::function<bool()>& stopped, const FolderPickerSettings& settings = {});

// A portal's answer as a folder: a file:// URI (no host or "localhost"), percent-decoded, that
// names an existing folder. Nothing otherwise.
std::optional<std::filesystem::path> FolderFromUri(std::string_view uri);

// Window thread. Runs PickFolder as the process's job "folder picker"; `done` gets the answer on
// the window thread of `target`, unless the window is gone by then. $TAVRINS_FOLDER_PICKER_ANSWER,
// when set, is the answer ("" = cancelled) and no dialog is shown. Setting the returned flag
// closes the dialog (the window does when it goes); null when the job could not start.
std::shared_ptr<std::atomic<bool>> StartFolderPicker(skin::Window::Handle target, const std::string& title,
                                                     const std::filesystem::path& initial,
                                                     const FolderPickerSettings& settings,
                                                     std::function<void(const FolderPick&)> done);

}  // namespace installer
