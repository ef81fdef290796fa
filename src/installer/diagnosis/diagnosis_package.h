// The diagnosis package: a summary of the machine, the system journal and the platform's and
// installer's log files packed into one 7z and sent to the log service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace installer {

// Builds the archive at `archive` in a work folder of its own beside it, both the owner's only
// (0700 / 0600); false (and no file at `archive`) when it cannot be packed.
bool CreateDiagnosisPackage(const std::filesystem::path& archive);

// Sends `local_path` to the log service under `remote_path`; the local file is removed
// whatever the outcome.
bool Upload(const std::string& remote_path, const std::filesystem::path& local_path);

// Packs and uploads one package; what the feedback links run on their worker.
void MakeAndUploadDiagnosis(const std::string& remote_path, const std::filesystem::path& archive);
// Lets the feedback links make real packages (start-up).
void InstallDiagnosisPackager();

// Steps of the package, exposed for their rules.
void WriteDiagnosisLog(const std::filesystem::path& dir);
// What one package may take from the collected logs and the journal: a log of hundreds of
// MB must neither be read whole nor make an upload the service refuses.
struct CollectBudget {
  uint64_t file_bytes = 8ull << 20;    // larger files contribute their last lines
  uint64_t total_bytes = 40ull << 20;  // for all collected files together
  uint32_t files = 2000;
};

// The system journal of the last three days (at most 20,000 lines, and of those the last that
// fit the budget, taken from it); a failure is written to standard output.
void ExportEventLogs(const std::filesystem::path& dir, CollectBudget& budget);
void ExportEventLogs(const std::filesystem::path& dir);  // with a budget of its own

// Copies the log files at or below `source` into `work_dir` as tag + file name (bytes that
// are not UTF-8 replaced by U+FFFD); a second file of the same stored name gets a number
// before its extension. Symbolic links are not followed.
void CollectLogs(const std::string& tag, const std::filesystem::path& source, const std::filesystem::path& work_dir,
                 CollectBudget& budget);
// Every collected source in its order (tag, path).
std::vector<std::pair<std::string, std::filesystem::path>> DiagnosisLogSources();
// Ends in ".log" or ".xlog", or begins with "logcatd", "tombstone" or "context_menu".
bool IsCollectedLogName(const std::string& name);
// Four dot-separated numbers, such as a version folder's name.
bool IsVersionFolderName(const std::string& name);

// The kernel's CPU counters (/proc/stat "cpu" line): idle and all time.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};
bool ParseCpuTimes(const std::string& proc_stat, CpuTimes& out);
// 100 × (1 − Δidle/Δtotal); 100 when no time passed.
uint32_t CpuUsageBetween(const CpuTimes& before, const CpuTimes& after);
// Measured against the previous call in this process (the first since boot); 4294967295
// when the counters cannot be read.
uint32_t SystemCpuUsage();

}  // namespace installer
