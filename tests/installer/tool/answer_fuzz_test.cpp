#include <gtest/gtest.h>

#include "installer/tool/answer_fuzz.h"

using namespace installer;

// A fixed slice of the fuzzer's inputs: under the sanitizers this catches undefined
// number casts and out-of-bounds reads in the converters.
TEST(AnswerFuzzTest, MutatedAnswersEndInAValueOrAFailure) {
  const auto stats = answerfuzz::Run(20000, 7, std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(stats.runs, 20000u);
  // The slice still holds JSON for the converters, not only text the parser refuses.
  EXPECT_GT(stats.runs - stats.not_json, 1000u);
}
