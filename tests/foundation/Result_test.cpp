/*
 * Runs KT_TRY inside small functions and checks what comes out of them. A step that holds a value
 * yields it and the function goes on; a failed step makes the function return that error at once.
 * The helpers count a step before they try it, so the count shows where they stopped.
 */
#include "Foundation/Result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

// Adds the steps' values until one fails, counting the steps it evaluated.
kt::Result<int> sumOf(const std::vector<kt::Result<int>>& steps, int& evaluated) {
  int sum = 0;
  for (const kt::Result<int>& step : steps) {
    ++evaluated;
    const int value = KT_TRY(step);
    sum += value;
  }
  return sum;
}

// Here KT_TRY stands as a statement, since a void step has no value to assign.
kt::Result<void> runAll(const std::vector<kt::Result<void>>& steps, int& evaluated) {
  for (const kt::Result<void>& step : steps) {
    ++evaluated;
    KT_TRY(step);
  }
  return {};
}

TEST(KtTry, ForwardsValuesAndStopsAtTheFirstErrorUnchanged) {
  struct Case {
    const char* name;
    std::vector<kt::Result<int>> steps;
    kt::Result<int> result;
    int evaluated;
  };
  // In the last case the sum reaches 1, the second step is counted and fails, and the third is not
  // touched: evaluated is 2.
  const Case cases[] = {
      {"no steps", {}, 0, 0},
      {"all succeed", {1, 2, 3}, 6, 3},
      {"second fails",
       {1, kt::failure("disk full", ENOSPC), kt::failure("never reached")},
       kt::failure("disk full", ENOSPC),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int evaluated = 0;
    const kt::Result<int> result = sumOf(c.steps, evaluated);
    EXPECT_EQ(evaluated, c.evaluated);
    ASSERT_EQ(result.has_value(), c.result.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.result);
    } else {
      EXPECT_EQ(result.error().message, c.result.error().message);
      EXPECT_EQ(result.error().code, c.result.error().code);
    }
  }
}

TEST(KtTry, VoidStepsGoOnOrReturnTheirError) {
  int evaluated = 0;
  EXPECT_TRUE(runAll({{}, {}}, evaluated));
  EXPECT_EQ(evaluated, 2);

  evaluated = 0;
  auto failed = runAll({{}, kt::failure("denied", EACCES), {}}, evaluated);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "denied");
  EXPECT_EQ(failed.error().code, EACCES);
  EXPECT_EQ(evaluated, 2);
}

// A move-only value comes out, and an error of another type goes through as it is.
TEST(KtTry, MovesOutMoveOnlyValuesAndKeepsAnyErrorType) {
  auto unboxed = [](tl::expected<std::unique_ptr<int>, std::string> step) -> tl::expected<int, std::string> {
    // The move is needed because a result that holds a unique_ptr cannot be copied.
    std::unique_ptr<int> box = KT_TRY(std::move(step));
    return *box;
  };
  EXPECT_EQ(unboxed(std::make_unique<int>(7)), 7);
  EXPECT_EQ(unboxed(tl::unexpected(std::string("no box"))), tl::unexpected(std::string("no box")));
}

}  // namespace
