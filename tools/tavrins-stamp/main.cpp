// tavrins-stamp --config CONFIG.json --in INSTALLER --out COPY [--replace]
// tavrins-stamp --show FILE
#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

#include "base/file.h"
#include "installer/config/install_block.h"

using namespace installer;

namespace fs = std::filesystem;

namespace {

// Returns 1 so that a caller can write return Fail(...) and have that value become the exit status
// of the process.
int Fail(const std::string& reason) {
  fmt::print(stderr, "tavrins-stamp: {}\n", reason);
  return 1;
}

int Usage() {
  return Fail("usage: tavrins-stamp --config CONFIG.json --in INSTALLER --out COPY [--replace] | --show FILE");
}

// A block counts as present when its trailer and length are sound, whatever its MD5.
bool HasBlock(const BlockReadResult& r) { return r.status == BlockStatus::kOk || r.status == BlockStatus::kMd5Mismatch; }

// Prints the JSON even when the MD5 does not match, so a damaged block can still be inspected; the
// md5 line and the exit status tell the two cases apart.
int Show(const fs::path& file) {
  if (!fs::is_regular_file(file)) return Fail(fmt::format("cannot read {}", file.string()));
  BlockReadResult r = ReadInstallBlockFromFile(file);
  if (!HasBlock(r)) return Fail(fmt::format("no install configuration block in {} ({})", file.string(),
                                            BlockStatusMessage(r.status)));
  fmt::print("{}\n", r.json);
  if (r.status != BlockStatus::kOk) {
    fmt::print("md5: mismatch\n");
    return 1;
  }
  fmt::print("md5: ok\n");
  return 0;
}

int Stamp(const fs::path& config, const fs::path& input, const fs::path& output, bool replace) {
  auto text = base::ReadWholeFile(config);
  if (!text) return Fail(fmt::format("cannot read {}", config.string()));
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  // Parsing only validates: the result is dropped and the trimmed text itself goes into the block,
  // so key order and inner spacing stay as in the file. Malformed text throws, while valid JSON
  // such as [1] fails the is_object() test.
  try {
    if (!nlohmann::json::parse(*text).is_object()) return Fail("the configuration is not a JSON object");
  } catch (const std::exception& e) {
    return Fail(fmt::format("the configuration is not JSON: {}", e.what()));
  }
  // Needed after a successful parse because the JSON parser takes a NUL byte as the end of input,
  // so {} followed by NUL and more bytes would get this far.
  if (text->find('\0') != std::string::npos) return Fail("the configuration holds a NUL byte");

  auto data = base::ReadWholeFile(input);
  if (!data) return Fail(fmt::format("cannot read {}", input.string()));
  BlockReadResult existing = ReadInstallBlockFromMemory(*data);
  if (HasBlock(existing)) {
    if (!replace) return Fail(fmt::format("{} already carries a block (use --replace)", input.string()));
    // Cuts the old block and whatever follows it, so the new one takes its place instead of piling
    // up behind it. With a payload_offset of 1000, bytes 0 to 999 stay.
    data->resize(existing.payload_offset);
  }
  *data += MakeInstallBlock(*text);

  std::error_code ec;
  fs::perms perms = fs::status(input, ec).permissions();
  // The temporary file sits beside the output, so the rename stays within one directory and a
  // failed write leaves an existing output untouched. Output "setup" with pid 4321 gives
  // "setup.stamp-4321".
  fs::path tmp = output;
  tmp += fmt::format(".stamp-{}", getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data->data(), static_cast<std::streamsize>(data->size()));
    // Closing before the test flushes the buffer, so a late error such as a full disk also shows
    // in the stream state.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return Fail(fmt::format("cannot write {}", output.string()));
    }
  }
  fs::permissions(tmp, perms, ec);  // keeps the run bit of the input
  fs::rename(tmp, output, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Fail(fmt::format("cannot write {}", output.string()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> config, input, output, show;
  bool replace = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances the loop's own i, so the value is not read again as an option. With no argument
    // left the option stays empty, which ends in the usage error below.
    auto next = [&]() -> std::optional<fs::path> {
      if (i + 1 >= argc) return std::nullopt;
      return fs::path(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      fmt::print(
          "usage: tavrins-stamp --config CONFIG.json --in INSTALLER --out COPY [--replace]\n"
          "       tavrins-stamp --show FILE\n"
          "  Appends the install configuration (a JSON object) behind a copy of the installer, replacing\n"
          "  a block the input already carries only with --replace; --show prints a copy's block.\n"
          "Exit status: 0 done (--show: the block's MD5 matches); 1 failed, usage error or MD5 mismatch\n"
          "(one line on stderr says why).\n");
      return 0;
    }
    if (arg == "--config") config = next();
    else if (arg == "--in") input = next();
    else if (arg == "--out") output = next();
    else if (arg == "--show") show = next();
    else if (arg == "--replace") replace = true;
    else return Usage();
  }
  if (show) {
    if (config || input || output || replace) return Usage();
    return Show(*show);
  }
  if (!config || !input || !output) return Usage();
  return Stamp(*config, *input, *output, replace);
}
