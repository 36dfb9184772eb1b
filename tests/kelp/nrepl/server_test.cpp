// kelp's nREPL server, in process and as the kelp tool's child, driven through Orrery's nREPL client: the ops,
// evaluation replies shaped like JVM nREPL 1.0's, sessions, stdin, interrupt, and the process's life (its port,
// its standard input, its signals and hooks), and the tool's dependencies.
#include "kelp/nrepl/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/conformance/run_process.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/kelp.hpp"
#include "kelp/nrepl/bencode.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/nrepl/child.hpp"
#include "orrery/nrepl/client.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using kelp::Value;
using orrery::nrepl::Connection;
using orrery::nrepl::Message;

// Unwraps the parse result without checking it, so every request literal handed to it must be
// valid EDN.
Value edn(std::string_view text) { return kelp::read_edn(text).value(); }

// A reply's string field ("" when absent).
std::string text(const Message& m, const char* key) {
  // Reply keys are looked up as keywords. An absent key and a key whose value is not a string both
  // give "", so a caller cannot tell those cases apart here.
  const Value* v = kelp::get(m, kelp::keyword(key));
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : std::string();
}

// Every value of a string field across the replies, in order.
std::vector<std::string> all(const std::vector<Message>& replies, const char* key) {
  // A reply counts whenever the key is present, even with a non-string value (which adds ""). The
  // vector's length is therefore the number of replies carrying the key.
  std::vector<std::string> out;
  for (const auto& m : replies)
    if (kelp::get(m, kelp::keyword(key))) out.push_back(text(m, key));
  return out;
}

// Concatenates chunks in reply order. For example, out chunks "0\n", "1\n" and "2\n" from a
// dotimes become "0\n1\n2\n", which is how the tests compare streamed output regardless of how it
// was split.
std::string joined(const std::vector<Message>& replies, const char* key) {
  std::string s;
  for (const auto& x : all(replies, key)) s += x;
  return s;
}

// A reply's shape: its keys sorted, then its statuses sorted ("err id session", "id session status:done").
std::string shape(const Message& m) {
  // Both sets sort their contents, so the result does not depend on the order of the reply's
  // entries or statuses.
  std::set<std::string> keys;
  std::set<std::string> status;
  // Each map entry is visited as a two-element vector whose element 0 is the keyword key.
  // Returning true keeps the iteration going.
  m.obj()->each([&](const Value& entry) {
    keys.insert(std::string(kelp::vector_get(entry, 0)->as<kelp::Keyword>().name()));
    return true;
  });
  if (const Value* st = kelp::get(m, kelp::keyword("status")))
    st->obj()->each([&](const Value& x) {
      status.insert(std::string(kelp::str_view(x)));
      return true;
    });
  std::string out;
  // "status" sorts among the keys as itself but is written as the placeholder "status:", ready to
  // receive the status words.
  for (const auto& k : keys) out += (out.empty() ? "" : " ") + (k == "status" ? "status:" : k);
  std::string words;
  for (const auto& w : status) words += (words.empty() ? "" : ",") + w;
  // Splices the comma-joined statuses in after "status:" (7 characters). For example, keys {id,
  // session, status} with statuses {done, error, unknown-op} give "id session status:" and then
  // "id session status:done,error,unknown-op".
  if (keys.count("status")) {
    size_t at = out.find("status:");
    out.insert(at + 7, words);
  }
  return out;
}

std::vector<std::string> shapes(const std::vector<Message>& replies) {
  std::vector<std::string> out;
  for (const auto& m : replies) out.push_back(shape(m));
  return out;
}

// True when any one reply in the batch carries s, not necessarily the last one.
bool has_status(const std::vector<Message>& replies, std::string_view s) {
  return std::any_of(replies.begin(), replies.end(), [&](const Message& m) { return orrery::nrepl::has_status(m, s); });
}

// Replies of an asynchronous request, for the tests that act while an evaluation runs.
class Collector {
 public:
  // The handler captures this, so a Collector must outlive every request it was handed to. The
  // lock is needed because replies arrive on whatever thread the client delivers them from, while
  // the test thread reads them.
  orrery::nrepl::Handler handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mutex_);
      replies_.push_back(m);
      cv_.notify_all();
    };
  }
  // Waits until n replies carry status s.
  bool wait_status(std::string_view s, int n = 1, std::chrono::milliseconds limit = 20s) {
    // Recounts the whole list after each notification. With n = 2 it waits for a second
    // need-input, and it returns false when the limit passes first.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return std::count_if(replies_.begin(), replies_.end(),
                           [&](const Message& m) { return orrery::nrepl::has_status(m, s); }) >= n;
    });
  }
  // Returns a copy taken under the lock, so the caller may inspect it while more replies keep
  // arriving.
  std::vector<Message> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> replies_;
};

