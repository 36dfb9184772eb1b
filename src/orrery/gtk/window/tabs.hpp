// The window's tabs as state: each tab's editor, page and file, and which tab is active.
#pragma once

#include "orrery/text/breakpoints.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orrery/eval/dialect.hpp"
#include "orrery/text/changed.hpp"
#include "orrery/text/text.hpp"
#include "orrery/ui/tabs.hpp"

namespace orrery::gtk {

class BreakpointGutter;
class Editor;
class EditorHelp;
class FindBar;

struct TabRec {
  int id = 0;
  std::shared_ptr<Editor> editor;
  std::shared_ptr<EditorHelp> help;  // its completion popup, quick docs and jumps
  std::shared_ptr<BreakpointGutter> gutter;  // its breakpoint dots
  std::shared_ptr<FindBar> find;             // its find bar, above the editor
  GtkWidget* page = nullptr;   // the notebook page: the find bar above the editor's widget
  GtkWidget* label = nullptr;  // the tab strip's label
  std::optional<std::filesystem::path> path;
  std::optional<eval::dialect::Selection> selection;  // of the file; none for Untitled
  std::optional<ui::tabs::Stat> seen;                 // the stat the tab last followed
  std::optional<ui::tabs::Stat> pending;              // a moved stat waiting a tick to settle
  bool missing_reported = false;
  // The file changed on disk while the tab had unsaved edits: the next Save asks before writing over it.
  bool disk_changed_under_edits = false;
  // What last ran of this tab: the keys of its forms as they last ran (nothing until a run ends ok) and the text of
  // its last whole Run that ended ok.
  text::RanSet ran;
  std::optional<std::u32string> last_run;
  // Breakpoints: the text they were last sent from (a pause's arrow shows only while the tab still holds it), and
  // the runtime's last answer about the text's list heads (which calls are macros).
  std::optional<std::u32string> breakpoints_sent;
  bool instrumented = false;  // its functions get step points at every Run, breakpoint or not
  std::optional<text::breakpoints::HeadsCache> heads;
};

struct TabsState {
  std::vector<TabRec> all;  // in the tab strip's order
  int active_id = 0;
  int next_id = 1;
  std::vector<int> mru;  // tab ids, most recently active first
  // Where each jump left from, the latest last: a tab id and its caret offset.
  std::vector<std::pair<int, text::Offset>> jumps;
  std::string parinfer_note;  // the long-form note an editor last put on the status line
};

}  // namespace orrery::gtk
