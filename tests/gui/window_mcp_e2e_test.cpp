// Agents in a real window process, through the official MCP client library (a node script): the window opened for
// an agent on standard input and output, and the bridge to a window a person opened with the listener on.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.hpp"

namespace orrery {
namespace {

// An agent proposes a plugin and the person accepts it in the window (keys through xdotool).
TEST(McpWindowSdk, AProposedPluginGoesLiveOnlyWhenThePersonAcceptsIt) {
  auto node = testing::on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed: the MCP client library cannot run";
  if (!testing::on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed: nobody can press Accept";
  auto run = testing::run_program(
      {node->string(), std::string(ORRERY_SOURCE_DIR) + "/tests/e2e/mcp_plugin_client.mjs", ORRERY_BIN});
  constexpr int SKIPPED = 77;
  if (run.exit_code == SKIPPED) GTEST_SKIP() << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

TEST(McpWindowSdk, OfficialClientDrivesALiveWindow) {
  auto node = testing::on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed: the MCP client library cannot run";
  auto run = testing::run_program({node->string(), std::string(ORRERY_SOURCE_DIR) + "/tests/e2e/mcp_window_client.mjs",
                                   ORRERY_BIN, "--with-listener"});
  constexpr int SKIPPED = 77;  // the script's status when the library is not installed
  if (run.exit_code == SKIPPED) GTEST_SKIP() << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

}  // namespace
}  // namespace orrery
