#include "engine/filters.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>

namespace {

// Paths are bytes: a name in another encoding is still text that "." and negated classes
// match, one character per stray byte, so include and exclude see it as the user reads it.
TEST(PassesFilters, ExpressionsMatchPathsThatAreNotUtf8) {
  struct Case {
    std::string path;
    const char* include;
    const char* exclude;
    bool want;
  };
  const Case cases[] = {
      {"/p/caf\xe9.jpg", "/p/.*\\.jpg$", nullptr, true},
      {"/p/caf\xe9.jpg", "^/p/[^/]*$", nullptr, true},
      {"/p/caf\xe9.jpg", "caf.\\.", nullptr, true},
      {"/p/caf\xe9.jpg", nullptr, "caf.\\.jpg", false},
      {"/p/caf\xe9.jpg", nullptr, "/p/[^/]+$", false},
      {"/p/caf\xc3\xa9.jpg", "caf.\\.jpg", nullptr, true},  // UTF-8: one character
      {"/p/caf\xc3\xa9.jpg", "caf..\\.jpg", nullptr, false},
      {"/p/a\xff\xfez", "a..z", nullptr, true},  // one character per stray byte
      {"/p/a\xff\xfez", "a.z", nullptr, false},
      {"/p/a\xed\xa0\x80z", "a...z", nullptr, true},  // a surrogate is three stray bytes
      {"/p/a\xf0\x9f\x98\x80z", "a.z", nullptr, true},  // four bytes, one character
      {"/p/a\xe2\x82z", "a..z", nullptr, true},  // cut short: two stray bytes
      {"/p/x\xe9", "\\x{FFFD}$", nullptr, true},
      {"/p/\xe9t\xe9", "t", "^/p/.t.$", false},
  };
  for (const Case& c : cases) {
    Settings s;
    if (c.include != nullptr) s.include = std::make_shared<const re2::RE2>(c.include);
    if (c.exclude != nullptr) s.exclude = std::make_shared<const re2::RE2>(c.exclude);
    File f;
    f.path = c.path;
    EXPECT_EQ(c.want, passesFilters(f, s))
        << ::testing::PrintToString(c.path) << " " << (c.include ? c.include : "-") << " "
        << (c.exclude ? c.exclude : "-");
  }
}

}  // namespace
