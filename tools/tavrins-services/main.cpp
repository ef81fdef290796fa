// tavrins-services --state DIR [--listen HOST:PORT] [--components FILE] [--archive-base-url URL]
//                  [--throttle BYTES_PER_SECOND] [--fail-head FILE] [--hold FILE]
// The platform's web services on loopback, for the demo and end-to-end tests.
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api_server.h"
#include "report_server.h"

namespace fs = std::filesystem;

namespace {

// Prints to standard error and hands back 2, so that an argument error can be written as "return
// Usage();". --help calls it too, but drops the 2 and exits with 0.
int Usage() {
  std::fprintf(stderr,
               "usage: tavrins-services --state DIR [--listen HOST:PORT] [--components FILE]\n"
               "                        [--throttle BYTES_PER_SECOND] [--fail-head FILE]\n"
               "                        [--hold FILE] [--archive-base-url URL]\n"
               "  Serves the installer's web APIs over HTTPS (a test CA is created in DIR/tls),\n"
               "  the files of DIR/catalog, the diagnosis upload and the report server, and writes\n"
               "  DIR/env. HOST must be a loopback address; PORT 0 (the default) picks a free one.\n"
               "  --archive-base-url: component URLs are URL/<file>, URL being another server of\n"
               "  DIR/catalog (http:// or https://), instead of this server's /catalog/<file>.\n"
               "  --hold: the catalog file FILE is served up to its middle, the rest after SIGUSR1;\n"
               "  SIGUSR1 also lifts --throttle. Tests use it to say when a transfer may end.\n"
               "Exit status: 0 stopped by SIGINT or SIGTERM; 1 a server or DIR/env could not be set up;\n"
               "2 usage error or HOST not on loopback.\n");
  return 2;
}

// An absolute http(s) URL with a host, nothing a shell or a header line could split.
bool IsBaseUrl(const std::string& url) {
  for (const char* scheme : {"http://", "https://"}) {
    const std::string s = scheme;
    if (url.rfind(s, 0) != 0 || url.size() == s.size() || url[s.size()] == '/') continue;
    for (const char c : url) {
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and
      // count as control characters.
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    }
    return true;
  }
  return false;
}

bool IsLoopback(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  services::ApiServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i onto the option's value, so the loop does not read that value as the next option.
    // When nothing follows, it yields an empty string and the branch that asked decides what that
    // means.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--state") {
      options.state_dir = value();
    } else if (arg == "--listen") {
      const std::string listen = value();
      // The last colon separates host and port, because an IPv6 host has colons of its own:
      // "[::1]:8443" splits into "[::1]" and 8443, and the brackets are then taken off.
      const size_t colon = listen.rfind(':');
      if (colon == std::string::npos) return Usage();
      std::string host = listen.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      options.host = host;
      try {
        const unsigned long port = std::stoul(listen.substr(colon + 1));
        // Tested before the cast, since 65536 would narrow to 0 and silently ask for a free port.
        // stoul throws on an empty or non-numeric port, which the catch turns into a usage error.
        if (port > 65535) return Usage();
        options.port = static_cast<uint16_t>(port);
      } catch (...) {
        return Usage();
      }
    } else if (arg == "--components") {
      options.components = fs::absolute(value());
    } else if (arg == "--throttle") {
      options.throttle_bytes_per_second = std::stoull(value());
    } else if (arg == "--archive-base-url") {
      options.archive_base_url = value();
      if (!IsBaseUrl(options.archive_base_url)) return Usage();
    } else if (arg == "--hold") {
      options.hold_file = value();
      if (options.hold_file.empty()) return Usage();
    } else if (arg == "--fail-head") {
      options.fail_head_file = value();
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      return Usage();
    }
  }
  if (options.state_dir.empty()) return Usage();
  if (!IsLoopback(options.host)) {
    std::fprintf(stderr, "tavrins-services: %s is not a loopback address\n", options.host.c_str());
    return 2;
  }
  std::error_code ec;
  fs::create_directories(options.state_dir, ec);
  // Made absolute because paths below it go into DIR/env, the report public key among them, and
  // the process that reads them may run in another directory.
  options.state_dir = fs::absolute(options.state_dir);

  // Signals are taken by sigwait below, never by a handler on a server thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);
  // Has to happen before the servers start: new threads inherit this mask, so none of them takes
  // these signals, and sigwait needs them blocked. Unblocked, SIGUSR1 would by default end the
  // process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string error;
  auto api = services::StartApiServer(options, &error);
  if (!api) {
    std::fprintf(stderr, "tavrins-services: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> env = api->EnvLines();

  // The port stays 0, so the report server picks a free one of its own whatever --listen says;
  // just the host is shared.
  services::ReportServerOptions report_options;
  report_options.state_dir = options.state_dir;
  report_options.host = options.host;
  auto report = services::StartReportServer(report_options, &error);
  if (!report) {
    std::fprintf(stderr, "tavrins-services: report server: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& line : report->EnvLines()) env.push_back(line);

  // Comes after both servers are up, because the report address in the file holds a port that is
  // known only once the socket is bound.
  if (!services::WriteEnvFile(options.state_dir, env)) {
    std::fprintf(stderr, "tavrins-services: cannot write %s\n", (options.state_dir / "env").c_str());
    return 1;
  }
  std::printf("tavrins-services: APIs at %s; settings in %s\n", api->base_url().c_str(),
              (options.state_dir / "env").c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a script waiting for
  // this line would not see it while the process sits in sigwait.
  std::fflush(stdout);

  int signal_number = 0;
  for (;;) {
    sigwait(&stop_signals, &signal_number);
    // SIGUSR1 releases the held transfers and goes back to waiting; SIGINT or SIGTERM leaves the
    // loop and stops both servers.
    if (signal_number != SIGUSR1) break;
    api->Release();
    std::printf("tavrins-services: held transfers released\n");
    std::fflush(stdout);
  }
  std::printf("tavrins-services: %s, stopping\n", strsignal(signal_number));
  std::fflush(stdout);
  report->Stop();
  api->Stop();
  return 0;
}