// A server in this process, and a client connected to it.
class NreplServer : public ::testing::Test {
 protected:
  // One server is shared by every test in the suite. Port 0 lets the system pick a free port, read
  // back through port(). With sessions enabled, the server offers interrupt, stdin and lookup.
  static void SetUpTestSuite() {
    kelp::boot();
    server_ = kelp::nrepl::Server::start(0, {.sessions = true});
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Each test gets its own connection and a freshly cloned session. Namespace and history
  // therefore start anew, but vars defined in shared namespaces such as user persist on the server
  // across tests.
  void SetUp() override {
    conn_ = Connection::connect("127.0.0.1", server_->port());
    session_ = text(ask("{:op \"clone\"}").front(), "new-session");
    ASSERT_FALSE(session_.empty());
  }
  void TearDown() override { conn_->close(); }

  // Waits up to 20s for the done reply. On a timeout it records a failure and returns an empty
  // vector rather than throwing.
  std::vector<Message> ask(const std::string& edn_text) {
    auto replies = conn_->request_sync(edn(edn_text), 20s);
    EXPECT_TRUE(replies.has_value()) << "no done for " << edn_text;
    return replies.value_or(std::vector<Message>{});
  }
  // The same request in this test's session.
  std::vector<Message> in_session(const std::string& edn_body) {
    // Splices the session id into the map text, so edn_body must be a sequence of keys and values
    // without braces.
    return ask("{:session \"" + session_ + "\" " + edn_body + "}");
  }
  std::vector<Message> eval(const std::string& code) {
    // pr_str of a string value quotes and escapes the code, so it arrives as one EDN string
    // literal whatever quotes or newlines it contains.
    return in_session(":op \"eval\" :code " + kelp::pr_str(kelp::make_string(code)));
  }
  // Builds the same message as in_session but as a Value. This is for conn_->request, which
  // returns at once and reports replies to a handler.
  Value msg_in_session(const std::string& edn_body) { return edn("{:session \"" + session_ + "\" " + edn_body + "}"); }

  static std::shared_ptr<kelp::nrepl::Server> server_;
  std::shared_ptr<Connection> conn_;
  std::string session_;
};
std::shared_ptr<kelp::nrepl::Server> NreplServer::server_;

TEST_F(NreplServer, ReplyShapesMatchJvmNrepl) {
  // Each reply's keys and statuses as JVM nREPL 1.0 sent them for the same request (the reference transcripts).
  const std::string S = ":session \"SESSION\" ";
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> jvm;
  };
  // Each case lists its replies' shapes in order, so the test checks the number of replies as well
  // as their keys. close is last because it ends the session the earlier cases use.
  const std::vector<Case> cases = {
      {"describe", "{:op \"describe\"}", {"aux id ops session status:done versions"}},
      {"clone", "{:op \"clone\"}", {"id new-session session status:done"}},
      {"eval", "{" + S + ":op \"eval\" :code \"(+ 1 2)\"}", {"id ns session value", "id session status:done"}},
      {"sessionless eval", "{:op \"eval\" :code \"(+ 1 2)\"}", {"id ns session value", "id session status:done"}},
      {"println", "{" + S + ":op \"eval\" :code \"(println \\\"hi\\\")\"}",
       {"id out session", "id ns session value", "id session status:done"}},
      {"two forms", "{" + S + ":op \"eval\" :code \"(def x 1) x\"}",
       {"id ns session value", "id ns session value", "id session status:done"}},
      {"out and err", "{" + S + ":op \"eval\" :code \"(do (print \\\"a\\\") (flush) (binding [*out* *err*] (println \\\"e\\\")) (println \\\"b\\\") 42)\"}",
       {"id out session", "err id session", "id out session", "id ns session value", "id session status:done"}},
      {"divide by zero", "{" + S + ":op \"eval\" :code \"(/ 1 0)\"}",
       {"err id session", "ex id root-ex session status:eval-error", "id session status:done"}},
      {"syntax error", "{" + S + ":op \"eval\" :code \"(+ 1\"}",
       {"err id session", "ex id root-ex session status:eval-error", "id session status:done"}},
      {"unresolved", "{" + S + ":op \"eval\" :code \"undefined-sym\"}",
       {"err id session", "ex id root-ex session status:eval-error", "id session status:done"}},
      {"unknown ns", "{" + S + ":op \"eval\" :code \"1\" :ns \"no.such.ns\"}",
       {"id ns session status:done,error,namespace-not-found"}},
      {"unknown op", "{:op \"no-such-op\"}", {"id op session status:done,error,unknown-op"}},
      {"completions", "{:op \"completions\" :prefix \"map-\" :ns \"user\"}", {"completions id session status:done"}},
      {"lookup", "{:op \"lookup\" :sym \"map\" :ns \"user\"}", {"id info session status:done"}},
      {"ls-sessions", "{:op \"ls-sessions\"}", {"id session sessions status:done"}},
      {"load-file", "{" + S + ":op \"load-file\" :file \"(ns loadme.core)\\n(defn f [] 42)\\n\\n(f)\\n\" "
                              ":file-path \"load-me.clj\" :file-name \"load-me.clj\"}",
       {"id session value", "id session status:done"}},
      {"close", "{:op \"close\" " + S + "}", {"id session status:done,session-closed"}},
  };
  for (const Case& c : cases) {
    std::string request = c.request;
    // Replaces the 7-character placeholder "SESSION" with this test's live session id. Cases
    // without the placeholder are sent unchanged.
    if (size_t at = request.find("SESSION"); at != std::string::npos) request.replace(at, 7, session_);
    EXPECT_EQ(shapes(ask(request)), c.jvm) << c.name;
  }
}

