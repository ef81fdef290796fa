// The entry of the window module (tavrins-installer-ui.so); built into the module only.
#include <memory>
#include <span>

#include "installer/boot/ui_module.h"
#include "installer/diagnosis/feedback.h"
#include "installer/frontend/install_window.h"
#include "installer/frontend/sdk_window.h"
#include "installer/frontend/second_instance.h"
#include "skin/archive.h"
#include "skin/picture.h"
#include "skin/window.h"

namespace installer::boot {
namespace {

void SetUp(const uint8_t* skin_zip, size_t skin_zip_size, const std::string& window_tag) {
  // The windows look their layouts up in the skin archive; without it they find none.
  if (skin_zip && skin_zip_size > 0) {
    if (auto archive = skin::SkinArchive::FromMemory(std::span<const uint8_t>(skin_zip, skin_zip_size)))
      skin::SetResourceZip(std::make_shared<const skin::SkinArchive>(std::move(*archive)));
  }
  // The windows name their prefix, so a second start raises only this prefix's installer.
  skin::SetWindowTag(window_tag);
  SetClipboardWriter(&skin::SetClipboardText);
}

void PrepareFirstWindow(bool sdk_window, const std::function<bool()>& stopped) {
  skin::PrepareFirstWindow(sdk_window ? SdkWindow::kLayout : InstallWindow::kLayout, stopped);
  skin::ReleasePictureThreadState();
}

void StartVideo() { skin::StartVideo(); }

std::shared_ptr<InstallWrapper> MakeInstallWindow() { return std::make_shared<InstallWindow>(); }

std::shared_ptr<InstallWrapper> MakeSdkWindow(bool installed) { return std::make_shared<SdkWindow>(installed); }

void CloseWindow(InstallWrapper* front_end) {
  if (auto* window = dynamic_cast<skin::Window*>(front_end)) window->Close(skin::Window::kSystemClose);
}

constexpr UiModule kModule{kUiModuleAbi,   &SetUp,         &PrepareFirstWindow,       &StartVideo,
                           &MakeInstallWindow, &MakeSdkWindow, &ShowSecondInstanceNotice, &CloseWindow};

}  // namespace
}  // namespace installer::boot

extern "C" __attribute__((visibility("default"))) const installer::boot::UiModule* tavrins_ui_module() {
  return &installer::boot::kModule;
}
