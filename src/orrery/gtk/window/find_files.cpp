// Find in Project and List Every Match: the find bar's query (plain, whole word, case, regular expression) over the
// project's files or the tab, as places in the Locations panel. A project search runs on a worker and streams each
// file's matches in as it is searched; a new search or the panel's Stop ends the one before.
#include <chrono>
#include <thread>

#include "kelp/data/string.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/find_bar.hpp"
#include "orrery/gtk/parts/locations.hpp"
#include "orrery/gtk/window/shell.hpp"
#include "orrery/text/find.hpp"

namespace orrery::gtk {

namespace fs = std::filesystem;

namespace {

// Hit columns are 1-based while a Place column is 0-based, so a hit at column 1 lands at column 0;
// the line number and the line's text carry over unchanged.
std::vector<Place> places_of(const fs::path& file, const std::vector<text::FileHit>& hits) {
  std::vector<Place> out;
  out.reserve(hits.size());
  for (const text::FileHit& h : hits) out.push_back({file, h.line, h.column - 1, h.line_text});
  return out;
}

// Both limits are checked after each file the search reports: a file adding 600 hits to an empty
// batch sends at once, while a file adding 3 sends only once 50 ms have passed since the last
// send.
constexpr size_t FIND_BATCH = 500;
constexpr std::chrono::milliseconds FIND_BATCH_WAIT{50};

std::string curly(const std::string& q) { return "\u201C" + q + "\u201D"; }

}  // namespace

void WindowImpl::find_in_project() {
  TabRec* t = active();
  if (!t || !t->find) return;
  // A closed bar or an empty query opens the bar first; the query is read again afterwards, so one
  // still empty ends at the hint below.
  if (!t->find->is_open() || t->find->query().empty()) t->find->open(false);
  const std::string q = t->find->query();
  if (q.empty()) return set_status("Type what to find in the find bar, then In Project (Alt+Return).");
  text::FindQuery query(q, t->find->find_options());
  // A query the text layer reports a problem with is not searched; its message goes to the status
  // bar instead.
  if (query.problem()) return set_status(*query.problem());
  std::optional<fs::path> folder = root();
  // With no window folder, a saved tab's own folder is searched; an unsaved tab in a folderless
  // window gets only the hint.
  if (!folder && t->path) folder = t->path->parent_path();
  if (!folder) return set_status("Open a folder first: Find in Project searches the window's folder.");

  // Raising the previous search's flag stops its folder walk and any wait of its final send.
  if (find_cancel_) *find_cancel_ = true;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  find_cancel_ = cancel;
  // Every GUI callback of this search compares this number with find_generation_, so batches of an
  // older search still queued after a new one starts are dropped.
  const unsigned generation = ++find_generation_;
  auto weak = weak_from_this();
  const std::string subject = curly(q) + " in " + folder->filename().string();
  const std::string what = "Matches of " + subject;
  panels_.locations->show(what + ": searching\u2026", {}, folder);
  panels_.locations->set_stop([cancel] { *cancel = true; });
  show_panel("locations");
  set_status("Searching " + display_folder(*folder) + " for " + curly(q) + "\u2026");

  struct Tally {
    size_t hits = 0;
    size_t files = 0;
    bool full = false;  // the panel holds all it will
  };
  // The tally is read and changed only inside on_gui callbacks, never by the worker itself.
  auto tally = std::make_shared<Tally>();
  std::thread([weak, folder = *folder, query = std::move(query), cancel, generation, tally, what, subject]() mutable {
    // Hits go to the window in batches (a few hundred places, or what a twentieth of a second found), one batch at a
    // time: while the window hasn't taken the last one, the next keeps growing, so a search with matches in every
    // file never queues up more work for the window than one batch.
    std::vector<Place> batch;
    size_t batch_files = 0;
    auto sent = std::chrono::steady_clock::now();
    // Set just before a batch is posted and cleared when the window's callback finishes, so at
    // most one batch waits on the window at a time.
    auto in_flight = std::make_shared<std::atomic<bool>>(false);
    auto send = [&](bool last) {
      if (batch.empty()) return;
      if (*in_flight) {
        // Only the final send waits, polling every 2 ms, so the last hits are not lost; a cancel
        // ends the wait.
        if (!last) return;
        while (*in_flight && !*cancel) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      *in_flight = true;
      on_gui([weak, generation, tally, what, folder, in_flight, places = std::move(batch), files = batch_files]() mutable {
        struct Done {
          std::atomic<bool>& flag;
          // Clearing the flag in a destructor frees the worker on every path out of the callback,
          // including the early return below.
          ~Done() { flag = false; }
        } done{*in_flight};
        auto self = weak.lock();
        if (!self || self->closed_ || self->find_generation_ != generation) return;
        tally->hits += places.size();
        tally->files += files;
        // Once append refuses places, no more are offered, yet the counts keep growing, so the
        // title can report 3000 matches while the panel lists fewer.
        if (!tally->full && !self->panels_.locations->append(std::move(places), folder)) tally->full = true;
        self->panels_.locations->set_title(what + ": " + plural(tally->hits, "match", "matches") + " in " +
                                           plural(tally->files, "file", "files") + " so far\u2026");
      });
      // Resets the moved-from vector to a known empty state for the next batch.
      batch = {};
      batch_files = 0;
      sent = std::chrono::steady_clock::now();
    };
    const text::FolderSearch done =
        text::search_folder(folder, query, *cancel, [&](const fs::path& file, std::vector<text::FileHit> hits) {
          std::vector<Place> more = places_of(file, hits);
          batch.insert(batch.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
          // Counts the callback's calls, which become the "files" of the title.
          ++batch_files;
          if (batch.size() >= FIND_BATCH || std::chrono::steady_clock::now() - sent >= FIND_BATCH_WAIT) send(false);
        });
    // The last send waits out any batch still with the window, so the leftover hits are posted
    // before the summary.
    send(true);
    on_gui([weak, generation, tally, what, subject, done] {
      auto self = weak.lock();
      if (!self || self->closed_ || self->find_generation_ != generation) return;
      auto& panel = *self->panels_.locations;
      // The search is over, so the panel's Stop has nothing left to end.
      panel.set_stop(nullptr);
      std::string title = what + ": " + plural(tally->hits, "match", "matches") + " in " +
                          plural(tally->files, "file", "files") + " (" +
                          plural(done.files_searched, "file", "files") + " searched)";
      if (done.cancelled) title += ", stopped before the end";
      if (done.capped) title += ", stopped at " + std::to_string(text::MAX_MATCHES) + " matches";
      if (tally->full) title += "; the first " + std::to_string(LocationsPanel::MAX_ROWS) + " are listed";
      title += ".";
      // Only a finished search with no hits gets the short title; a stopped one with 0 hits keeps
      // the long one noting it stopped.
      if (tally->hits == 0 && !done.cancelled) title = "No matches of " + subject + ".";
      panel.set_title(title);
      self->set_status(done.cancelled ? "Stopped the search." : "Found " + plural(tally->hits, "match", "matches") + ".");
    });
  }).detach();
}

void WindowImpl::list_matches() {
  TabRec* t = active();
  if (!t) return;
  std::string q;
  text::FindOptions options;
  // An open bar with text supplies both the query and its options; otherwise the selection is
  // searched with default options.
  if (t->find && t->find->is_open() && !t->find->query().empty()) {
    q = t->find->query();
    options = t->find->find_options();
  } else {
    const text::Snapshot snap = snapshot(t->editor->buffer());
    // Offsets index the snapshot's text: a selection from 4 to 9 takes 5 characters; an empty
    // selection leaves the query empty.
    if (snap.sel_end > snap.sel_start)
      q = kelp::to_utf8(snap.text.substr(static_cast<size_t>(snap.sel_start),
                                         static_cast<size_t>(snap.sel_end - snap.sel_start)));
  }
  if (q.empty()) return set_status("Select some text, or type it in the find bar, to list every match.");
  const text::FindQuery query(q, options);
  if (query.problem()) return set_status(*query.problem());
  // An unsaved tab's places name the tab's label instead of a path.
  const fs::path file = t->path ? *t->path : fs::path(tab_name(*t));
  // The tab's text is searched directly and all at once, with no worker, batches or cancel flag.
  std::vector<Place> places = places_of(file, text::search_file(t->editor->text(), query));
  const size_t n = places.size();
  panels_.locations->show("Matches of " + curly(q) + " in " + file.filename().string() + ": " +
                              plural(n, "match", "matches") + ".",
                          std::move(places), root(), "No matches of " + curly(q) + " in " + file.filename().string() + ".");
  show_panel("locations");
}

}  // namespace orrery::gtk