TEST_F(NreplServer, EvaluationRepliesValuesOutputAndErrorsAsTheJvmReplPrintsThem) {
  // A case that omits error keeps the default true and so expects an eval-error. Only the clean
  // cases pass false explicitly.
  struct Case {
    const char* code;
    std::vector<std::string> values;
    std::string out, err;
    std::vector<std::string> ex;  // :ex then :root-ex, when an error is expected
    bool error = true;            // an eval-error is reported
  };
  // err is matched as a substring, and "" is found in any string, so an empty err asserts nothing
  // about the error output. The second case shows that a later form still yields its value after
  // an earlier one fails.
  const Case cases[] = {
      {"(+ 1 2)", {"3"}, "", "", {}, false},
      {"(def x 1) x \"s\" :k/w {:a/b 1}", {"#'user/x", "1", "\"s\"", ":k/w", "#:a{:b 1}"}, "", "", {}, false},
      {"(dotimes [i 3] (println i))", {"nil"}, "0\n1\n2\n", "", {}, false},
      {"(do (print \"a\") (binding [*out* *err*] (println \"e\")) 42)", {"42"}, "a", "e\n", {}, false},
      {"(/ 1 0)", {}, "", "Execution error (ArithmeticException) at ",
       {"class java.lang.ArithmeticException", "class java.lang.ArithmeticException"}},
      // The forms after a failing one still run, as at JVM Clojure's REPL.
      {"(/ 1 0) (+ 1 2)", {"3"}, "", "\nDivide by zero\n", {"class java.lang.ArithmeticException"}},
      {"(throw (ex-info \"bad\" {:k 1}))", {}, "", "Execution error (ExceptionInfo) at ",
       {"class clojure.lang.ExceptionInfo"}},
      {"(throw (Exception. \"plain\"))", {}, "", "Execution error at ", {"class java.lang.Exception"}},
      {"(+ 1 2) (+ 1", {"3"}, "", "Syntax error reading source at (REPL:", {}},
      {"undefined-sym", {}, "", "Syntax error compiling at (REPL:", {"class clojure.lang.Compiler$CompilerException"}},
  };
  for (const Case& c : cases) {
    auto r = eval(c.code);
    EXPECT_EQ(all(r, "value"), c.values) << c.code;
    EXPECT_EQ(joined(r, "out"), c.out) << c.code;
    std::string err = joined(r, "err");
    EXPECT_NE(err.find(c.err), std::string::npos) << c.code << "\nerr: " << err;
    EXPECT_EQ(has_status(r, "eval-error"), c.error) << c.code;
    // Only the first :ex and :root-ex are compared. A code with several failing forms may produce
    // more.
    if (!c.ex.empty()) {
      EXPECT_EQ(all(r, "ex").front(), c.ex[0]) << c.code;
      if (c.ex.size() > 1) {
        EXPECT_EQ(all(r, "root-ex").front(), c.ex[1]) << c.code;
      }
    }
    // Whatever happened, the last reply of each request must carry done, which is what
    // request_sync waited for.
    EXPECT_TRUE(orrery::nrepl::has_status(r.back(), "done")) << c.code;
  }
  // The header names the place and ends " at <location>).", the message on the next line.
  std::string err = joined(eval("(/ 1 0)"), "err");
  EXPECT_NE(err.find(").\nDivide by zero\n"), std::string::npos) << err;
  err = joined(eval("undefined-sym"), "err");
  EXPECT_NE(err.find(").\nUnable to resolve symbol: undefined-sym in this context\n"), std::string::npos) << err;
}

TEST_F(NreplServer, SessionsKeepTheirNamespaceAndHistory) {
  // ns yields nil and switches the session. The next form then already runs in srv.foo, so str
  // reports it.
  auto r = eval("(ns srv.foo) (str *ns*)");
  EXPECT_EQ(all(r, "value"), (std::vector<std::string>{"nil", "\"srv.foo\""}));
  EXPECT_EQ(all(r, "ns").back(), "srv.foo");
  // A separate request in the same session starts where the last one left the namespace.
  EXPECT_EQ(all(eval("(str *ns*)"), "ns").front(), "srv.foo");
  // The request's :ns applies to that request only.
  r = in_session(":op \"eval\" :code \"(join \\\",\\\" [1 2])\" :ns \"clojure.string\"");
  EXPECT_EQ(all(r, "value"), (std::vector<std::string>{"\"1,2\""}));
  EXPECT_EQ(all(r, "ns").front(), "clojure.string");
  EXPECT_EQ(all(eval("(str *ns*)"), "ns").front(), "srv.foo");

  // After evaluating 1 and then 2, *1 holds 2 and *2 holds 1, hence "[2 1]". The history belongs
  // to the session.
  eval("1");
  eval("2");
  EXPECT_EQ(all(eval("[*1 *2]"), "value").front(), "[2 1]");
  // The failed evaluation sets *e, which the next request in the same session can still read.
  eval("(/ 1 0)");
  EXPECT_EQ(all(eval("(ex-message *e)"), "value").front(), "\"Divide by zero\"");
  // set! on *print-length* persists in the session. With a limit of 2, (range 5) prints its first
  // two items and then "...".
  eval("(set! *print-length* 2)");
  EXPECT_EQ(all(eval("(range 5)"), "value").front(), "(0 1 ...)");

  // A new session starts afresh in user; a clone of this one starts where it is.
  std::string fresh = text(ask("{:op \"clone\"}").front(), "new-session");
  // A fresh clone's history is empty and its namespace is user. A clone of this session instead
  // copies its current namespace, srv.foo.
  EXPECT_EQ(all(ask("{:op \"eval\" :code \"*1\" :session \"" + fresh + "\"}"), "ns").front(), "user");
  std::string copy = text(in_session(":op \"clone\"").front(), "new-session");
  EXPECT_EQ(all(ask("{:op \"eval\" :code \"(str *ns*)\" :session \"" + copy + "\"}"), "ns").front(), "srv.foo");

  auto listed = ask("{:op \"ls-sessions\"}");
  Value sessions = *kelp::get(listed.front(), kelp::keyword("sessions"));
  EXPECT_NE(kelp::pr_str(sessions).find(fresh), std::string::npos);
  // Closing ends only the sessions named, not this test's own session. Using the closed session
  // afterwards is answered with unknown-session.
  for (const std::string& id : {fresh, copy})
    EXPECT_TRUE(has_status(ask("{:op \"close\" :session \"" + id + "\"}"), "session-closed"));
  EXPECT_TRUE(has_status(ask("{:op \"eval\" :code \"1\" :session \"" + fresh + "\"}"), "unknown-session"));
}

