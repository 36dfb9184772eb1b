// The line-EDN prepl client against a real JVM Clojure io-prepl (Debian's clojure): replies in order, :closed
// exactly once however the connection ends, and nothing written after it.
#include "orrery/nrepl/prepl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "e2e/nrepl_peer.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/app/process.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl::prepl {
namespace {

using namespace std::chrono_literals;

// A JVM serving clojure.core.server/io-prepl on a free loopback port, which it prints.
class JvmPrepl {
 public:
  // Port 0 lets the server take any free port, and the expression prints it, flushes, then blocks
  // on an undelivered promise so the JVM stays up. The loop rereads the out file every 50ms, up to
  // 600 times (about 30 s), until the "prepl-port N" line shows. port_ stays 0 if the spawn fails
  // or the line never appears, which is why tests assert port() > 0.
  JvmPrepl() {
    const std::string code =
        "(def s (clojure.core.server/start-server {:name \"p\" :address \"127.0.0.1\" :port 0 "
        ":accept 'clojure.core.server/io-prepl}))"
        "(println \"prepl-port\" (.getLocalPort s)) (flush) @(promise)";
    app::process::Options o;
    o.out = app::process::Output::to_file(dir_.path() / "out");
    o.err = app::process::Output::to_file(dir_.path() / "err");
    auto p = app::process::spawn({"java", "-cp", "/usr/share/java/clojure.jar", "clojure.main", "-e", code}, o);
    if (!p) return;
    proc_ = p.value();
    const std::regex line("prepl-port (\\d+)");
    for (int i = 0; i < 600 && !port_; ++i) {
      std::ifstream in(dir_.path() / "out");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      std::smatch m;
      if (std::regex_search(text, m, line)) port_ = std::stoi(m[1]);
      else std::this_thread::sleep_for(50ms);
    }
  }
  // Kills the whole process group, then waits up to 5 s to reap it, so no JVM outlives the test.
  ~JvmPrepl() {
    if (proc_) {
      proc_->signal_group(SIGKILL);
      proc_->wait_for(5000ms);
    }
  }
  int port() const { return port_; }
  void kill() { proc_->signal_group(SIGKILL); }

 private:
  testing::TempDir dir_{"prepl"};
  std::shared_ptr<app::process::Process> proc_;
  int port_ = 0;
};

// Gathers what the connection delivers to its reply callback. calls_at_once counts callbacks in
// progress, and overlapped records any moment when two ran at once, so tests can check that
// replies are delivered one at a time.
struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<kelp::Value> replies;
  std::atomic<int> calls_at_once{0};
  bool overlapped = false;

  Connection::OnReply sink() {
    return [this](const kelp::Value& r) {
      // The count goes up before the lock is taken and down after it is released, so an overlap
      // anywhere in the callback is seen, not just inside the locked part.
      if (++calls_at_once > 1) overlapped = true;
      {
        std::lock_guard lock(mutex);
        replies.push_back(r);
      }
      --calls_at_once;
      cv.notify_all();
    };
  }
  // Returns false if fewer than n replies have arrived after limit (20 s by default).
  bool wait_for(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return replies.size() >= n; });
  }
  std::vector<std::string> tags() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // A keyword prints with its colon, so a tag reads as ":ret", ":out" or ":closed".
    for (const kelp::Value& r : replies) out.push_back(kelp::pr_str(*kelp::get(r, kelp::keyword("tag"))));
    return out;
  }
  int closed() {
    std::lock_guard lock(mutex);
    int n = 0;
    // The comparison adds 1 for each :closed reply, so a repeated :closed shows up as a count of 2
    // or more.
    for (const kelp::Value& r : replies) n += kelp::pr_str(*kelp::get(r, kelp::keyword("tag"))) == ":closed";
    return n;
  }
};

class Prepl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kelp::boot(); }
  void SetUp() override {
    if (auto missing = testing::NreplPeer::jvm_missing()) GTEST_SKIP() << *missing;
  }
};

TEST_F(Prepl, RepliesArriveInOrderAndClosedOnceWhenTheJvmDies) {
  JvmPrepl jvm;
  ASSERT_GT(jvm.port(), 0) << "the JVM's prepl didn't start";
  Heard heard;
  auto conn = Connection::connect("127.0.0.1", jvm.port(), heard.sink());
  conn->send("(+ 1 2)");
  conn->send("(println :hi)");
  conn->send("(/ 1 0)");
  // Three forms give four replies: (+ 1 2) gives :ret "3", println gives :out ":hi\n" and then its
  // own :ret, and (/ 1 0) gives a :ret carrying :exception true. The prepl sends values as printed
  // strings, which is why "3" is quoted.
  ASSERT_TRUE(heard.wait_for(4));
  EXPECT_EQ(heard.tags(), (std::vector<std::string>{":ret", ":out", ":ret", ":ret"}));
  {
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(kelp::pr_str(*kelp::get(heard.replies[0], kelp::keyword("val"))), "\"3\"");
    EXPECT_EQ(kelp::pr_str(*kelp::get(heard.replies[1], kelp::keyword("val"))), "\":hi\\n\"");
    EXPECT_EQ(kelp::pr_str(*kelp::get(heard.replies[3], kelp::keyword("exception"))), "true");
  }
  jvm.kill();
  // The fifth reply is the :closed produced when the JVM dies.
  ASSERT_TRUE(heard.wait_for(5));
  // Leaves time for a second :closed to arrive, so a duplicate would show in the count below.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(heard.closed(), 1);
  EXPECT_EQ(heard.tags().back(), ":closed");
  EXPECT_FALSE(conn->is_open());
  try {
    conn->send("(+ 1 1)");
    ADD_FAILURE() << "a send after the peer died went through";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "prepl connection closed");
  }
  // Closing a connection whose peer is already gone must not deliver another :closed.
  conn->close();
  EXPECT_EQ(heard.closed(), 1);
  EXPECT_FALSE(heard.overlapped);
}

// In each of 30 rounds, two threads close the connection at once while the reader is still
// receiving the dotimes output. The :closed must still come exactly once and after every other
// reply.
TEST_F(Prepl, CloseRacingTheReaderDeliversClosedOnceAndLast) {
  JvmPrepl jvm;
  ASSERT_GT(jvm.port(), 0);
  for (int i = 0; i < 30; ++i) {
    Heard heard;
    auto conn = Connection::connect("127.0.0.1", jvm.port(), heard.sink());
    conn->send("(dotimes [i 50] (println i))");
    std::thread a([&] { conn->close(); });
    std::thread b([&] { conn->close(); });
    a.join();
    b.join();
    ASSERT_TRUE(heard.wait_for(1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(heard.closed(), 1) << i;
    EXPECT_EQ(heard.tags().back(), ":closed") << i;
    EXPECT_THROW(conn->send("(+ 1 2)"), std::runtime_error);
    EXPECT_FALSE(heard.overlapped);
  }
}

TEST_F(Prepl, ConnectingWhereNothingListensSaysSo) {
  int free_port;
  {
    // A port just bound and released: nothing listens there now.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 makes the kernel pick a free loopback port, and getsockname reads that
    // port back before the socket is closed.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    free_port = ntohs(a.sin_port);
    ::close(fd);
  }
  Heard heard;
  // The failed connect throws, and the sink must never have been called.
  EXPECT_THROW(Connection::connect("127.0.0.1", free_port, heard.sink()), std::runtime_error);
  EXPECT_TRUE(heard.tags().empty());
}

}  // namespace
}  // namespace orrery::nrepl::prepl
