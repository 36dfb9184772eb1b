// The window with a settings folder: it applies the saved theme and says once what it couldn't use, lays your
// keys.edn and key set over the shipped keys, saves a theme change into the file in place, opens and reloads your
// key bindings file, and opens Preferences.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gui/support.hpp"
#include "gui/window_fixture.hpp"
#include "orrery/app/main.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/dialogs.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/palette_view.hpp"
#include "orrery/gtk/prefs_window.hpp"
#include "orrery/gtk/window.hpp"
#include "orrery/keys/key_sets.hpp"
#include "orrery/keys/user_keys.hpp"
#include "orrery/ui/theme.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {
namespace {

using gui_test::pump_until;

using gui_test::slurp;

// Tests write settings.edn and keys.edn into the config folder before open(); only the settings
// path is passed, and the keys file is read from beside it.
struct WindowSettings : gui_test::WindowFixture {
  void SetUp() override {
    WindowFixture::SetUp();
    // The config folder must exist before a test writes settings.edn or keys.edn into it.
    fs::create_directories(dir / "config");
  }

  fs::path settings() const { return dir / "config" / "settings.edn"; }
  fs::path keys() const { return dir / "config" / "keys.edn"; }

  void open() {
    LaunchOptions o;
    o.settings_path = settings();
    open_window("a.clj", "(+ 1 2)\n", o);
  }
};

TEST_F(WindowSettings, SavedThemeAndKeysApplyAndAChangedThemeIsSavedInPlace) {
  // A comment line, an inline comment and unusual line breaks let the check below show that the
  // file is edited in place, not rewritten.
  std::ofstream(settings()) << ";; my settings\n{:theme :nord\n :dialect :clj ; by hand\n}\n";
  // F6 is added as a window key for a new tab, and the shipped :cmd t binding that carries a :not
  // #{:alt} clause is removed.
  std::ofstream(keys()) << "{:window [{:key \"F6\" :command :tab/new}]\n :remove [{:key \"t\" :mods #{:cmd} :not "
                           "#{:alt} :command :tab/new}]}\n";
  open();
  EXPECT_EQ(w->theme_choice(), "nord");
  // The console line counts the added binding and the removed one separately.
  EXPECT_TRUE(has("; " + keys().string() + ": 1 key binding of yours loaded, 1 removed.")) << output();

  const size_t tabs = w->tab_count();
  w->press_key(GDK_KEY_F6, GdkModifierType(0));
  EXPECT_EQ(w->tab_count(), tabs + 1);
  // Ctrl+T is what the removed :cmd binding answered, so the tab count doesn't change.
  w->press_key(GDK_KEY_t, GDK_CONTROL_MASK);  // removed
  EXPECT_EQ(w->tab_count(), tabs + 1);

  w->cycle_theme();
  // The theme after nord is asked for rather than spelled out, so the test doesn't depend on the
  // order of the themes.
  const std::string next = ui::theme::next_theme("nord");
  EXPECT_EQ(w->theme_choice(), next);
  // Only the theme keyword changes; the comments, the :dialect entry and the layout of the text
  // stay as written.
  EXPECT_EQ(slurp(settings()), ";; my settings\n{:theme :" + next + "\n :dialect :clj ; by hand\n}\n");
}

TEST_F(WindowSettings, LineNumbersFollowTheSettingAndTheToggleSavesIt) {
  std::ofstream(settings()) << "{:line-numbers? false}\n";
  open();
  EXPECT_FALSE(w->line_numbers_shown());
  w->run_command("view/line-numbers");
  EXPECT_TRUE(w->line_numbers_shown());
  // The toggle writes the new value back into the settings file.
  EXPECT_EQ(slurp(settings()), "{:line-numbers? true}\n");
  w->new_tab();
  // A tab opened after the toggle reads the saved setting, not the value the window started with.
  EXPECT_TRUE(w->line_numbers_shown()) << "a new tab follows the setting";
}

TEST_F(WindowSettings, AnUnusableSettingIsSaidOnceAndTheKeySetApplies) {
  std::ofstream(settings()) << "{:theme :no-such-theme :key-set :calva}\n";
  open();
  const std::string warning = settings().string() + " has no known :theme";
  EXPECT_TRUE(has(warning)) << output();
  // The first and last occurrence match, so the unknown theme is reported once.
  EXPECT_EQ(output().find(warning), output().rfind(warning));
  // An unusable theme doesn't keep the valid :key-set from taking effect.
  EXPECT_EQ(keys::key_sets::live(), "calva");
}

TEST_F(WindowSettings, YourKeyBindingsFileOpensFromTheTemplateAndReloadsWhenSaved) {
  open();
  w->run_command("help/reload-keys");
  // Before the keys file exists, a reload reports it as missing.
  EXPECT_TRUE(has(keys::user_keys::missing_line(keys()))) << output();

  w->run_command("help/open-keys-file");
  ASSERT_TRUE(fs::exists(keys()));
  EXPECT_EQ(slurp(keys()), keys::user_keys::template_text());
  // The command writes the template to a new file and makes that file the active tab.
  ASSERT_EQ(w->tab_path(w->active_index()), keys());

  // Bind F6 to a new tab in the editor and save: the window reloads and the key works at once.
  w->active_editor()->set_text("{:window [{:key \"F6\" :command :tab/new}] :editor [] :remove []}\n");
  // save_to gives nothing back on success, and saving the keys file reloads the bindings.
  ASSERT_FALSE(w->save_to(keys()));
  EXPECT_TRUE(has(": 1 key binding of yours loaded.")) << output();
  const size_t tabs = w->tab_count();
  w->press_key(GDK_KEY_F6, GdkModifierType(0));
  EXPECT_EQ(w->tab_count(), tabs + 1);
}

// Opens the palette, types the query and runs the first row it shows.
void run_from_palette(Window& w, const std::string& query) {
  w.run_command("palette/open");
  ASSERT_TRUE(pump_until([&] { return w.palette().is_open(); }));
  gtk_editable_set_text(w.palette().entry(), query.c_str());
  // Rows fill in after the text is set, so the pump waits for at least one before the selected
  // first row is run.
  ASSERT_TRUE(pump_until([&] { return !w.palette().rows().empty(); })) << query;
  w.palette().run_selected();
}

TEST_F(WindowSettings, ThemesAndLayoutsFromThePaletteAreSaved) {
  std::ofstream(settings()) << ";; mine\n{:theme :light}\n";
  open();
  run_from_palette(*w, "use theme nord");
  EXPECT_EQ(w->theme_choice(), "nord");
  // A theme picked in the palette is saved the same way, and the leading comment is kept.
  EXPECT_EQ(slurp(settings()), ";; mine\n{:theme :nord}\n");

  w->run_command("layout/save");
  // Saving the layout writes a named entry with a :split into the settings file.
  EXPECT_NE(slurp(settings()).find("\"Editor only\" {:split "), std::string::npos) << slurp(settings());
  run_from_palette(*w, "use layout editor only");
  EXPECT_EQ(w->status(), "Layout Editor only");

  // Forgetting removes the saved layout, so the palette offers no layout to use.
  w->run_command("layout/forget");
  w->run_command("palette/open");
  ASSERT_TRUE(pump_until([&] { return w->palette().is_open(); }));
  gtk_editable_set_text(w->palette().entry(), "use layout");
  // An empty list can't be waited for, so this is a fixed 50 ms pause before checking that no rows
  // appear.
  pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(w->palette().rows().empty());
  // After both saves and the forget, the file still opens with its comment line.
  EXPECT_EQ(slurp(settings()).rfind(";; mine\n", 0), 0u);
}

// A palette command that opens a file leaves the keys with that file's editor, not with nothing.
TEST_F(WindowSettings, APaletteCommandThatOpensAFileHandsTheKeysToItsEditor) {
  open();
  run_from_palette(*w, "open your key bindings file");
  ASSERT_EQ(w->tab_path(w->active_index()), keys());
  // The focus may be the editor's view itself or a widget inside it.
  EXPECT_TRUE(pump_until([&] {
    GtkWidget* focus = gtk_window_get_focus(w->gtk_window());
    return (focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(w->active_editor()->view()))) ||
           focus == GTK_WIDGET(w->active_editor()->view());
  }));
}