TEST_F(NreplServer, RefusalsAreErrorsThatEvaluateNothing) {
  // Each refused request would increment refusals if its code ran, so the final value 0 proves
  // that none of them evaluated anything.
  eval("(def refusals 0)");
  struct Case {
    std::string request;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {"{:op \"eval\" :code \"(alter-var-root #'user/refusals inc)\" :ns \"no.such.ns\" :session \"" + session_ + "\"}",
       {"namespace-not-found", "done", "error"}},
      {"{:op \"eval\" :code \"(alter-var-root #'user/refusals inc)\" :session \"no-such-session\"}",
       {"done", "unknown-session", "error"}},
      {"{:op \"frobnicate\"}", {"done", "unknown-op", "error"}},
      {"{:op \"interrupt\" :session \"" + session_ + "\" :interrupt-id \"none\"}", {"done", "session-idle"}},
  };
  for (const Case& c : cases) {
    auto r = ask(c.request);
    // A refusal is a single reply that carries done together with its reason. An interrupt when
    // nothing is running reports session-idle instead of an error.
    ASSERT_EQ(r.size(), 1u) << c.request;
    for (const auto& s : c.statuses) EXPECT_TRUE(orrery::nrepl::has_status(r.front(), s)) << c.request << " " << s;
  }
  EXPECT_EQ(all(eval("user/refusals"), "value").front(), "0");
}

TEST_F(NreplServer, LoadFileAnswersTheLastValueAndNamesTheFileInErrors) {
  auto r = in_session(":op \"load-file\" :file \"(ns srv.loaded)\\n(defn f \\\"Doubles.\\\" [x] (* 2 x))\\n\\n(f 21)\\n\" "
                      ":file-path \"src/srv/loaded.clj\" :file-name \"loaded.clj\"");
  // load-file answers only the value of the file's last form. An eval of the same text would
  // answer one value per form.
  EXPECT_EQ(all(r, "value"), std::vector<std::string>{"42"});
  // The file's ns form moved only the load, not the session, which is still in user.
  EXPECT_EQ(all(eval("(str *ns*)"), "ns").front(), "user");  // the session did not move

  auto info = in_session(":op \"lookup\" :sym \"srv.loaded/f\"");
  const Value* i = kelp::get(info.front(), kelp::keyword("info"));
  ASSERT_TRUE(i && kelp::is_map(*i));
  auto field = [&](const char* k) { return kelp::pr_str(*kelp::get(*i, kelp::make_string(k))); };
  EXPECT_EQ(field("ns"), "\"srv.loaded\"");
  EXPECT_EQ(field("arglists-str"), "\"([x])\"");
  EXPECT_EQ(field("doc"), "\"Doubles.\"");
  EXPECT_EQ(field("file"), "\"src/srv/loaded.clj\"");
  // The defn is on the file's second line. The lookup reports the given :file-path, not the
  // :file-name.
  EXPECT_EQ(field("line"), "2");

  r = in_session(":op \"load-file\" :file \"(ns srv.broken)\\n(defn g [] (/ 1 0))\\n(g)\\n\" "
                 ":file-path \"src/srv/broken.clj\" :file-name \"broken.clj\"");
  std::string err = joined(r, "err");
  EXPECT_NE(err.find("(src/srv/broken.clj:2)"), std::string::npos) << err;
  EXPECT_TRUE(has_status(r, "eval-error"));
}

// An editor's form may say which file it comes from and where: its definitions and errors name that file's lines.
TEST_F(NreplServer, AnEvalNamingItsFileAndLineReadsAsThatPartOfTheFile) {
  auto r = in_session(":op \"eval\" :code \"(defn at-ten []\\n  (/ 1 0))\\n(at-ten)\" :file \"/p/src/x.clj\" :line 10");
  std::string err = joined(r, "err");
  EXPECT_NE(err.find("(/p/src/x.clj:11)"), std::string::npos) << err;
  EXPECT_EQ(all(eval("((juxt :line :file) (meta #'at-ten))"), "value"),
            std::vector<std::string>{"[10 \"/p/src/x.clj\"]"});
}

