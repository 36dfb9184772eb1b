/*
 * Creates the clojure.core and user namespaces once per process and interns clojure.core's
 * standard vars in core with their root values, keeping the var handles in a CoreVars record.
 * core_var gives each var :ns and :name metadata, plus :dynamic true when it is dynamic.
 * core_vars() hands out that record, and current_ns() reads *ns* through it. Both dereference the
 * global pointer set at the end of init_core_vars, so init_core_vars must have run before either
 * is called.
 */
#include "kelp/rt/core_vars.hpp"

#include <mutex>

#include "kelp/data/list.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/sorted.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/rt/io.hpp"

namespace kelp::rt {

namespace {
// Null until init_core_vars has filled every field of the record. It is assigned only as the last
// step.
CoreVars* g_vars = nullptr;

// Interns name in core, binds its root, sets its dynamic flag and then replaces the var's metadata
// with a fresh map. It returns the var value, which is what CoreVars stores.
Value core_var(Namespace* core, std::string_view name, Value root, bool dynamic) {
  Value v = core->intern(symbol(name));
  Var& var = as_var(v);
  var.bind_root(std::move(root));
  var.set_dynamic(dynamic);
  Value meta = make_map({keyword("ns"), ns_value(core), keyword("name"), symbol(name)});
  // Non-dynamic vars such as *clojure-version* get only :ns and :name.
  if (dynamic) meta = assoc(meta, keyword("dynamic"), Value::boolean(true));
  var.set_meta(std::move(meta));
  return v;
}
}  // namespace

const CoreVars& core_vars() { return *g_vars; }

void init_core_vars() {
  // call_once makes concurrent first callers wait for one initialisation. Every later call does
  // nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    auto* cv = new CoreVars();
    Namespace* core = create_ns("clojure.core");
    Namespace* user = create_ns("user");
    cv->core = core;
    cv->user = user;
    // The root of *ns* is the user namespace, not core, so code run without a binding is in user.
    cv->ns = core_var(core, "*ns*", ns_value(user), true);
    // *out*, *err* and *in* wrap file descriptors 1, 2 and 0.
    cv->out = core_var(core, "*out*", Value::adopt(new FdWriter(1)), true);
    cv->err = core_var(core, "*err*", Value::adopt(new FdWriter(2)), true);
    cv->in = core_var(core, "*in*", Value::adopt(new FdInput(0)), true);
    // Value() is nil, so these vars start unbound to any limit or history.
    cv->print_length = core_var(core, "*print-length*", Value(), true);
    cv->print_level = core_var(core, "*print-level*", Value(), true);
    cv->print_meta = core_var(core, "*print-meta*", Value::boolean(false), true);
    cv->print_readably = core_var(core, "*print-readably*", Value::boolean(true), true);
    cv->print_namespace_maps = core_var(core, "*print-namespace-maps*", Value::boolean(false), true);
    cv->print_dup = core_var(core, "*print-dup*", Value::boolean(false), true);
    cv->flush_on_newline = core_var(core, "*flush-on-newline*", Value::boolean(true), true);
    cv->warn_on_reflection = core_var(core, "*warn-on-reflection*", Value::boolean(false), true);
    cv->unchecked_math = core_var(core, "*unchecked-math*", Value::boolean(false), true);
    cv->assert_ = core_var(core, "*assert*", Value::boolean(true), true);
    cv->file = core_var(core, "*file*", make_string("NO_SOURCE_PATH"), true);
    cv->command_line_args = core_var(core, "*command-line-args*", Value(), true);
    cv->star1 = core_var(core, "*1", Value(), true);
    cv->star2 = core_var(core, "*2", Value(), true);
    cv->star3 = core_var(core, "*3", Value(), true);
    cv->stare = core_var(core, "*e", Value(), true);
    cv->data_readers = core_var(core, "*data-readers*", empty_map(), true);
    cv->default_data_reader_fn = core_var(core, "*default-data-reader-fn*", Value(), true);
    cv->read_eval = core_var(core, "*read-eval*", Value::boolean(true), true);
    cv->loaded_libs = core_var(core, "*loaded-libs*", Value(), true);
    cv->compile_files = core_var(core, "*compile-files*", Value::boolean(false), true);
    cv->compile_path = core_var(core, "*compile-path*", make_string("classes"), true);
    // The reader's hooks for resolving auto-resolved names and for reading without evaluating tags; kelp's reader
    // has none set.
    core_var(core, "*reader-resolver*", Value(), true);
    core_var(core, "*suppress-read*", Value(), true);
    // Not dynamic. The root is the map {:major 1 :minor 11 :incremental 1 :qualifier nil}.
    cv->clojure_version =
        core_var(core, "*clojure-version*",
                 make_map({keyword("major"), Value::integer(1), keyword("minor"), Value::integer(11),
                           keyword("incremental"), Value::integer(1), keyword("qualifier"), Value()}),
                 false);
    // The list (:kelp :clj) matches the features ReadOptions tries by default.
    cv->kelp_features = core_var(core, "*kelp-features*", make_list({keyword("kelp"), keyword("clj")}), false);
    g_vars = cv;
  });
}

// Falls back to the user namespace when *ns* derefs to anything that is not a namespace, for
// example nil.
Namespace& current_ns() {
  Value ns = as_var(g_vars->ns).deref();
  if (ns.is(Kind::Namespace)) return as_ns(ns);
  return *g_vars->user;
}

}  // namespace kelp::rt
