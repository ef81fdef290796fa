// A throw-away CA and server certificate made with the openssl command, for HTTPS
// servers on loopback.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace testtls {

struct Files {
  std::filesystem::path ca;      // CA certificate (PEM)
  std::filesystem::path cert;    // server certificate signed by the CA
  std::filesystem::path key;     // server key
};

// `san` is the subjectAltName text, e.g. "IP:127.0.0.1,DNS:localhost".
inline bool Make(const std::filesystem::path& dir, const std::string& san, Files* out) {
  out->ca = dir / "ca.pem";
  out->cert = dir / "server.pem";
  out->key = dir / "server.key";
  std::ofstream(dir / "ext.cnf") << "subjectAltName=" << san << "\n";
  const std::string d = dir.string();
  const std::string cmd = fmt::format(
      "cd '{0}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Tavrins Test CA' >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
      "-out server.csr -subj '/CN=tavrins test server' >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
      "-days 2 -extfile ext.cnf >/dev/null 2>&1",
      d);
  return std::system(cmd.c_str()) == 0;
}

}  // namespace testtls