TEST_F(NreplServer, CompletionsAndLookupAnswerFromTheNamespace) {
  eval("(ns srv.comp (:require [clojure.string :as s])) (defmacro my-mac [] 1) (def my-var 2)");
  // Renders each completion as "candidate:type" so that one string captures both the name and its
  // kind.
  auto candidates = [&](const std::string& prefix) {
    auto r = ask("{:op \"completions\" :ns \"srv.comp\" :prefix \"" + prefix + "\"}");
    std::vector<std::string> out;
    Value list = *kelp::get(r.front(), kelp::keyword("completions"));
    list.obj()->each([&](const Value& c) {
      out.push_back(std::string(kelp::str_view(*kelp::get(c, kelp::make_string("candidate")))) + ":" +
                    std::string(kelp::str_view(*kelp::get(c, kelp::make_string("type")))));
      return true;
    });
    return out;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  auto map_ = candidates("map-");
  EXPECT_TRUE(has(map_, "map-indexed:function")) << testing::PrintToString(map_);
  // Candidates come back in sorted order.
  EXPECT_TRUE(std::is_sorted(map_.begin(), map_.end()));
  auto my = candidates("my-");
  // Exactly these two names with the prefix my- exist in srv.comp, and each gets its own kind:
  // macro and var.
  EXPECT_EQ(my, (std::vector<std::string>{"my-mac:macro", "my-var:var"}));
  auto de = candidates("de");
  EXPECT_TRUE(has(de, "def:special-form") && has(de, "defn:macro")) << testing::PrintToString(de);
  EXPECT_TRUE(has(candidates("clojure.str"), "clojure.string:namespace"));
  // Prefixes through the alias s, set up by the ns form's :require, complete to alias-qualified
  // names.
  EXPECT_TRUE(has(candidates("s/jo"), "s/join:function"));
  EXPECT_TRUE(candidates("zzz-nothing").empty());

  auto info = ask("{:op \"lookup\" :sym \"map\" :ns \"user\"}");
  const Value* i = kelp::get(info.front(), kelp::keyword("info"));
  ASSERT_TRUE(i && kelp::is_map(*i));
  EXPECT_EQ(kelp::pr_str(*kelp::get(*i, kelp::make_string("ns"))), "\"clojure.core\"");
  EXPECT_NE(kelp::pr_str(*kelp::get(*i, kelp::make_string("arglists-str"))).find("[f coll]"), std::string::npos);
  // A name that resolves to nothing: done, with no info in it.
  info = ask("{:op \"lookup\" :sym \"no-such-thing\" :ns \"user\"}");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(kelp::count(*kelp::get(info.front(), kelp::keyword("info"))), 0);
  EXPECT_TRUE(orrery::nrepl::has_status(info.front(), "done"));
}

TEST_F(NreplServer, AReadWithNothingBufferedAsksForInput) {
  Collector eval_replies;
  // Sent asynchronously so the test can feed input while the evaluation is blocked in its first
  // read.
  conn_->request(msg_in_session(":op \"eval\" :code \"[(read-line) (read-line) (read-line)]\""), eval_replies.handler());
  ASSERT_TRUE(eval_replies.wait_status("need-input"));
  // The stdin op is answered before the evaluation goes on; "" is the end of input for the read waiting now.
  auto ack = ask("{:op \"stdin\" :stdin \"\" :session \"" + session_ + "\"}");
  EXPECT_EQ(shapes(ack), std::vector<std::string>{"id session status:done"});
  // The second read finds nothing and asks again; the third finds its line already buffered.
  ASSERT_TRUE(eval_replies.wait_status("need-input", 2));
  // Both lines arrive in one message. The second read, which is waiting, takes "hello"; "world"
  // stays buffered for the third read.
  ask("{:op \"stdin\" :stdin \"hello\\nworld\\n\" :session \"" + session_ + "\"}");
  ASSERT_TRUE(eval_replies.wait_status("done"));
  auto r = eval_replies.replies();
  EXPECT_EQ(all(r, "value"), std::vector<std::string>{"[nil \"hello\" \"world\"]"});
  int asks = 0;
  for (const auto& m : r) asks += orrery::nrepl::has_status(m, "need-input");
  EXPECT_EQ(asks, 2);  // the third read found its line buffered
}

TEST_F(NreplServer, InterruptEndsTheRunningEvaluationLikeTheJvm) {
  // Three ways of being busy: sleeping, spinning without blocking, and blocked on input. The
  // interrupt must end each one.
  for (const char* code : {"(Thread/sleep 100000)", "(loop [] (recur))", "(read-line)"}) {
    Collector running;
    std::string id = conn_->request(msg_in_session(std::string(":op \"eval\" :code ") +
                                                   kelp::pr_str(kelp::make_string(code))),
                                    running.handler());
    // Wrong ids are refused while it runs; the right one stops it.
    std::this_thread::sleep_for(100ms);
    // Prefixing "not-" guarantees an id that differs from the running request's, so the evaluation
    // must keep running.
    auto mismatch = in_session(":op \"interrupt\" :interrupt-id \"not-" + id + "\"");
    EXPECT_TRUE(has_status(mismatch, "interrupt-id-mismatch") && has_status(mismatch, "error")) << code;
    auto ack = in_session(":op \"interrupt\" :interrupt-id \"" + id + "\"");
    EXPECT_EQ(shapes(ack), std::vector<std::string>{"id session status:done"}) << code;
    // The interrupted evaluation has ended by the time the interrupt is answered.
    auto r = running.replies();
    ASSERT_FALSE(r.empty()) << code;
    EXPECT_TRUE(orrery::nrepl::has_status(r.back(), "done") && orrery::nrepl::has_status(r.back(), "interrupted"))
        << code << " " << testing::PrintToString(shapes(r));
    EXPECT_EQ(all(r, "ex"), std::vector<std::string>{"class java.lang.InterruptedException"}) << code;
    EXPECT_TRUE(has_status(r, "eval-error")) << code;
    EXPECT_NE(joined(r, "err").find("Execution error (InterruptedException)"), std::string::npos) << code;
    // The session goes on working.
    EXPECT_EQ(all(eval("(+ 1 2)"), "value"), std::vector<std::string>{"3"}) << code;
  }
}

TEST(NreplPlainServer, OffersNoInterruptStdinOrLookupAndEvaluatesOnTheConnection) {
  kelp::boot();
  // Empty options start a server without sessions, which evaluates requests on the connection
  // itself.
  auto server = kelp::nrepl::Server::start(0, {});
  auto conn = Connection::connect("127.0.0.1", server->port());
  auto ops = conn->request_sync(edn("{:op \"describe\"}"), 20s).value();
  std::string described = kelp::pr_str(*kelp::get(ops.front(), kelp::keyword("ops")));
  for (const char* op : {"clone", "close", "completions", "describe", "eval", "load-file", "ls-sessions"})
    EXPECT_NE(described.find(std::string("\"") + op + "\""), std::string::npos) << op;
  // These ops are missing from describe, and asking for them anyway is answered with unknown-op.
  for (const char* op : {"interrupt", "stdin", "lookup"}) {
    EXPECT_EQ(described.find(std::string("\"") + op + "\""), std::string::npos) << op;
    auto r = conn->request_sync(edn(std::string("{:op \"") + op + "\"}"), 20s).value();
    EXPECT_TRUE(has_status(r, "unknown-op")) << op;
  }
  auto r = conn->request_sync(edn("{:op \"eval\" :code \"(println :plain) (* 6 7)\"}"), 20s).value();
  EXPECT_EQ(all(r, "value"), (std::vector<std::string>{"nil", "42"}));
  EXPECT_EQ(joined(r, "out"), ":plain\n");
  server->stop();
  // A stopped server answers nobody: the connection ends.
  EXPECT_FALSE(conn->request_sync(edn("{:op \"describe\"}"), 20s).value().empty());
  // After stop nothing is listening on the old port, so a connect with a 2s limit throws
  // std::runtime_error.
  EXPECT_THROW(Connection::connect("127.0.0.1", server->port(), 2s), std::runtime_error);
}

// A client that sends one session-less eval over a bare socket and then goes away without a word.
void eval_and_vanish(int port, const std::string& code) {
  // SOCK_CLOEXEC keeps this socket out of any child process started elsewhere in the test binary.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bencode messages use string keys, so the map is built with string keys here rather than
  // keywords. The message has no session, so the server handles it without a cloned session.
  std::string bytes = kelp::nrepl::encode(edn("{\"op\" \"eval\" \"id\" \"1\" \"code\" " +
                                              kelp::pr_str(kelp::make_string(code)) + "}"));
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // Waits for the evaluation to begin: its first reply is the marker it prints.
  pollfd p{fd, POLLIN, 0};
  // A failed ASSERT here returns only from this helper, and the calling test goes on. Closing the
  // socket without sending a close op is the disconnect being tested.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ::close(fd);
}

TEST(NreplDisconnect, AClientThatGoesAwayStopsWhatItStartedAndNothingElse) {
  kelp::boot();
  // The same scenario runs against the plain server and against the server with threaded sessions.
  for (bool sessions : {false, true}) {
    SCOPED_TRACE(sessions ? "threaded sessions" : "plain server");
    auto server = kelp::nrepl::Server::start(0, {.sessions = sessions});
    auto control = Connection::connect("127.0.0.1", server->port());
    auto ask = [&](const std::string& code) {
      auto r = control->request_sync(edn("{:op \"eval\" :code " + kelp::pr_str(kelp::make_string(code)) + "}"),
                                     20s);
      // A request that gets no done within 20s yields "no answer", which fails the comparison with
      // a readable message instead of throwing.
      return r ? joined(*r, "value") : std::string("no answer");
    };
    ask("(def stopped (promise)) (def other-done (promise))");
    // Another client's evaluation runs throughout, and must end by itself.
    auto other = Connection::connect("127.0.0.1", server->port());
    Collector others;
    // This evaluation sleeps 1500ms on another connection, so it is still running when the
    // vanishing client's connection drops.
    other->request(edn("{:op \"eval\" :code \"(do (Thread/sleep 1500) (deliver other-done :finished) :finished)\"}"),
                   others.handler());
    // The marker is printed inside the loop's own form: the client may be gone before a next form would start.
    eval_and_vanish(server->port(), "(try (println :started) (loop [] (recur)) (finally (deliver stopped true)))");
    // The finally block delivers stopped only when the spinning loop is ended. The 10s deref gives
    // :still-running if the server never stopped it.
    EXPECT_EQ(ask("(deref stopped 10000 :still-running)"), "true");
    ASSERT_TRUE(others.wait_status("done"));
    EXPECT_EQ(joined(others.replies(), "value"), ":finished");
    // The other client's evaluation finished by itself: it carries its value and no interrupted
    // status.
    EXPECT_FALSE(has_status(others.replies(), "interrupted"));
    // The server goes on serving.
    EXPECT_EQ(ask("(+ 1 2)"), "3");
    control->close();
    other->close();
    server->stop();
  }
}

// --- the kelp tool as a child ------------------------------------------------------------------------------------

// The very form Orrery's launcher passes to its kelp child, with one middleware symbol or none.
std::string server_form(int port, const std::string& middleware) {
  // An empty symbol means no middleware, which yields the plain server form.
  std::vector<std::string> wanted;
  if (!middleware.empty()) wanted.push_back(middleware);
  return orrery::nrepl::child::server_form(port, wanted);
}

// A kelp process with its standard input a pipe this test holds, and its standard output and error read here.
class Child {
 public:
  // Both pipes are O_CLOEXEC, so the program the child runs keeps only its fds 0, 1 and 2, which
  // dup2 makes without that flag. Standard error shares the output pipe, so output() interleaves
  // both streams.
  explicit Child(const std::vector<std::string>& args, const std::string& dir = ".") {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      // On a failed chdir or execv, _exit(127) leaves at once, without running the test
      // framework's exit handlers in the forked copy.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv{const_cast<char*>(KELP_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(KELP_BIN, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of stdin open until close_stdin, so the child never sees end
    // of input early. Closing out[1] above lets reads hit end of file once the child and its
    // descendants are gone.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    close_stdin();
    // A process whose exit was already reaped by wait_exit is not killed again.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  // Reads output until it contains needle; false after the timeout or at the end of output.
  bool read_until(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    // Output accumulates across calls, so each search covers everything read so far, including
    // text that arrived before this call.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      // A return of 0 means end of file and a negative one a read error. Either ends the wait with
      // false even if time remains.
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // The port of the "nREPL server started on port P" line, 0 when it did not come.
  int started_port() {
    const std::string line = "nREPL server started on port ";
    // Waits for the text that follows the port number, so the digits are complete. stoi then stops
    // at the space after them and yields, for example, 40123.
    if (!read_until(line) || !read_until(" on host 127.0.0.1 - nrepl://127.0.0.1:")) return 0;
    return std::stoi(output_.substr(output_.find(line) + line.size()));
  }
  void close_stdin() {
    // Safe to call twice: the descriptor is set to -1 after the first close.
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The exit status once the process ends (128+N for signal N), or -1 when it is still running after limit.
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls with WNOHANG every 20ms until the deadline and caches the status, so later calls and
    // the destructor see it without waiting again. A child killed by SIGKILL (9) reports 137.
    while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  std::string output() {
    // Unless that byte happens to appear, this drains whatever arrives within 200ms, or until end
    // of output, into output_.
    read_until("\x01", 200ms);  // whatever else is there
    return output_;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int status_ = -1;
  std::string output_;
};

TEST(KelpNreplChild, TheServerFormServesUntilItsStandardInputCloses) {
  // With the default middleware the child offers interrupt, as the describe check below shows.
  Child child({"-e", server_form(0, "nrepl.middleware/default-middleware")});
  int port = child.started_port();
  ASSERT_GT(port, 0) << child.output();
  auto conn = Connection::connect("127.0.0.1", port);
  auto r = conn->request_sync(edn("{:op \"eval\" :code \"(+ 1 2)\"}"), 20s).value();
  EXPECT_EQ(all(r, "value"), std::vector<std::string>{"3"});
  auto described = conn->request_sync(edn("{:op \"describe\"}"), 20s).value();
  EXPECT_NE(kelp::pr_str(described.front()).find("\"interrupt\""), std::string::npos);
  // Closing stdin is what ends the child: the form's hook stops the server and the process exits
  // with status 0.
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  // The hook stopped the server: the client's connection ended.
  EXPECT_TRUE(conn->request_sync(edn("{:op \"describe\"}"), 20s).has_value());
  EXPECT_FALSE(conn->is_open());
}

TEST(KelpNreplChild, APlainServerReadsAnEmptyStandardInputAndEndsOnSigterm) {
  Child child({"-e", server_form(0, "")});
  int port = child.started_port();
  ASSERT_GT(port, 0) << child.output();
  auto conn = Connection::connect("127.0.0.1", port);
  // *in* is the empty reader the form installed: a read ends at once.
  auto r = conn->request_sync(edn("{:op \"eval\" :code \"(read-line)\"}"), 20s).value();
  EXPECT_EQ(all(r, "value"), std::vector<std::string>{"nil"});
  // SIGINT must leave the child running: after 300ms it has still not exited. SIGTERM then ends it
  // normally with status 0.
  EXPECT_EQ(::kill(child.pid(), SIGINT), 0);  // ignored: the parent handles Ctrl-C itself
  EXPECT_EQ(child.wait_exit(300ms), -1);
  EXPECT_EQ(::kill(child.pid(), SIGTERM), 0);
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
}

TEST(KelpNreplChild, AStartThatCannotListenSaysWhyAndExits) {
  // A loopback socket bound to port 0 and listening holds a system-chosen port, which getsockname
  // reads back. The child told to use that port cannot bind it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  int taken = ntohs(addr.sin_port);
  // Each failure must exit with status 1, say why, and never announce that a server started.
  const std::pair<std::string, std::string> cases[] = {
      {server_form(taken, "nrepl.middleware/default-middleware"), "bind() failed"},
      {server_form(0, "no.such.middleware/wrap"), "Unhandled exception: "},
  };
  for (const auto& [form, says] : cases) {
    Child child({"-e", form});
    EXPECT_EQ(child.wait_exit(), 1) << says;
    std::string out = child.output();
    EXPECT_NE(out.find(says), std::string::npos) << out;
    EXPECT_EQ(out.find("nREPL server started"), std::string::npos) << out;
  }
  ::close(holder);
}

TEST(KelpNreplChild, ShutdownHooksRunOnceAtEveryKindOfEnd) {
  struct Case {
    const char* form;
    std::string out;
    int status;
  };
  // The second case exits with 3 even though a hook calls exit with 9, and the printing hook's
  // output appears once. An uncaught exception exits with 1, after the hooks.
  const Case cases[] = {
      {"(kelp.host/add-shutdown-hook #(println :hook)) (println :main)", ":main\n:hook\n", 0},
      {"(kelp.host/add-shutdown-hook #(println :hook)) (kelp.host/add-shutdown-hook #(System/exit 9)) (System/exit 3)",
       ":hook\n", 3},
      {"(kelp.host/add-shutdown-hook #(println :hook)) (throw (ex-info \"boom\" {}))", ":hook\n", 1},
      // A thread made with (Thread. f) runs f; join waits for it.
      {"(let [t (Thread. #(println :in-thread))] (.start t) (.join t))", ":in-thread\n", 0},
  };
  for (const Case& c : cases) {
    // run_process runs a shell command, so both the binary path and the form are shell-quoted.
    auto r = kelp::testing::run_process(kelp::testing::shell_quote(KELP_BIN) + " -e " + kelp::testing::shell_quote(c.form));
    EXPECT_EQ(r.out, c.out) << c.form << "\n" << r.err;
    EXPECT_EQ(r.status, c.status) << c.form << "\n" << r.err;
  }
  // SIGTERM wakes the parked thread; the program ends normally, through its hooks.
  Child child({"-e", "(kelp.host/add-shutdown-hook #(println :hook)) (println :parked) (kelp.host/park-until-interrupt)"
                     " (println :woke)"});
  // Seeing :parked proves only that the println ran. The 100ms sleep gives the child time to enter
  // the park before the signal.
  ASSERT_TRUE(child.read_until(":parked\n"));
  std::this_thread::sleep_for(100ms);
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  // Output order shows the program resumed after the park and printed :woke, and that the hook ran
  // last.
  EXPECT_EQ(child.output(), ":parked\n:woke\n:hook\n");
}

TEST(KelpNreplChild, DepsEdnAndSdepsGiveTheSourceFolders) {
  orrery::testing::TempDir dir("kelp-deps");
  // app.core requires helper.util, which comes from the local root named in the top deps.edn.
  // helper's own deps.edn points back to the parent, forming a cycle that resolution must get
  // through.
  dir.write("lib/app/core.clj", "(ns app.core (:require [helper.util :as u])) (defn run [] (u/twice 21))");
  dir.write("helper/deps.edn", "{:paths [\"src\"] :deps {app/self {:local/root \"..\"}}}");  // a cycle back
  dir.write("helper/src/helper/util.clj", "(ns helper.util) (defn twice [x] (* 2 x))");
  dir.write("deps.edn", "{:paths [\"lib\"] :deps {helper/util {:local/root \"helper\"}}}");
  dir.write("bare/src/b/c.clj", "(ns b.c) (def v :bare)");
  const std::string run = "(require 'app.core) (app.core/run)";
  const std::string nrepl_git =
      "{:deps {nrepl/nrepl {:git/url \"https://example.org/kelp-lang/nrepl\" :git/tag \"v0.4.2\" :git/sha \"927dc28\"}}}";
  struct Case {
    const char* name;
    std::string sdeps;  // "" for no -Sdeps
    std::string form;
    std::string out, err_starts;
    int status;
  };
  // err_starts "" accepts any standard error, because every string starts with "". The refusal
  // cases check only the opening of the message and a status of 1.
  const Case cases[] = {
      {"deps.edn paths and a local root", "", run, "42\n", "", 0},
      {"nrepl/nrepl is built in", nrepl_git, run + " (require 'kelp.nrepl) :ok", "42\n:ok\n", "", 0},
      {"-Sdeps adds a local root", "{:deps {b/c {:local/root \"bare\"}}}", "(require 'b.c) b.c/v", ":bare\n", "", 0},
      {"-Sdeps paths replace the file's", "{:paths [\"bare/src\"]}", "(require 'b.c) b.c/v", ":bare\n", "", 0},
      {"other git coordinates are refused", "{:deps {x/y {:git/url \"https://example.org/x\" :git/sha \"abc\"}}}", run,
       "", "git dep: ", 1},
      {"maven coordinates are refused", "{:deps {x/y {:mvn/version \"1.0\"}}}", run, "", "kelp can't fetch the Maven", 1},
      {"malformed -Sdeps", "{:deps", run, "", "The -Sdeps map is not valid EDN", 1},
      {"a coordinate that is not a map", "{:deps {x/y \"1.0\"}}", run, "", "deps: the coordinate of x/y", 1},
  };
  for (const Case& c : cases) {
    std::string cmd = kelp::testing::shell_quote(KELP_BIN);
    // Without -Sdeps only the deps.edn files in the temporary directory decide the source folders.
    // A -Sdeps :paths replaces the file's :paths.
    if (!c.sdeps.empty()) cmd += " -Sdeps " + kelp::testing::shell_quote(c.sdeps);
    cmd += " -e " + kelp::testing::shell_quote(c.form);
    // The command runs with the temporary directory as its working directory, which is where the
    // deps.edn files and relative paths are resolved.
    auto r = kelp::testing::run_process(cmd, dir.path().string());
    EXPECT_EQ(r.out, c.out) << c.name << "\n" << r.err;
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_starts)) << c.name << "\n" << r.err;
  }
}

}  // namespace
