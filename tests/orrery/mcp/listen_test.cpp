/*
 * Exercises the loopback TCP listener that agents use to reach a running window. A support helper
 * starts a listener, and the test reads its registry entry file back to learn the port and the
 * secret token. Raw clients then connect and speak to it. The tests cover letting a client in only
 * when its first line equals the token, the entry's permissions and fields, how stop and finish
 * treat a connected client, entries shared by listeners in one process, failures inside serve, and
 * refusing registry folders that cannot be made private.
 */
#include "orrery/mcp/listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "orrery/app/process.hpp"
#include "support/agent_listener.hpp"
#include "support/temp_dir.hpp"

namespace orrery::mcp::listen {
namespace {

namespace fs = std::filesystem;
using testing::ping_answer;
using testing::ping_line;
using testing::touch_call;

// A raw TCP client of the listener. Reads give up after a generous while, so a fault shows as a failed test rather
// than a hung run.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded instead of asserted, so a test can expect a refused connection.
    // The 30-second receive timeout turns a silent server into an error return from recv.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval guard{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(std::string_view text) {
    // With MSG_NOSIGNAL, sending to a closed peer returns an error rather than raising SIGPIPE in
    // the test process.
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  }
  // Everything the server writes until it closes the connection.
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An interrupted recv is retried. Zero bytes means an orderly close, and ECONNRESET also
      // counts as the server ending the connection. A receive timeout leaves ended_ false.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(buf, size_t(n));
    }
  }
  // Whether read_to_end stopped because the server closed (not because the guard ran out).
  bool ended() const { return ended_; }
  // Reads one byte at a time so that nothing after the newline is consumed. The newline is
  // dropped, and on a close or error the partial line is returned.
  std::string read_line() {
    std::string line;
    char ch;
    while (::recv(fd_, &ch, 1, 0) == 1 && ch != '\n') line += ch;
    return line;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool ended_ = false;
};

// Returns the whole file as text. It is empty when the file cannot be opened.
std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Members are initialized in declaration order: tmp comes first, the paths derive from it, and the
// constructor body then starts the listener on them.
struct Window {
  testing::TempDir tmp{"orrery-listen"};
  fs::path settings = tmp.path() / "config" / "settings.edn";
  fs::path marker = tmp.path() / "marker";
  fs::path project = tmp.path() / "project";
  std::shared_ptr<Listener> listener;

  Window() {
    fs::create_directories(project);
    // The touch listener creates `marker` when it serves a touch call, so the marker existing
    // shows that a call got through.
    listener = testing::start_touch_listener(settings, project, marker);
  }
  fs::path registry() const { return registry_dir(settings); }
  Entry entry() const {
    // The entry file is named by the registry folder and this process's pid.
    auto text = file_text(entry_path(registry(), ::getpid()));
    auto e = parse_entry(text);
    EXPECT_TRUE(e) << text;
    return e.value_or(Entry{});
  }
};

TEST(Listener, ServesOnlyAClientWhoseFirstLineIsTheSecret) {
  Window w;
  const std::string token = w.entry().token;
  const std::string call = touch_call(7) + "\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(call.size()) + "\r\n\r\n" + call;
  struct Case {
    const char* what;
    std::string sent;
  };
  // Each refused client must be closed with nothing written and no touch performed. The shortened
  // and lengthened secrets show that the comparison is exact. The 300-byte line is longer than the
  // 64-character token.
  const Case refused[] = {
      {"a tool call first", call},
      {"an HTTP request carrying the call", post},
      {"a wrong secret", std::string(token.size(), '0') + "\n" + call},
      {"the secret cut short", token.substr(0, token.size() - 1) + "\n" + call},
      {"the secret with more after it", token + "0\n" + call},
      {"a first line too long to be the secret", std::string(300, 'a') + "\n" + call},
      {"nothing at all", ""},
  };
  for (const Case& c : refused) {
    Client client(w.listener->port());
    ASSERT_TRUE(client.connected()) << c.what;
    client.send(c.sent);
    EXPECT_EQ(client.read_to_end(), "") << c.what;
    EXPECT_TRUE(client.ended()) << c.what;
    EXPECT_FALSE(fs::exists(w.marker)) << c.what;
  }

  // The secret and the first messages in one write: nothing after the secret's newline is lost.
  Client agent(w.listener->port());
  // After the token line, the ping and the touch call must both be answered, in order.
  agent.send(token + "\n" + ping_line(1) + "\n" + touch_call(2) + "\n");
  EXPECT_EQ(agent.read_line(), ping_answer(1));
  EXPECT_EQ(agent.read_line(), testing::touch_answer(2));
  EXPECT_TRUE(fs::exists(w.marker));
}

