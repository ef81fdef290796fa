/*
 * Builds the report key pair once, on the first call of Keys(), in a fresh temporary directory,
 * and exports the path of the public half in the environment; later calls return the same object.
 */
#include "test_keys.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "report_server.h"

namespace skeldatest {

const TestKeys& Keys() {
  static const TestKeys keys = [] {
    TestKeys k;
    // mkdtemp replaces the six X characters in place, so the template must be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "skelda-keys-XXXXXX").string();
    k.dir = ::mkdtemp(tmpl.data());
    k.private_pem = k.dir / "report_key.pem";
    k.public_pem = k.dir / "report_pub.pem";
    services::EnsureReportKeys(k.private_pem, k.public_pem);
    std::ifstream in(k.private_pem);
    std::ostringstream ss;
    ss << in.rdbuf();
    k.private_text = ss.str();
    ::setenv("TAVRINS_REPORT_PUBKEY", k.public_pem.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Keys().dir, ec);
    });
    return k;
  }();
  return keys;
}

}  // namespace skeldatest
