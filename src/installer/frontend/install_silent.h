// The front-end without a window: runs the task, launches the store, returns.
#pragma once

#include "installer/frontend/install_wrapper.h"

namespace installer {

class InstallSilent : public InstallWrapper {
 public:
  InstallSilent() = default;
  explicit InstallSilent(NotifyIdentity identity) : InstallWrapper(std::move(identity)) {}
  ~InstallSilent() override;

  void OnInstallStatus(const InstallStatus& status) override { HandleInstallStatus(status); }
  void OnAppInstallState(const InstallerAppInstallState& state) override { HandleAppInstallState(state); }
  void HandleInstallStatus(const InstallStatus& status) override;
  void HandleAppInstallState(const InstallerAppInstallState&) override {}
  void Exec() override;
};

}  // namespace installer
