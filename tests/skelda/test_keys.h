// One report key pair per test process: the public half is handed to the client through
// TAVRINS_REPORT_PUBKEY before the transport key is first built.
#pragma once

#include <filesystem>
#include <string>

namespace skeldatest {

struct TestKeys {
  std::filesystem::path dir;
  std::filesystem::path private_pem;
  std::filesystem::path public_pem;
  std::string private_text;
};

const TestKeys& Keys();

}  // namespace skeldatest
