// The installer's start-up and shutdown sequences and its entry point.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "installer/config/global_config.h"

namespace installer::boot {

// Start-up; false means stop at once (self-update handed over, or another instance runs).
bool Initialize(const std::string& command_line);

// All the shutdown may take.
inline constexpr std::chrono::milliseconds kShutdownBudget{4000};
// The end of a run, main thread, in this order under one deadline (kShutdownBudget):
//  1. the instance lock is released, so a rerun may start at once;
//  2. reports handed to jobs get up to 1 s to reach the reporting client;
//  3. a diagnosis package still being made or sent gets up to 2 s; what it has not done by
//     then is abandoned ("diagnosis package abandoned at exit");
//  4. every job of the process's runner is told to stop and waited for until the deadline;
//     the ones still running are logged ("still running at exit: <name>");
//  5. IPC stops, the firewall rule goes, the reporting client and the log stop.
// True when every job ended. False when one still runs (a task waiting for a setup program, a
// probe inside a graphics driver): then the caller must end the process without exit-time
// destructors, which would run under that job; Main does so with the run's exit code.
bool Shutdown();
// The whole run: start-up, front-end, shutdown. Returns the process exit code. SIGTERM,
// SIGINT and SIGHUP stop a running install as a Stop request does and close an open window.
int Main(int argc, char** argv);

// "TavrinsInstaller.exe", or "TavrinsInstaller.exe-<channel>" for a downloader run.
std::string InstanceMutexName(InstallAction install_action, uint64_t channel_id);
// True when another installer holds the instance mutex; otherwise this process takes it
// and keeps it until ReleaseInstanceLock (the shutdown).
bool AnotherInstanceRunning(const std::string& mutex_name);
void ReleaseInstanceLock();
// Empties the temporary install-resources directory.
void ClearInstallResources();

}  // namespace installer::boot
