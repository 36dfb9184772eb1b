/*
 * Creates the kelp namespace orrery.plugin from one native function, form-at-caret, plus Clojure
 * source evaluated into the same namespace. That source defines defplugin, its *definitions*
 * collector, wrap-form and the effect functions. install must run before plugin code uses the
 * namespace; definitions_var calls it itself. The key functions return the namespaced keywords,
 * such as :orrery.plugin/effects, that the Clojure source reads from a ctx.
 */
#include "orrery/plugins/api.hpp"

#include <mutex>
#include <string>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/rt/loader.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"
#include "orrery/text/commands.hpp"

namespace orrery::plugins::api {

using kelp::Value;

namespace {

constexpr std::string_view NS = "orrery.plugin";

// What a snapshot map's text and caret are; a throw names what is missing.
text::Snapshot snapshot_of(const Value& m) {
  // Only :text and :caret are read. The selection is made empty at the caret, and any :sel-start
  // or :sel-end in the map is not read.
  const Value* t = kelp::is_map(m) ? kelp::get(m, kelp::keyword("text")) : nullptr;
  const Value* c = kelp::is_map(m) ? kelp::get(m, kelp::keyword("caret")) : nullptr;
  if (!t || !t->is(kelp::Kind::String) || !c || !c->is_int())
    kelp::rt::throw_illegal_argument("a snapshot is a map of :text, :caret, :sel-start and :sel-end");
  text::Snapshot s;
  s.text = kelp::to_u32(kelp::str_view(*t));
  // The caret is clamped to the text's length in code points, so a caret of 99 on "(a)" becomes 3
  // and -1 becomes 0.
  s.caret = std::clamp<int64_t>(c->as_int(), 0, static_cast<int64_t>(s.text.size()));
  s.sel_start = s.sel_end = s.caret;
  return s;
}

// (form-at-caret snapshot): the form Run Form would send, as {:text :start :end}, or nil.
Value form_at_caret(kelp::rt::Args a) {
  text::Snapshot s = snapshot_of(a[0]);
  // start and end are offsets into the UTF-32 text, which makes them code point positions.
  auto target = text::run_form(s.text, s.caret);
  if (!target) return Value();
  return kelp::make_map({kelp::keyword("text"), kelp::make_string(kelp::to_utf8(target->text)),
                         kelp::keyword("start"), Value::integer(target->start), kelp::keyword("end"),
                         Value::integer(target->end)});
}

// The rest is Clojure: the macro needs &form for the call's line, and the effect functions read best as code.
constexpr std::string_view SOURCE = R"clj((clojure.core/refer 'clojure.core)

(def ^:dynamic *definitions*
  "While Orrery loads a plugin file: an atom of the definitions its defplugin calls made. nil at any other time."
  nil)

(defn record-definition!
  "What defplugin expands to: records m (with the call's line) into *definitions*."
  [m line]
  (if-let [collector *definitions*]
    (do (swap! collector conj (if (map? m) (assoc m :orrery.plugin/line line) m))
        nil)
    (throw (ex-info "defplugin only runs while Orrery loads a plugin file" {}))))

(defmacro defplugin
  "Defines this file's plugin: a map of :id, :doc, :effects, and optionally :commands, :bindings, :hooks and
  :mcp-tools. A plugin file calls it once. The Plugins page of the guide (Open a Guide Page…) says what each key holds. Declared
  :effects are labels the effect functions check, not a sandbox: plugin code runs inside Orrery."
  [m]
  `(record-definition! ~m ~(:line (meta &form))))

(defn wrap-form
  "An edit op that puts open before the form at the caret and close after it, the caret moved on by open's
  length; nil when the caret is on no form."
  [snapshot open close]
  (when-let [{:keys [start end]} (form-at-caret snapshot)]
    {:edits [[start start open] [end end close]]
     :caret (+ (:caret snapshot) (count open))}))

(defn- check-effect! [ctx effect]
  (when-let [why (:orrery.plugin/refused ctx)]
    (throw (ex-info why {:orrery.plugin/effect effect})))
  (when-not (contains? (:orrery.plugin/effects ctx) effect)
    (throw (ex-info (str "this plugin didn't declare " effect) {:orrery.plugin/effect effect}))))

(defn- impl [ctx k]
  (or (get (:orrery.plugin/impl ctx) k)
      (throw (ex-info (str "this window has no " (name k) " for plugins") {}))))

(defn print!
  "Prints s on the console. Effect :console."
  [ctx s]
  (check-effect! ctx :console)
  ((impl ctx :print!) ctx (str s))
  nil)

(defn status!
  "Shows s on the status bar. Effect :console."
  [ctx s]
  (check-effect! ctx :console)
  ((impl ctx :status!) ctx (str s))
  nil)

(defn buffer-text
  "The text of the command's tab. Effect :buffer."
  [ctx]
  (check-effect! ctx :buffer)
  ((impl ctx :buffer-text) ctx))

(defn replace-text!
  "Replaces the whole text of the command's tab, as one undo step. Effect :buffer."
  [ctx text]
  (check-effect! ctx :buffer)
  ((impl ctx :replace-text!) ctx (str text))
  nil)

(defn open!
  "Opens path in a tab and answers its id; (assoc ctx :orrery.plugin/tab id) acts on it. Effect :buffer."
  [ctx path]
  (check-effect! ctx :buffer)
  ((impl ctx :open!) ctx (str path)))

(defn eval!
  "Evaluates code quietly in the tab's namespace and answers {:value :out :err}, with :error when it threw.
  Waits at most :timeout-ms (10000). Effect :eval."
  ([ctx code] (eval! ctx code {}))
  ([ctx code opts]
   (check-effect! ctx :eval)
   ((impl ctx :eval!) ctx (str code) (or opts {}))))

(defn repl!
  "Evaluates code at the console as if typed there and answers {:value :out}, with :error when it threw. Effect
  :eval."
  ([ctx code] (repl! ctx code {}))
  ([ctx code opts]
   (check-effect! ctx :eval)
   ((impl ctx :repl!) ctx (str code) (or opts {}))))
)clj";

}  // namespace

// call_once runs the setup a single time, and concurrent callers wait for it. form-at-caret is
// defined before SOURCE is evaluated because wrap-form in that source calls it.
void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    kelp::boot();
    kelp::rt::Namespace* ns = kelp::rt::create_ns(NS);
    kelp::lib::defn(ns, "form-at-caret", 1, 1, form_at_caret,
                    {"([snapshot])",
                     "The form around the caret, {:text :start :end}, or nil: the form Run Form would send, so inside "
                     "a (comment ...) block the form there that holds the caret."});
    // The code is evaluated in orrery.plugin under the source name orrery/plugin.clj.
    kelp::eval_string(SOURCE, "orrery/plugin.clj", NS);
    // Marks the namespace as loaded so that kelp's loader treats orrery.plugin as already present.
    kelp::rt::loader::mark_loaded(kelp::symbol(NS));
  });
}

// The var is found once and cached in a function-local static, whose initialisation C++ makes
// thread-safe. It relies on SOURCE having defined *definitions*.
kelp::rt::Var& definitions_var() {
  install();
  static kelp::rt::Var* var = [] {
    kelp::rt::Namespace* ns = kelp::rt::find_ns(NS);
    return &kelp::rt::as_var(ns->find_interned(kelp::symbol("*definitions*")));
  }();
  return *var;
}

// Each key is qualified by orrery.plugin, matching the :orrery.plugin/... keys that check-effect!,
// impl and record-definition! use in SOURCE.
Value effects_key() { return kelp::keyword(NS, "effects"); }
Value impl_key() { return kelp::keyword(NS, "impl"); }
Value tab_key() { return kelp::keyword(NS, "tab"); }
Value refused_key() { return kelp::keyword(NS, "refused"); }
Value line_key() { return kelp::keyword(NS, "line"); }

}  // namespace orrery::plugins::api
