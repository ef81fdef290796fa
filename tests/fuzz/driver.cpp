// Runs a libFuzzer target without libFuzzer (the compiler may not have it): every file of
// the corpus folders given, then mutations of them (bit flips, byte changes, inserts,
// cuts, splices), seeded so that a run is repeatable. Understands libFuzzer's -runs=N,
// -seed=N and -max_len=N; other flags are ignored.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Each fuzz target defines this entry point, and Run calls it once per input. A target signals a
// broken rule by abort, which ends the whole process, so the return value is not looked at.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so its address is null when the target defines no initializer. main tests that address
// before calling it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Both the corpus files and their mutations reach the target through here.
void Run(const std::string& input) {
  // A copy of exactly the input's size, so reads past its end are caught.
  std::vector<uint8_t> copy(input.begin(), input.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

// Takes s by value, so the corpus entry stays unchanged and can even be spliced into its own copy.
// The corpus must hold at least one entry, because its size is used as a divisor.
std::string Mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng, size_t max_len) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // For a non-empty string the position is below its size, so inserts land before an existing
    // byte. An empty string gives 0, where inserting is still valid.
    size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1u << (rng() % 8)));
        break;
      case 1:
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 2: {
        static const char* kTokens[] = {"\"", "{", "}", "[", "]", ":", ",", "0", "-1", "9223372036854775807",
                                        "1e999", "null", "true", "<", ">", "/>", "=", "\\u0000", "\xff"};
        s.insert(at, kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))]);
        break;
      }
      case 3:
        // The cut stays inside the string: with 10 bytes and at = 7, min(16, 3) is 3, so 1 to 3
        // bytes go.
        if (!s.empty()) s.erase(at, 1 + rng() % std::min<size_t>(16, s.size() - at));
        break;
      case 4: {
        const std::string& other = corpus[rng() % corpus.size()];
        if (!other.empty()) {
          size_t from = rng() % other.size();
          s.insert(at, other.substr(from, 1 + rng() % std::min<size_t>(64, other.size() - from)));
        }
        break;
      }
      case 5:
        if (!s.empty()) s.insert(at, std::string(1 + rng() % 8, s[at]));
        break;
    }
  }
  // Applied after the last step, so the string may grow past the limit in between. Corpus files
  // run unchanged are not cut.
  if (s.size() > max_len) s.resize(max_len);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the first input, since a target may prepare a working folder here.
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  long runs = 1000;
  uint64_t seed = 1;
  size_t max_len = 4096;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "-runs=", 6) == 0) {
      runs = std::atol(a + 6);
    } else if (std::strncmp(a, "-seed=", 6) == 0) {
      seed = std::strtoull(a + 6, nullptr, 10);
    } else if (std::strncmp(a, "-max_len=", 9) == 0) {
      max_len = std::strtoull(a + 9, nullptr, 10);
    } else if (a[0] != '-') {
      std::error_code ec;
      if (std::filesystem::is_directory(a, ec)) {
        for (const auto& e : std::filesystem::directory_iterator(a)) {
          if (e.is_regular_file()) corpus.push_back(ReadFile(e.path()));
        }
      } else {
        corpus.push_back(ReadFile(a));
      }
    }
  }
  for (const auto& input : corpus) Run(input);
  // Mutate and the pick below divide by the corpus size. The empty string gives the inserting
  // steps something to grow from.
  if (corpus.empty()) corpus.push_back(std::string());
  // One generator serves both the picks and the mutations, so an added or removed draw changes
  // every later input for the same seed.
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) Run(Mutate(corpus[rng() % corpus.size()], corpus, rng, max_len));
  std::printf("Done %ld runs over %zu seeds\n", runs + static_cast<long>(corpus.size()), corpus.size());
  return 0;
}
