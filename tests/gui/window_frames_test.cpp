// The Frames panel: after an error, Show Frames lists where it threw, the user's own frames innermost first.
#include <gtest/gtest.h>

#include "gui/window_fixture.hpp"
#include "kelp/rt/instrument.hpp"
#include "orrery/gtk/buffer.hpp"

namespace orrery::gui_test {
namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Debug mode is the process's: every test leaves it off, however it ends.
class WindowFrames : public WindowFixture {
 protected:
  void TearDown() override {
    WindowFixture::TearDown();
    kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::NONE);
  }
};

TEST_F(WindowFrames, ShowFramesListsTheUsersFramesOfTheLastError) {
  open_window("a.clj", "(defn inner [x] (/ x 0))\n(defn outer [y]\n  (inner (+ y 1)))\n(outer 1)\n");
  w->run_command("debug/show-frames");
  EXPECT_TRUE(pump_until([&] { return w->shown_panel() == "debugger"; }));
  EXPECT_EQ(w->frames_lines(), std::vector<std::string>{"No error yet."});

  w->run();
  ASSERT_TRUE(pump_until([&] { return has("Divide by zero"); })) << output();
  w->run_command("debug/show-frames");
  EXPECT_TRUE(pump_until([&] { return w->frames_lines().size() > 1; }));
  EXPECT_EQ(w->frames_lines(), (std::vector<std::string>{"ArithmeticException: Divide by zero", "user/inner  a.clj:1",
                                                         "user/outer  a.clj:3"}));
  // A top-level expression keeps no frame of its own.
  w->active_editor()->set_text("(/ 1 0)\n");
  w->run();
  ASSERT_TRUE(pump_until([&] { return !w->evaluator()->is_evaluating(); }));
  w->run_command("debug/show-frames");
  EXPECT_TRUE(pump_until([&] { return w->frames_lines().size() == 2 && w->frames_lines()[1] != "user/inner  a.clj:1"; }));
  EXPECT_EQ(w->frames_lines()[0], "ArithmeticException: Divide by zero");
  EXPECT_EQ(w->frames_lines()[1],
            "No frames from your code: a top-level expression keeps no frame of its own, so call a function to see "
            "its locals.");
}

TEST_F(WindowFrames, InDebugModeFramesShowTheirLocalsAndAFrameEvaluatesWithThem) {
  open_window("a.clj", "(defn inner [x] (/ x 0))\n(defn outer [y]\n  (inner (+ y 1)))\n(outer 1)\n");
  w->run_command("debug/locals-mode");
  ASSERT_TRUE(pump_until([&] { return has("; Debug mode is on"); })) << output();
  w->run();
  ASSERT_TRUE(pump_until([&] { return has("Divide by zero"); })) << output();
  w->run_command("debug/show-frames");
  ASSERT_TRUE(pump_until([&] { return w->frames_lines().size() > 1; }));
  EXPECT_EQ(w->frames_lines(), (std::vector<std::string>{"ArithmeticException: Divide by zero", "user/inner  a.clj:1",
                                                         "    x = 2", "user/outer  a.clj:3", "    y = 1"}));
  w->eval_in_frame("(println \"in the frame\") (* x 10)");
  EXPECT_TRUE(pump_until([&] { return w->frame_answer() != "Evaluating\u2026"; }));
  EXPECT_EQ(w->frame_answer(), "in the frame\n=> 20");
  w->eval_in_frame("(undefined-here)");
  EXPECT_TRUE(pump_until([&] { return w->frame_answer() != "Evaluating\u2026"; }));
  EXPECT_NE(w->frame_answer().find("Unable to resolve symbol: undefined-here"), std::string::npos) << w->frame_answer();
  // Runaway recursion in a frame ends in its error, and leaves nothing behind that later errors' frames would show.
  w->eval_in_frame("(letfn [(r [n] (if (zero? n) 0 (inc (r (dec n)))))] (r 100000000))");
  EXPECT_TRUE(pump_until([&] { return w->frame_answer() != "Evaluating\u2026"; }, std::chrono::seconds(30)));
  EXPECT_TRUE(w->frame_answer().starts_with("StackOverflowError")) << w->frame_answer();
  // A newer error makes the panel's frames stale: it asks to be shown again rather than evaluate in the wrong ones.
  w->active_editor()->set_text("(defn other [z] (throw (ex-info \"later\" {})))\n(other 3)\n");
  w->run();
  ASSERT_TRUE(pump_until([&] { return has("later"); })) << output();
  w->eval_in_frame("z");
  EXPECT_TRUE(pump_until([&] { return w->frame_answer() != "Evaluating\u2026"; }));
  EXPECT_EQ(w->frame_answer(), "The panel shows an older error: show the frames again.");
  w->run_command("debug/locals-mode");
  ASSERT_TRUE(pump_until([&] { return has("; Debug mode is off"); })) << output();
}

