// fuzz_api_answers [SECONDS] [SEED]: mutation fuzzing of the web answers' conversions.
#include <cstdio>
#include <cstdlib>

#include "installer/tool/answer_fuzz.h"

using namespace installer;

// The iteration limit is out of reach, so the deadline ends the run. The seed fixes the sequence
// of inputs, the time only how far it gets. A crash would end the process before the summary.
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const auto stats = answerfuzz::Run(UINT64_MAX, seed, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  std::printf("fuzz_api_answers: %llu inputs in %d s, %llu converted, no crash\n",
              static_cast<unsigned long long>(stats.runs), seconds, static_cast<unsigned long long>(stats.accepted));
  return 0;
}