TEST(Listener, EntryIsPrivateNamesThisProcessAndFollowsTheWindow) {
  Window w;
  struct stat folder{}, file{};
  ASSERT_EQ(::lstat(w.registry().c_str(), &folder), 0);
  ASSERT_EQ(::lstat(entry_path(w.registry(), ::getpid()).c_str(), &file), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // The registry folder must be mode 0700 and the entry file 0600, with nobody else allowed any
  // access.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  Entry e = w.entry();
  EXPECT_EQ(e.dir, w.project);
  EXPECT_EQ(e.port, w.listener->port());
  EXPECT_EQ(e.pid, ::getpid());
  EXPECT_EQ(e.start_time, app::process::process_start_time(::getpid()));
  EXPECT_EQ(e.token.size(), 64u);
  EXPECT_TRUE(is_alive(e));
  // A second Window has its own temp dir and listener, and its token must differ.
  EXPECT_NE(e.token, Window().entry().token) << "every listener has a secret of its own";
  // Only the entry is in the folder: the temporary file it was written through is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(w.registry()), fs::directory_iterator()), 1);

  const fs::path moved = w.tmp.path() / "elsewhere";
  // set_dir rewrites the entry with the new folder and keeps the same token. Passing nullopt
  // clears the folder from the entry.
  EXPECT_EQ(w.listener->set_dir(moved), std::nullopt);
  EXPECT_EQ(w.listener->dir(), moved);
  EXPECT_EQ(w.entry().dir, moved);
  EXPECT_EQ(w.entry().token, e.token);
  EXPECT_EQ(w.listener->set_dir(std::nullopt), std::nullopt);
  EXPECT_EQ(w.entry().dir, std::nullopt);
}

TEST(Listener, StopCutsOffTheClientDeletesTheEntryAndIsIdempotent) {
  Window w;
  Client agent(w.listener->port());
  agent.send(w.entry().token + "\n" + ping_line(1) + "\n");
  ASSERT_EQ(agent.read_line(), ping_answer(1));

  // After stop the idle client sees a close, the entry file is gone, and the port refuses new
  // connections.
  w.listener->stop();  // returns although the agent is still connected and idle
  EXPECT_EQ(agent.read_to_end(), "");
  EXPECT_TRUE(agent.ended());
  EXPECT_FALSE(fs::exists(entry_path(w.registry(), ::getpid())));
  EXPECT_FALSE(Client(w.listener->port()).connected());

  // A second stop, and a set_dir after stop, change nothing, and no entry reappears.
  w.listener->stop();
  EXPECT_EQ(w.listener->set_dir(w.tmp.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(entry_path(w.registry(), ::getpid()))) << "set_dir after stop writes nothing";
  EXPECT_TRUE(live_entries(w.registry()).empty());
}

TEST(Listener, FinishLetsTheClientBeingServedCarryOnUntilItLeaves) {
  Window w;
  Client agent(w.listener->port());
  agent.send(w.entry().token + "\n" + ping_line(1) + "\n");
  ASSERT_EQ(agent.read_line(), ping_answer(1));

  // finish blocks until the served client leaves, so it runs on its own thread while the test
  // keeps talking.
  std::thread finishing([&] { w.listener->finish(); });
  // The entry goes at once, so no new agent finds the window; the connected one is still answered.
  for (int i = 0; i < 500 && fs::exists(entry_path(w.registry(), ::getpid())); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(entry_path(w.registry(), ::getpid())));
  agent.send(ping_line(2) + "\n");
  EXPECT_EQ(agent.read_line(), ping_answer(2));
  ::shutdown(agent.fd(), SHUT_WR);  // the agent leaves; finish returns
  finishing.join();
  EXPECT_EQ(agent.read_to_end(), "");
  w.listener->stop();
}

TEST(Listener, StoppingAnOlderListenerLeavesTheNewerOnesEntry) {
  testing::TempDir tmp("orrery-listen");
  const fs::path settings = tmp.path() / "settings.edn";
  // Both listeners run in this process with the same settings path, so entry_path yields one file
  // for both, and the newer listener's write replaces the older's. Stopping the older one must not
  // delete that file.
  auto older = testing::start_touch_listener(settings, tmp.path(), tmp.path() / "m");
  auto newer = testing::start_touch_listener(settings, tmp.path(), tmp.path() / "m");
  older->stop();
  auto live = live_entries(registry_dir(settings));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].port, newer->port());
}

