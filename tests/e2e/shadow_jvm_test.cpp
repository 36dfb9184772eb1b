// The shadow-cljs evaluator over a real JVM nREPL 1.0 server, with a small stand-in for shadow-cljs's
// nrepl-select: the select round trip, then an evaluation, on the transport a real shadow-cljs server uses.
#include <gtest/gtest.h>

#include <future>

#include "e2e/nrepl_peer.hpp"
#include "kelp/kelp.hpp"
#include "orrery/nrepl/shadow.hpp"
#include "support/eval_outcome.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl {
namespace {

using namespace std::chrono_literals;

TEST(ShadowOverJvmNrepl, SelectsTheBuildThenEvaluates) {
  if (auto missing = testing::NreplPeer::jvm_missing()) GTEST_SKIP() << *missing;
  kelp::boot();
  testing::TempDir dir("shadow-jvm");
  const std::string shim = dir.write("shim/shadow/cljs/devtools/api.clj",
                                     "(ns shadow.cljs.devtools.api)\n"
                                     "(def selected (atom nil))\n"
                                     // shadow's select moves the session to cljs.user; the stand-in makes it exist
                                     "(defn nrepl-select [build]\n"
                                     "  (binding [*ns* (create-ns 'cljs.user)] (refer-clojure))\n"
                                     "  (reset! selected build)\n"
                                     "  [:selected build])\n")
                               .string();
  std::vector<std::string> argv{"java", "-cp", "/usr/share/java/clojure.jar:/usr/share/java/nrepl.jar",
                                "clojure.main", "-i", shim, "-m", "nrepl.cmdline", "--bind", "127.0.0.1", "--port", "0"};
  testing::NreplPeer jvm(argv, dir.path());
  ASSERT_TRUE(jvm.port()) << jvm.log();
  dir.write("shadow-cljs.edn", "{:builds {:app {:target :browser}}}");
  dir.write(".shadow-cljs/nrepl.port", std::to_string(*jvm.port()));
  eval::dialect::Selection s;
  s.profile = eval::dialect::profile(eval::dialect::profiles(), "cljs");
  s.runtime = eval::dialect::Runtime::Attach;
  s.project_dir = dir.path();
  auto ev = make_shadow(s);
  auto run = [&](const std::string& code) {
    testing::EvalOutcome o;
    auto f = o.done.get_future();
    EXPECT_EQ(ev->eval(code, o.options()), std::nullopt);
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  };
  eval::Result r = run("(+ 1 2)");
  EXPECT_EQ(r.status, eval::Status::Ok) << r.text << r.error_text.value_or("");
  EXPECT_EQ(r.printed, "3");
  EXPECT_EQ(run("@shadow.cljs.devtools.api/selected").printed, ":app");
  ev->stop();
}

}  // namespace
}  // namespace orrery::nrepl
