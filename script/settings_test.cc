/*
 * Tests the settings argument checks: parseThreads on accepted forms and on each refusal with its
 * exact message, the singular and plural of threadsMessage, and compileExpression both compiling
 * an expression and naming a bad one.
 */
#include "script/settings.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace {

TEST(ParseThreads, TakesSignedDecimalIntegersOfOneOrMore) {
  struct Case {
    const char* arg;
    int want;
  };
  // '01' keeps its leading zero and '+3' its plus; 2147483647 is the largest value accepted.
  const Case cases[] = {{"1", 1}, {"01", 1}, {"+3", 3}, {"2147483647", 2147483647}};
  for (const Case& c : cases) {
    int got = 0;
    std::string err;
    ASSERT_TRUE(parseThreads(c.arg, got, err)) << c.arg << ": " << err;
    EXPECT_EQ(c.want, got) << c.arg;
  }
}

TEST(ParseThreads, RefusesWithTheWholeMessage) {
  const std::string prefix = "Error parsing argument for 'threads': ";
  struct Case {
    const char* arg;
    std::string want;
  };
  // Negatives in range, down to -2147483648, reach the at-least-one check; spaces, two signs in a
  // row, hexadecimal or a fraction make no decimal integer; one past either end of the 32-bit
  // range is out of range.
  const Case cases[] = {
      {"0", "Threads must be 1 or more."},
      {"-2", "Threads must be 1 or more."},
      {"-2147483648", "Threads must be 1 or more."},
      {"", prefix + "\"\" is not a decimal integer"},
      {"abc", prefix + "\"abc\" is not a decimal integer"},
      {"3x", prefix + "\"3x\" is not a decimal integer"},
      {" 3", prefix + "\" 3\" is not a decimal integer"},
      {"+-3", prefix + "\"+-3\" is not a decimal integer"},
      {"++3", prefix + "\"++3\" is not a decimal integer"},
      {"0x10", prefix + "\"0x10\" is not a decimal integer"},
      {"1.5", prefix + "\"1.5\" is not a decimal integer"},
      {"2147483648", prefix + "\"2147483648\" is out of the range of a 32-bit integer"},
      {"-2147483649", prefix + "\"-2147483649\" is out of the range of a 32-bit integer"},
  };
  for (const Case& c : cases) {
    int got = 0;
    std::string err;
    EXPECT_FALSE(parseThreads(c.arg, got, err)) << c.arg;
    EXPECT_EQ(c.want, err) << c.arg;
  }
}

TEST(ThreadsMessage, RepeatsTheWordAndCountsForThePlural) {
  EXPECT_EQ("Will be using 01 hashing thread from now on.", threadsMessage("01", 1));
  EXPECT_EQ("Will be using +3 hashing threads from now on.", threadsMessage("+3", 3));
}

TEST(CompileExpression, CompilesOrNamesTheCommandAndTheProblem) {
  std::shared_ptr<const re2::RE2> re;
  std::string err;
  ASSERT_TRUE(compileExpression("include", "a.c|x", re, err)) << err;
  ASSERT_NE(nullptr, re);
  // '/d/abc' matches because the '.' takes the 'b', while '/d/ab' has no character after 'b' and
  // no 'x'.
  EXPECT_TRUE(re2::RE2::PartialMatch("/d/abc", *re));
  EXPECT_FALSE(re2::RE2::PartialMatch("/d/ab", *re));

  EXPECT_FALSE(compileExpression("exclude", "a(b", re, err));
  // The message joins the command word with RE2's own error text, which names the problem and the
  // expression.
  EXPECT_EQ("Error compiling regular expression for 'exclude': missing ): a(b", err);
}

}  // namespace