TEST_F(WindowSettings, TheWindowsSizeAndSplitAreRememberedAndAnUnusableOneIgnored) {
  // The saved window size is 820 by 560 with a split of 200.
  std::ofstream(settings()) << "{:theme :nord\n :window {:width 820 :height 560 :split 200}}\n";
  open();
  int width = 0, height = 0;
  gtk_window_get_default_size(w->gtk_window(), &width, &height);
  EXPECT_EQ(width, 820);
  EXPECT_EQ(height, 560);
  // The new size is saved when the window closes, and the other settings keys are kept.
  gtk_window_set_default_size(w->gtk_window(), 860, 640);
  close_window();
  const std::string saved = slurp(settings());
  EXPECT_NE(saved.find(":window {:width 860 :height 640 :split "), std::string::npos) << saved;
  EXPECT_NE(saved.find(":theme :nord"), std::string::npos) << saved;

  // A negative width can't be used, so the whole :window entry is ignored and reported.
  std::ofstream(settings()) << "{:window {:width -3}}\n";
  open();
  EXPECT_TRUE(has(":window, ignoring it")) << output();
  gtk_window_get_default_size(w->gtk_window(), &width, &height);
  // The window falls back to its default width.
  EXPECT_EQ(width, DEFAULT_WIDTH);
}

TEST_F(WindowSettings, PreferencesOpenOnTheirKey) {
  open();
  // Ctrl+comma opens Preferences on this window.
  w->press_key(GDK_KEY_comma, GDK_CONTROL_MASK);
  EXPECT_NE(prefs_window_of(w->gtk_window()), nullptr);
}

}  // namespace
}  // namespace orrery::gtk
