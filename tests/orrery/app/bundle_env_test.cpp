/*
 * Tests drop_bundle_dyld. Without ORRERY_BUNDLE_FRAMEWORKS it keeps DYLD_LIBRARY_PATH, both here
 * and in a child. With it set, both variables leave the environment, so a child started afterwards
 * sees neither, while frameworks() still answers the bundle folder. The tests edit this process's
 * environment, so each sets what it needs first.
 */
#include "orrery/app/bundle_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/child_process.hpp"

namespace orrery::app {
namespace {

// Runs /usr/bin/env so the check sees the environment a child really inherits, not just this
// process's getenv.
std::string environment_of_a_child() { return testing::run_program({"/usr/bin/env"}).out; }

TEST(BundleEnv, OutsideABundleTheLibraryPathStays) {
  ::unsetenv("ORRERY_BUNDLE_FRAMEWORKS");
  ::setenv("DYLD_LIBRARY_PATH", "/opt/lib", 1);
  drop_bundle_dyld();
  EXPECT_STREQ(std::getenv("DYLD_LIBRARY_PATH"), "/opt/lib");
  EXPECT_NE(environment_of_a_child().find("DYLD_LIBRARY_PATH=/opt/lib\n"), std::string::npos);
  ::unsetenv("DYLD_LIBRARY_PATH");
}

TEST(BundleEnv, ABundleLaunchKeepsItsVariablesFromChildren) {
  ::setenv("ORRERY_BUNDLE_FRAMEWORKS", "/Applications/Orrery.app/Contents/Frameworks", 1);
  ::setenv("DYLD_LIBRARY_PATH", "/Applications/Orrery.app/Contents/Frameworks", 1);
  drop_bundle_dyld();
  // frameworks() still answers after the variable is unset, so drop_bundle_dyld kept its value
  // before removing it.
  EXPECT_EQ(frameworks(), std::optional<std::string>("/Applications/Orrery.app/Contents/Frameworks"));
  EXPECT_EQ(std::getenv("DYLD_LIBRARY_PATH"), nullptr);
  EXPECT_EQ(std::getenv("ORRERY_BUNDLE_FRAMEWORKS"), nullptr);
  auto env = environment_of_a_child();
  EXPECT_EQ(env.find("DYLD_LIBRARY_PATH"), std::string::npos);
  EXPECT_EQ(env.find("ORRERY_BUNDLE_FRAMEWORKS"), std::string::npos);
}

}  // namespace
}  // namespace orrery::app
