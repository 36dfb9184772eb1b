// Typing in a real window (run it under scripts/under_xvfb.sh): a 5,000-line file open in a tab, keys driven the way
// the key controller drives them. Reports each keystroke's time from the key to the buffer changed and the repaint
// scheduled (p50 and p99 over the run), and the slow-event log's entries after typing 200 characters at a person's
// pace, with the main loop painting between keys.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>
#include <vector>

#include "orrery/app/main.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/window.hpp"
#include "orrery/ui/slow_events.hpp"

namespace fs = std::filesystem;
using namespace orrery;

namespace {

std::shared_ptr<gtk::Window> open_big_file(std::optional<fs::path> settings = std::nullopt) {
  static fs::path dir = [] {
    char templ[] = "/tmp/orrery-typing-XXXXXX";
    fs::path d = ::mkdtemp(templ);
    std::ofstream out(d / "big.clj");
    for (int i = 0; i < 1250; ++i) {
      out << "(defn f" << i << " [x]\n  ;; step " << i << "\n  (str \"value \" (* x " << i << ")))\n\n";
    }
    return d;
  }();
  orrery::app::register_runtimes();
  gtk::LaunchOptions o;
  o.cwd = dir;
  o.file = dir / "big.clj";
  o.settings_path = settings;
  return gtk::Window::make(nullptr, o);
}

void pump_for(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One key as the key controller delivers it: the editor's dispatch first, else GTK's own insert.
void key(gtk::Editor& ed, char c) {
  guint keyval = c == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(static_cast<guint32>(c));
  if (ed.dispatch_key(keyval, GdkModifierType(0)) == 0) {
    gtk_text_buffer_insert_interactive_at_cursor(ed.buffer(), &c, 1, TRUE);
  }
}

const std::string TYPED = "(defn g [y]\n(let [z (* y 2)]\n(str \"typed \" z)))\n";

void BM_KeystrokeInFiveThousandLines(benchmark::State& state) {
  auto w = open_big_file();
  auto ed = w->active_editor();
  pump_for(std::chrono::milliseconds(500));
  GtkTextIter mid;
  gtk_text_buffer_get_iter_at_line(ed->buffer(), &mid, 2500);
  gtk_text_buffer_place_cursor(ed->buffer(), &mid);
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    const char c = TYPED[i++ % TYPED.size()];
    auto t0 = std::chrono::steady_clock::now();
    key(*ed, c);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  ed->set_text("");
  w->request_close();
  pump_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_KeystrokeInFiveThousandLines)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// From a key to the frame that shows it painted, with the gutter's line numbers on (1) or off (0): the numbers are
// drawn at every frame, so this is where they would cost.
void BM_KeystrokeToPaint(benchmark::State& state) {
  auto w = open_big_file();
  auto ed = w->active_editor();
  pump_for(std::chrono::milliseconds(800));
  if (w->line_numbers_shown() != (state.range(0) == 1)) w->run_command("view/line-numbers");
  GtkTextIter mid;
  gtk_text_buffer_get_iter_at_line(ed->buffer(), &mid, 2500);
  gtk_text_buffer_place_cursor(ed->buffer(), &mid);
  gtk_text_view_scroll_to_mark(ed->view(), gtk_text_buffer_get_insert(ed->buffer()), 0.0, TRUE, 0.0, 0.5);
  pump_for(std::chrono::milliseconds(300));
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(w->gtk_window()));
  static int painted = 0;
  const gulong id = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) { ++painted; }),
                                     nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    const char c = TYPED[i++ % TYPED.size()];
    const int before = painted;
    key(*ed, c);
    while (painted == before) g_main_context_iteration(nullptr, TRUE);
  }
  g_signal_handler_disconnect(clock, id);
  state.SetLabel(state.range(0) ? "line numbers on" : "line numbers off");
  ed->set_text("");
  w->request_close();
  pump_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_KeystrokeToPaint)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_TwoHundredCharactersAtAPersonsPace(benchmark::State& state) {
  for (auto _ : state) {
    auto w = open_big_file();
    auto ed = w->active_editor();
    pump_for(std::chrono::milliseconds(800));  // the first full colouring
    GtkTextIter mid;
    gtk_text_buffer_get_iter_at_line(ed->buffer(), &mid, 2500);
    gtk_text_buffer_place_cursor(ed->buffer(), &mid);
    ui::slow_events::clear();
    for (int i = 0; i < 200; ++i) {
      key(*ed, TYPED[i % TYPED.size()]);
      pump_for(std::chrono::milliseconds(i % 8 == 7 ? 120 : 40));  // pauses let repaints run
    }
    pump_for(std::chrono::milliseconds(300));
    auto log = ui::slow_events::current();
    state.counters["slow_events"] = static_cast<double>(log->events.size());
    std::int64_t worst = 0;
    for (const auto& e : log->events) worst = std::max(worst, e.ms);
    state.counters["worst_slow_ms"] = static_cast<double>(worst);
    ed->set_text("");
    w->request_close();
    pump_for(std::chrono::milliseconds(100));
  }
}
BENCHMARK(BM_TwoHundredCharactersAtAPersonsPace)->Iterations(1)->Unit(benchmark::kMillisecond);

// A plugin's edit command on its key in the same 5,000-line file: the snapshot goes to a worker, the plugin's
// wrap-form answers, the op is checked and applied as one undo step (undone between presses, outside the timing).
void BM_PluginEditKeyInFiveThousandLines(benchmark::State& state) {
  static fs::path cfg = [] {
    char templ[] = "/tmp/orrery-plugin-bench-XXXXXX";
    fs::path d = ::mkdtemp(templ);
    fs::create_directories(d / "plugins");
    std::ofstream(d / "plugins" / "wrap.clj")
        << "(ns orrery.plugins.wrap (:require [orrery.plugin :refer [defplugin wrap-form]]))\n"
           "(defplugin {:id :wrap :doc \"Wraps the form in do.\" :effects #{}\n"
           "  :commands [{:id :wrap/do :doc \"Wraps the form in do.\" :scope :editor\n"
           "              :edit (fn [s] (wrap-form s \"(do \" \")\"))}]\n"
           "  :bindings [{:key \"u\" :mods #{:ctrl :alt} :command :wrap/do}]})\n";
    return d;
  }();
  auto w = open_big_file(cfg / "settings.edn");
  auto ed = w->active_editor();
  for (int i = 0; i < 500 && !w->plugins_loaded(); ++i) pump_for(std::chrono::milliseconds(10));
  pump_for(std::chrono::milliseconds(300));
  std::vector<double> us;
  const auto mods = GdkModifierType(GDK_CONTROL_MASK | GDK_ALT_MASK);
  for (auto _ : state) {
    GtkTextIter mid;
    gtk_text_buffer_get_iter_at_line_offset(ed->buffer(), &mid, 2501, 4);
    gtk_text_buffer_place_cursor(ed->buffer(), &mid);
    auto t0 = std::chrono::steady_clock::now();
    const int used = w->press_key(GDK_KEY_u, mods) || ed->dispatch_key(GDK_KEY_u, mods);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!used) state.SkipWithError("the plugin's key did nothing");
    state.PauseTiming();
    gtk_text_buffer_undo(ed->buffer());
    pump_for(std::chrono::milliseconds(2));
    state.ResumeTiming();
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  w->request_close();
  pump_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_PluginEditKeyInFiveThousandLines)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!gtk_init_check()) {
    std::fputs("orrery-gui-bench: no display; run it through scripts/under_xvfb.sh\n", stderr);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