TEST_F(WindowFrames, F9SetsADotThatMovesWithTheTextAndClearTakesThemAway) {
  open_window("a.clj", "(defn f [x]\n  (inc x))\n(f 1)\n");
  auto ed = w->active_editor();
  gtk::place_caret(ed->buffer(), 14);  // on line 2
  EXPECT_EQ(w->press_key(GDK_KEY_F9, GdkModifierType(0)), 1);
  EXPECT_EQ(w->breakpoint_lines(), std::vector<int>{2});
  // The first dot arms the runtime's hook, and debug mode with it; the saved defn it sits in is sent again at once.
  ASSERT_TRUE(pump_until([&] {
    return has("; Breakpoint set, it's live now. Debug mode is on now, so frames keep their locals.");
  })) << output();
  // Two lines typed above: the dot moves down with its line.
  GtkTextIter start;
  gtk_text_buffer_get_start_iter(ed->buffer(), &start);
  gtk_text_buffer_insert(ed->buffer(), &start, ";; a\n;; b\n", -1);
  EXPECT_EQ(w->breakpoint_lines(), std::vector<int>{4});
  // A line that can't pause (a comment) moves the dot to the next one that can; that line's F9 takes it away.
  gtk::place_caret(ed->buffer(), 0);
  w->press_key(GDK_KEY_F9, GdkModifierType(0));
  EXPECT_EQ(w->breakpoint_lines(), (std::vector<int>{4}));
  EXPECT_TRUE(pump_until([&] { return has("; Breakpoint moved to line 4"); })) << output();
  gtk::place_caret(ed->buffer(), 0);
  EXPECT_EQ(w->press_key(GDK_KEY_F9, GdkModifierType(0)), 1);
  gtk::place_caret(ed->buffer(), 22);  // line 4
  w->press_key(GDK_KEY_F9, GdkModifierType(0));
  EXPECT_EQ(w->breakpoint_lines(), std::vector<int>{});
  EXPECT_TRUE(has("; Breakpoint removed"));
  w->press_key(GDK_KEY_F9, GdkModifierType(0));
  EXPECT_EQ(w->breakpoint_lines(), std::vector<int>{4});
  w->run_command("debug/clear-breakpoints");
  EXPECT_EQ(w->breakpoint_lines(), std::vector<int>{});
}

