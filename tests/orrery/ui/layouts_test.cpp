/*
 * Checks layouts, which are EDN maps of :tree?, :panel, the two widths and :split. A layout is
 * named after what it shows, and that name is the key saving uses: save replaces every entry with
 * the same name, entries lists valid layouts for the palette, and save_layout writes into a
 * settings file's text while keeping its comments and the entries the loader ignores.
 */
#include "orrery/ui/layouts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/ui/settings.hpp"
#include "support/temp_dir.hpp"

namespace orrery::ui::layouts {
namespace {

namespace fs = std::filesystem;
using kelp::Value;

// On a read error the current test is failed and NIL is returned, so the remaining cases still
// run.
Value edn(std::string_view text) {
  kelp::Result<Value> r = kelp::read_edn(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : kelp::NIL;
}

// The tree is named before the panel, :debugger shows as the Frames panel, and a panel the name
// doesn't know (:review) names like no panel at all.
TEST(Layouts, NameFromWhatShows) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "Editor only"},
      {"{:tree? false :panel nil}", "Editor only"},
      {"{:tree? true :tree-width 200}", "File tree"},
      {"{:panel :trace}", "Trace panel"},
      {"{:tree? true :panel :trace}", "File tree and Trace panel"},
      {"{:tree? true :panel :debugger}", "File tree and Frames panel"},
      {"{:panel :review}", "Editor only"},
  };
  for (const auto& [layout, name] : cases) EXPECT_EQ(layout_name(edn(layout)), name) << layout;
}

// A layout must be a map, :tree? a boolean, :panel nil or a known panel keyword, and the widths
// and :split non-negative integers; :panel-width nil is invalid though :panel nil is not.
TEST(Layouts, Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {"{:tree? true :panel :change-sets :tree-width 0 :panel-width 300 :split 12}", true},
      {"{:panel nil}", true},
      {"[]", false},
      {"{:tree? 1}", false},
      {"{:panel :review}", false},
      {"{:panel :history}", false},
      {"{:panel \"trace\"}", false},
      {"{:split -1}", false},
      {"{:tree-width 1.5}", false},
      {"{:panel-width nil}", false},
  };
  for (const auto& [layout, valid] : cases) EXPECT_EQ(is_valid(edn(layout)), valid) << layout;
}

// Saving drops every entry whose layout gets the same name ("Mine" also shows just the Trace
// panel) and keeps the rest, even the non-layout "odd"; the :review panel is removed before the
// layout is stored as "File tree".
TEST(Layouts, SaveReplacesTheSamePartsAndDropsPanelsThePaletteCannotBringBack) {
  const Value layouts = edn(
      "{\"Trace panel\" {:panel :trace :panel-width 100} \"Mine\" {:tree? false :panel :trace}"
      " \"File tree\" {:tree? true} \"odd\" 5}");
  EXPECT_TRUE(kelp::equiv(save(layouts, edn("{:panel :trace :panel-width 400}")),
                          edn("{\"Trace panel\" {:panel :trace :panel-width 400} \"File tree\" {:tree? true}"
                              " \"odd\" 5}")));
  EXPECT_TRUE(kelp::equiv(save(layouts, edn("{:tree? true :panel :review :split 3}")),
                          edn("{\"Trace panel\" {:panel :trace :panel-width 100} \"Mine\" {:tree? false :panel :trace}"
                              " \"File tree\" {:tree? true :split 3} \"odd\" 5}")));
  EXPECT_TRUE(kelp::equiv(save(kelp::NIL, edn("{}")), edn("{\"Editor only\" {}}")));
}

// Invalid layouts ("Bad") and non-string keys (:kw) are left out, and entries come sorted by name,
// each carrying layout/use with the name as its argument.
TEST(Layouts, PaletteEntriesSortedByName) {
  const std::vector<PaletteEntry> expect = {
      {{"layout/use", "Editor only"}, "Use layout: Editor only", "layout"},
      {{"layout/use", "File tree and Trace panel"}, "Use layout: File tree and Trace panel", "layout"},
      {{"layout/use", "Trace panel"}, "Use layout: Trace panel", "layout"},
  };
  EXPECT_EQ(entries(edn("{\"Trace panel\" {:panel :trace} \"Editor only\" {} \"Bad\" {:panel :review} :kw {}"
                        " \"File tree and Trace panel\" {:tree? true :panel :trace}}")),
            expect);
  EXPECT_TRUE(entries(kelp::NIL).empty());
}

// The file's text is edited in place: a replaced value is rewritten where it stands, a new entry
// is appended inside :layouts on its own line with the same indent, and the comments and the
// unusable "Review" entry survive, though load_settings only reports the two valid layouts.
TEST(Layouts, SavingToTheFileKeepsEntriesTheLoaderIgnored) {
  orrery::testing::TempDir dir;
  const fs::path path = dir.write("settings.edn",
                                  ";; layouts by hand\n"
                                  "{:theme :nord\n"
                                  " :layouts {\"Review\" {:panel :review} ; kept though unusable\n"
                                  "           \"File tree\" {:tree? true :tree-width 100}}}\n");
  EXPECT_EQ(save_layout(path, edn("{:tree? true :tree-width 250}")), std::nullopt);
  EXPECT_EQ(save_layout(path, edn("{:panel :trace}")), std::nullopt);
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text,
            ";; layouts by hand\n"
            "{:theme :nord\n"
            " :layouts {\"Review\" {:panel :review} ; kept though unusable\n"
            "           \"File tree\" {:tree? true :tree-width 250}\n"
            "           \"Trace panel\" {:panel :trace}}}\n");
  EXPECT_TRUE(kelp::equiv(*kelp::get(ui::settings::load_settings(path).settings, edn(":layouts")),
                          edn("{\"File tree\" {:tree? true :tree-width 250} \"Trace panel\" {:panel :trace}}")));

  // When :layouts isn't a map the file is left unchanged and a message naming the file comes back
  // instead of nullopt.
  dir.write("settings.edn", "{:layouts [:mine]}");
  EXPECT_EQ(save_layout(path, edn("{}")),
            path.string() + "'s :layouts isn't a map, so it wasn't changed; fix it by hand");
}

}  // namespace
}  // namespace orrery::ui::layouts
