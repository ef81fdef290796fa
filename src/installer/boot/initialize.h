// The installer's start-up and shutdown sequences and its entry point.
#pragma once

#include <cstdint>
#include <string>

#include "installer/config/global_config.h"

namespace installer::boot {

// Start-up; false means stop at once (self-update handed over, or another instance runs).
bool Initialize(const std::string& command_line);
void Shutdown();
// The whole run: start-up, front-end, shutdown. Returns the process exit code.
int Main(int argc, char** argv);

// "TavrinsInstaller.exe", or "TavrinsInstaller.exe-<channel>" for a downloader run.
std::string InstanceMutexName(InstallAction install_action, uint64_t channel_id);
// True when another installer holds the instance mutex; otherwise this process takes it
// and keeps it until it ends.
bool AnotherInstanceRunning(const std::string& mutex_name);
// Empties the temporary install-resources directory.
void ClearInstallResources();

}  // namespace installer::boot