// F9 in a defn body, F5: the Run pauses there with its locals and an arrow; F7 steps into the callee, Shift+F7 back
// out, F10 over the next line; Continue finishes the Run.
TEST_F(WindowFrames, ABreakpointPausesTheRunAndTheStepKeysWalkIt) {
  open_window("a.clj",
              "(defn sq [n]\n"
              "  (* n n))\n"
              "(defn f [x]\n"
              "  (let [y (sq x)\n"
              "        z (inc y)]\n"
              "    (+ y z)))\n"
              "(println :result (f 3))\n");
  auto ed = w->active_editor();
  auto toggle_at = [&](int line) {
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_line(ed->buffer(), &at, line - 1);
    gtk::place_caret(ed->buffer(), gtk_text_iter_get_offset(&at));
    w->press_key(GDK_KEY_F9, GdkModifierType(0));
  };
  // Once the file ran, a toggle sends its defn again, so the breakpoint is live at once: a call at the prompt pauses.
  w->run();
  ASSERT_TRUE(pump_until([&] { return has(":result 19") && !w->evaluator()->is_evaluating(); })) << output();
  toggle_at(4);
  ASSERT_TRUE(pump_until([&] {
    return has("; Breakpoint set, it's live now. Debug mode is on now, so frames keep their locals.");
  })) << output();
  w->console().set_input("(f 2)", 0);
  w->console().handle_return(false);
  ASSERT_TRUE(pump_until([&] { return w->paused(); })) << output();
  EXPECT_EQ(w->frames_lines()[0], "Breakpoint at line 4");
  w->run_command("debug/continue");
  ASSERT_TRUE(pump_until([&] { return !w->paused() && has("=> 9"); })) << output();
  toggle_at(2);
  ASSERT_EQ(w->breakpoint_lines(), (std::vector<int>{2, 4}));
  ASSERT_TRUE(pump_until([&] { return count_of(output(), "; Breakpoint set, it's live now.") == 2; })) << output();
  // Until something pauses, the step keys are not the debugger's.
  EXPECT_EQ(w->press_key(GDK_KEY_F7, GdkModifierType(0)), 0);
  w->press_key(GDK_KEY_F5, GdkModifierType(0));
  ASSERT_TRUE(pump_until([&] { return w->paused() && count_of(output(), "; --- Running") == 2; })) << output();
  EXPECT_EQ(w->shown_panel(), "debugger");
  auto first = [&](size_t n) {
    auto lines = w->frames_lines();
    lines.resize(std::min(lines.size(), n));
    return lines;
  };
  EXPECT_EQ(first(4), (std::vector<std::string>{
                          "Breakpoint at line 4",
                          "Paused: the stack is still there. Evaluate below on the paused thread; Continue runs on, "
                          "Stop ends it.",
                          "user/f  a.clj:4", "    x = 3"}));
  EXPECT_EQ(w->breakpoint_arrow(), 4);
  w->eval_in_frame("(* x 10)");
  EXPECT_TRUE(pump_until([&] { return w->frame_answer() != "Evaluating\u2026"; }));
  EXPECT_EQ(w->frame_answer(), "=> 30");
  auto step_to = [&](guint key, GdkModifierType mods, const std::string& title) {
    EXPECT_EQ(w->press_key(key, mods), 1);
    EXPECT_TRUE(pump_until([&] { return w->paused() && w->frames_lines()[0] == title; })) << title << "\n" << output();
  };
  // Into sq: its line holds a breakpoint of its own, which is where the step lands.
  step_to(GDK_KEY_F7, GdkModifierType(0), "Breakpoint at line 2");
  EXPECT_EQ(first(4)[2], "user/sq  a.clj:2");
  EXPECT_EQ(w->breakpoint_arrow(), 2);
  step_to(GDK_KEY_F7, GDK_SHIFT_MASK, "Stepped to line 5");
  EXPECT_EQ(w->breakpoint_arrow(), 5);
  step_to(GDK_KEY_F10, GdkModifierType(0), "Stepped to line 6");
  w->run_command("debug/continue");
  ASSERT_TRUE(pump_until([&] { return count_of(output(), ":result 19") == 2 && !w->paused(); })) << output();
  EXPECT_EQ(w->breakpoint_arrow(), std::nullopt);
  EXPECT_EQ(first(2)[1], "Not paused any more: these are the frames as they were.");
  // An instrumented tab steps into its functions without a breakpoint of their own.
  toggle_at(4);  // its dot goes; line 2's stays
  ASSERT_EQ(w->breakpoint_lines(), std::vector<int>{2});
  ASSERT_TRUE(pump_until([&] { return has("; Breakpoint removed, the form runs without it now."); })) << output();
  w->run_command("debug/instrument-tab");
  ASSERT_TRUE(pump_until([&] { return has("; This tab is instrumented for stepping"); })) << output();
  w->run();
  ASSERT_TRUE(pump_until([&] { return w->paused(); })) << output();
  EXPECT_EQ(w->frames_lines()[0], "Breakpoint at line 2");
  step_to(GDK_KEY_F10, GdkModifierType(0), "Stepped to line 5");
  w->run_command("debug/continue");
  ASSERT_TRUE(pump_until([&] { return has(":result 19") && !w->paused(); })) << output();
}

// Break on error: the Run stops where it threw with nothing unwound; a frame evaluation sees that; Continue lets the
// error go on and Stop ends a later pause.
TEST_F(WindowFrames, BreakOnErrorPausesWhereItThrowsUntilContinueOrStop) {
  open_window("a.clj", "(def log (atom []))\n(defn f [x]\n  (try (/ x 0) (finally (swap! log conj :unwound))))\n(f 7)\n");
  w->run_command("debug/locals-mode");
  ASSERT_TRUE(pump_until([&] { return has("; Debug mode is on"); })) << output();
  w->run_command("debug/break-on-error");
  ASSERT_TRUE(pump_until([&] { return has("; Break on error is on"); })) << output();
  w->run();
  ASSERT_TRUE(pump_until([&] { return w->paused(); })) << output();
  EXPECT_EQ(w->frames_lines()[0], "ArithmeticException: Divide by zero");
  EXPECT_TRUE(has("; Paused where it threw: ArithmeticException: Divide by zero."));
  // The step keys belong to a breakpoint's pause only.
  EXPECT_EQ(w->press_key(GDK_KEY_F10, GdkModifierType(0)), 0);
  w->eval_in_frame("[@log (* x 2)]");
  EXPECT_TRUE(pump_until([&] { return w->frame_answer() != "Evaluating\u2026"; }));
  EXPECT_EQ(w->frame_answer(), "=> [[] 14]");
  w->run_command("debug/continue");
  ASSERT_TRUE(pump_until([&] { return !w->paused() && has("Divide by zero\n"); })) << output();
  EXPECT_TRUE(has("; Continued: the error goes on."));
  w->run();
  ASSERT_TRUE(pump_until([&] { return w->paused(); })) << output();
  w->run_command("run/stop");
  ASSERT_TRUE(pump_until([&] { return !w->paused() && has("; Stopped while paused."); })) << output();
  w->run_command("debug/break-on-error");
  ASSERT_TRUE(pump_until([&] { return has("; Break on error is off"); })) << output();
}

}  // namespace
}  // namespace orrery::gui_test
