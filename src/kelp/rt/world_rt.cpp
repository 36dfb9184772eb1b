/*
 * Runs the world ops. op dispatches :save and :restore and turns any exception into an {:error}
 * map. save adds each data var of the chosen namespaces to an image::Writer, and writes the
 * payload only when no var is unwritable; restore reads a world file and binds it.
 * child_namespaces calls note_baseline itself, so without an earlier call the baseline is taken at
 * the first listing.
 */
#include "kelp/rt/world_rt.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>

#include "kelp/data/map.hpp"
#include "kelp/data/seq.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/image.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/types.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::rt::world_rt {

namespace {

std::once_flag baseline_once;
std::set<std::string>& baseline() {
  static auto* names = new std::set<std::string>();
  return *names;
}

Value error_map(std::string_view sentence) { return make_map({keyword("error"), make_string(sentence)}); }

// Absent or nil gives an empty string, which callers take as no value; a string is copied as is,
// and any other value goes through append_str.
std::string text_field(const Value& args, const char* key) {
  const Value* v = get(args, keyword(key));
  if (!v || v->is_nil()) return {};
  if (v->is(Kind::String)) return std::string(str_view(*v));
  std::string s;
  append_str(s, *v);
  return s;
}

Value var_kind(const std::string& var, const std::string& kind) {
  return make_map({keyword("var"), make_string(var), keyword("kind"), make_string(kind)});
}

Value save(const Value& args) {
  std::vector<std::string> names;
  // Each element of :namespaces is turned into text with append_str, so symbols and strings both
  // name a namespace; without the key, or with nil, child_namespaces decides.
  if (const Value* ns = get(args, keyword("namespaces")); ns && !ns->is_nil()) {
    for (Value s = kelp::seq(*ns); !s.is_nil(); s = kelp::next(s)) {
      std::string n;
      append_str(n, kelp::first(s));
      names.push_back(std::move(n));
    }
  } else {
    names = child_namespaces();
  }
  const std::string path = text_field(args, "path");
  if (path.empty()) return error_map("Save World needs the path of the file to write.");

  image::Writer writer;
  std::vector<Value> placeholders, unwritable;
  std::vector<std::string> unwritable_names;
  for (const Value& var : data_vars(names)) {
    const std::string name = as_var(var).full_name();
    // Every var is added first. An unwritable problem marks the var unwritable under that
    // problem's kind; otherwise the kind of its first problem marks it as a placeholder.
    const std::vector<image::Problem> problems = writer.add(var);
    auto bad = std::find_if(problems.begin(), problems.end(), [](const image::Problem& p) { return p.unwritable; });
    if (bad != problems.end()) {
      unwritable.push_back(var_kind(name, bad->kind));
      unwritable_names.push_back(name);
    } else if (!problems.empty()) {
      placeholders.push_back(var_kind(name, problems.front().kind));
    }
  }
  // Any unwritable var stops the save before write_file runs, so the file at path is left as it
  // was; for vars user/a and user/b the message names "user/a, user/b".
  if (!unwritable.empty()) {
    std::string joined;
    for (const std::string& n : unwritable_names) joined += (joined.empty() ? "" : ", ") + n;
    return make_map({keyword("error"),
                     make_string("Nothing was saved: " + joined + " can't be written, even as a placeholder."),
                     keyword("unwritable"), make_vector(unwritable)});
  }
  if (std::optional<std::string> e = image::write_file(path, writer.payload())) return error_map(*e);
  return make_map({keyword("saved"), Value::integer(static_cast<int64_t>(writer.count())), keyword("placeholders"),
                   make_vector(placeholders)});
}

Value restore(const Value& args) {
  const std::string path = text_field(args, "path");
  std::error_code ec;
  // A failure inside exists sets ec and answers false, so a path that can't be checked also
  // reports {:missing true}; errors from reading or binding reach op's catch.
  if (path.empty() || !std::filesystem::exists(path, ec)) return make_map({keyword("missing"), Value::boolean(true)});
  const image::Decoded world = image::read_file(path);
  const size_t n = image::bind(world);
  return make_map({keyword("restored"), Value::integer(static_cast<int64_t>(n)), keyword("placeholders"),
                   image::stubs()});
}

}  // namespace

void note_baseline() {
  std::call_once(baseline_once, [] {
    for (Namespace* ns : all_ns()) baseline().insert(std::string(ns->name_str()));
  });
}

std::vector<std::string> child_namespaces() {
  note_baseline();
  std::vector<std::string> out{"user"};
  for (Namespace* ns : all_ns()) {
    const std::string name(ns->name_str());
    if (name == "user" || baseline().contains(name)) continue;
    if (name.starts_with("clojure.") || name.starts_with("kelp.") || name.starts_with("orrery.") ||
        name.starts_with("nrepl."))
      continue;
    out.push_back(name);
  }
  // "user" is pushed whether or not it is loaded, and it stays first; the rest sort by name, so
  // app and zed loaded late give ["user" "app" "zed"].
  std::sort(out.begin() + 1, out.end());
  return out;
}

std::vector<Value> data_vars(const std::vector<std::string>& ns_names) {
  std::vector<Value> out;
  for (const std::string& name : ns_names) {
    Namespace* ns = find_ns(name);
    if (!ns) continue;
    std::vector<std::pair<std::string, Value>> vars;
    for (const auto& [sym, v] : ns->mappings()) {
      if (!v.is(Kind::Var)) continue;
      const Var& var = as_var(v);
      // Skips vars referred from other namespaces, unbound vars and macros, so a var is listed
      // under its own namespace and not under one it was referred into.
      if (var.ns() != ns || !var.has_root() || var.is_macro()) continue;
      const Value root = var.root();
      // A protocol is a map the code makes again; only an unsorted map can be one.
      if (root.is(Kind::Fn) || ((root.is(Kind::ArrayMap) || root.is(Kind::HashMap)) && types::find_protocol(root)))
        continue;
      vars.emplace_back(std::string(var.sym().as<Symbol>().name()), v);
    }
    // Vars sort by name within a namespace; namespaces keep the order of ns_names.
    std::sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, v] : vars) out.push_back(std::move(v));
  }
  return out;
}

Value op(const Value& k, const Value& args) {
  try {
    if (k == keyword("save")) return save(args);
    if (k == keyword("restore")) return restore(args);
    return error_map("Unknown world op " + pr_str(k));
  } catch (...) {
    return error_map(current_exception_message());
  }
}

}  // namespace kelp::rt::world_rt