TEST(Listener, AFailedConnectionIsReportedAndTheNextClientIsServed) {
  testing::TempDir tmp("orrery-listen");
  ListenerOptions o;
  o.settings_path = tmp.path() / "settings.edn";
  // Only admitted clients are numbered. The serve callback throws for number 1, and that failure
  // must not stop the listener from serving number 2.
  o.serve = [](Connection& c) {
    if (c.number == 1) throw std::runtime_error("the first one breaks");
    c.write_line("served " + std::to_string(c.number));
  };
  auto listener = start_listener(std::move(o));
  const std::string token = live_entries(registry_dir(tmp.path() / "settings.edn")).at(0).token;

  // The wrong secret is refused before numbering, so `first` still gets number 1.
  Client unknown(listener->port());
  unknown.send("not the secret\n");
  EXPECT_EQ(unknown.read_to_end(), "");
  Client first(listener->port());
  first.send(token + "\n");
  EXPECT_EQ(first.read_to_end(), "");
  Client second(listener->port());
  second.send(token + "\n");
  EXPECT_EQ(second.read_to_end(), "served 2\n") << "only clients let in are numbered";
}

TEST(Listener, AListenerLetGoFromInsideServeStopsWithoutWaitingForItself) {
  testing::TempDir tmp("orrery-listen");
  const fs::path settings = tmp.path() / "settings.edn";
  std::mutex mutex;
  std::shared_ptr<Listener> held;
  ListenerOptions o;
  o.settings_path = settings;
  // The serve callback takes the only remaining owner and drops it. The listener is then torn down
  // on its own worker thread, which must not wait for itself.
  o.serve = [&](Connection& c) {
    std::shared_ptr<Listener> last;
    {
      std::lock_guard lock(mutex);
      last = std::move(held);
    }
    last.reset();  // the last reference: stop runs here, on the worker itself, and cuts this client off
    EXPECT_THROW(c.write_line("still served"), std::runtime_error);
  };
  auto listener = start_listener(std::move(o));
  const int port = listener->port();
  {
    std::lock_guard lock(mutex);
    // Moving the pointer into `held` under the mutex leaves `held` as the sole owner once the
    // agent connects.
    held = std::move(listener);
  }
  Client agent(port);
  agent.send(live_entries(registry_dir(settings)).at(0).token + "\n");
  EXPECT_EQ(agent.read_to_end(), "");
  EXPECT_TRUE(agent.ended());
  EXPECT_TRUE(live_entries(registry_dir(settings)).empty());
}

TEST(Listener, RefusesARegistryFolderItCannotMakePrivate) {
  testing::TempDir tmp("orrery-listen");
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);

  struct Case {
    const char* what;
    std::function<void(const fs::path& registry)> prepare;
  };
  // A symlink to a folder and a plain file stand where the registry folder should be. Each must
  // make start_listener throw, and `elsewhere` must stay empty, so nothing is written through the
  // link.
  std::vector<Case> cases = {
      {"a link to a folder", [&](const fs::path& r) { fs::create_directory_symlink(elsewhere, r); }},
      {"a file", [](const fs::path& r) { std::ofstream(r) << "x"; }},
  };
  // Changing a folder's owner needs root, so the other-user case is added only when running as
  // root.
  if (::geteuid() == 0) {
    cases.push_back({"a folder of another user", [](const fs::path& r) {
                       fs::create_directory(r);
                       ASSERT_EQ(::chown(r.c_str(), 65534, 65534), 0);
                     }});
  }
  int n = 0;
  for (const Case& c : cases) {
    const fs::path settings = tmp.path() / std::to_string(++n) / "settings.edn";
    fs::create_directories(settings.parent_path());
    c.prepare(registry_dir(settings));
    ListenerOptions o;
    o.settings_path = settings;
    o.serve = [](Connection&) {};
    EXPECT_THROW(start_listener(std::move(o)), std::runtime_error) << c.what;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
  }

  // A folder of the user's own that lets others in is made private instead.
  const fs::path settings = tmp.path() / "open" / "settings.edn";
  // A folder owned by the user but open to everyone is not refused. It is narrowed to 0700.
  fs::create_directories(registry_dir(settings));
  ::chmod(registry_dir(settings).c_str(), 0777);
  auto listener = testing::start_touch_listener(settings, tmp.path(), tmp.path() / "m");
  struct stat st{};
  ASSERT_EQ(::stat(registry_dir(settings).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace orrery::mcp::listen
