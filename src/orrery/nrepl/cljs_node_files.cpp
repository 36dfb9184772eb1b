/*
 * Writes the launcher text, carried as an app resource, to disk: launcher_text loads it once, and
 * ensure_launcher hands it to middleware_files, then appends "src" and the file path to the root
 * folder that returns.
 */
#include "orrery/nrepl/cljs_node_files.hpp"

#include <stdexcept>
#include <string>

#include "orrery/app/resources.hpp"
#include "orrery/nrepl/middleware_files.hpp"

namespace orrery::nrepl::cljs_node_files {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view FILE_PATH = "orrery/cljs_node_launch.clj";
}

std::string_view launcher_text() {
  // A throw here leaves the static unset, so the next call retries the lookup.
  static const std::string_view text = [] {
    auto t = app::resource("orrery/cljs-node/" + std::string(FILE_PATH));
    if (!t) throw std::runtime_error("this build of Orrery carries no ClojureScript launcher");
    return *t;
  }();
  return text;
}

fs::path ensure_launcher(const fs::path& base) {
  const middleware_files::Files files{{std::string(FILE_PATH), std::string(launcher_text())}};
  return middleware_files::ensure_root(base, files) / "src" / FILE_PATH;
}

fs::path ensure_launcher() { return ensure_launcher(middleware_files::cache_base().parent_path() / "cljs-node"); }

}  // namespace orrery::nrepl::cljs_node_files
