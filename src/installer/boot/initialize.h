// The installer's start-up and shutdown sequences and its entry point.
#pragma once

#include <string>

namespace boot {

// Start-up; false means stop at once (self-update handed over, or another instance runs).
bool Initialize(const std::string& command_line);
void Shutdown();
// The whole run: start-up, front-end, shutdown. Returns the process exit code.
int Main(int argc, char** argv);

// Exit code when the chosen front-end is not part of this build.
inline constexpr int kErrorFrontEndUnavailable = 105;

// "TavrinsInstaller.exe", or "TavrinsInstaller.exe-<channel>" for a downloader run.
std::string InstanceMutexName(int install_action, uint64_t channel_id);
// True when another installer holds the instance mutex; otherwise this process takes it
// and keeps it until it ends.
bool AnotherInstanceRunning(const std::string& mutex_name);
// Empties the temporary install-resources directory.
void ClearInstallResources();

}  // namespace boot
