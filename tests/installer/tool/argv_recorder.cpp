// Writes its arguments, one a line, to $ARGV_RECORDER_OUT: a stand-in for a started
// installer.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* out = std::getenv("ARGV_RECORDER_OUT");
  if (out == nullptr) return 2;
  std::ofstream f(std::string(out) + ".tmp");
  for (int i = 1; i < argc; ++i) f << argv[i] << "\n";
  f.close();
  std::rename((std::string(out) + ".tmp").c_str(), out);
  return 0;
}
