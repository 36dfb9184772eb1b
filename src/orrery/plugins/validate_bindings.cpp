// The binding rules of the plugin validator: the keymap's own checks, then every key cell a binding matches walked
// through the keymap the way dispatch walks it, so that a binding that types, can never fire, never fires or
// takes a key from something else is named with the plainest chord where that happens.
#include "orrery/plugins/validate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <optional>
#include <tuple>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"

namespace orrery::plugins::validate::detail {

namespace {

using kelp::Value;
namespace km = keys::keymap;

const Value K_COMMAND = kelp::keyword("command"), K_OUTCOME = kelp::keyword("outcome"), K_THEN = kelp::keyword("then"),
            K_WINDOW = kelp::keyword("window"), K_EDITOR = kelp::keyword("editor"),
            K_CONSOLE = kelp::keyword("console");

// The chord fields the keymap accepts any collection for, with the keymap's sentence for a wrong one.
const std::array<std::pair<Value, std::string_view>, 4> SET_FIELDS = {{
    {kelp::keyword("keys"), ":keys isn't a set of key names"},
    {kelp::keyword("mods"), ":mods isn't a set"},
    {kelp::keyword("not"), ":not isn't a set"},
    {kelp::keyword("exact"), ":exact isn't a set"},
}};

struct Modifier {
  uint32_t mask;
  km::Mods mod;
};
constexpr std::array<Modifier, 5> MODIFIERS = {{
    {km::MASK_SHIFT, km::SHIFT},
    {km::MASK_CTRL, km::CTRL},
    {km::MASK_ALT, km::ALT},
    {km::MASK_SUPER, km::SUPER},
    {km::MASK_META, km::META},
}};

// Every state of the five modifiers, fewest held first and, among as many, those without Meta first: the first
// cell a message names is the plainest chord.
const std::vector<uint32_t>& states() {
  static const std::vector<uint32_t> out = [] {
    std::vector<unsigned> subsets(1u << MODIFIERS.size());
    std::iota(subsets.begin(), subsets.end(), 0u);
    const unsigned meta = 1u << 4;
    std::stable_sort(subsets.begin(), subsets.end(), [&](unsigned a, unsigned b) {
      return std::tuple(std::popcount(a), (a & meta) != 0) < std::tuple(std::popcount(b), (b & meta) != 0);
    });
    std::vector<uint32_t> masks;
    for (unsigned s : subsets) {
      uint32_t mask = 0;
      for (size_t i = 0; i < MODIFIERS.size(); ++i)
        if (s & (1u << i)) mask |= MODIFIERS[i].mask;
      masks.push_back(mask);
    }
    return masks;
  }();
  return out;
}

struct Cell {
  std::string key;
  uint32_t value;
  uint32_t state;
};

std::string chord_of(const Cell& cell, std::string_view os) {
  km::Chord c;
  c.key = cell.key;
  for (const auto& m : MODIFIERS)
    if (cell.state & m.mask) c.mods |= m.mod;
  return km::chord_label(c, os);
}

// Tab and ISO_Left_Tab are here although the keymap has no name for them, so that naming them later opens no hole.
bool is_typing_value(uint32_t v) {
  return v < 0x100 || v == 0xff0d || v == 0xff8d || v == 0xff09 || v == 0xfe20 || v == 0xff08;
}

const km::Holds ALL_HOLD = [](std::string_view) { return true; };

bool matches(const Other& o, const Cell& cell) { return km::matches(o.binding, cell.value, cell.state, ALL_HOLD); }

enum class How { always, sometimes };
struct Step {
  How how;
  const Other* by;
};

// Who takes the cell's key among `bindings`, in dispatch order. A fixed :to-gtk ends the walk, or with a :when
// lets the key past sometimes; a binding with a :when, or whose command may pass, takes it sometimes; the first
// other one takes it always, unless something before it could have passed it on.
std::vector<Step> walk(const std::vector<const Other*>& bindings, const Cell& cell, const BindingContext& ctx) {
  std::vector<Step> out;
  bool could_pass = false;
  for (const Other* o : bindings) {
    const km::Binding& b = o->binding;
    if (!matches(*o, cell)) continue;
    if (b.outcome == km::Outcome::to_gtk) {
      if (b.when.empty()) break;
      could_pass = true;
      continue;
    }
    auto known = ctx.commands.find(b.command);
    if (!b.when.empty() || (known != ctx.commands.end() && known->second.passes)) {
      out.push_back({How::sometimes, o});
      could_pass = true;
      continue;
    }
    out.push_back({could_pass ? How::sometimes : How::always, o});
    break;
  }
  return out;
}

const Other* always_of(const std::vector<Step>& steps) {
  for (const auto& s : steps)
    if (s.how == How::always) return s.by;
  return nullptr;
}

const Other* first_with_command(const std::vector<const Other*>& bindings, const Cell& cell) {
  for (const Other* o : bindings)
    if (!o->binding.command.empty() && matches(*o, cell)) return o;
  return nullptr;
}

enum class Kind { unreachable, partly, dead, sometimes, takes };
struct Finding {
  Kind kind;
  const Other* other;
  size_t cell;
};

void add_walk(const std::vector<Step>& steps, size_t cell, std::vector<Finding>& out) {
  for (const auto& s : steps) {
    Kind kind = s.how == How::sometimes ? Kind::sometimes : s.by->plugin.empty() ? Kind::unreachable : Kind::dead;
    out.push_back({kind, s.by, cell});
  }
}

// The request's keymap split the ways the rules read it.
struct Lists {
  std::vector<const Other*> window_all, window_earlier, window_builtin, editor_all, editor_earlier, editor_builtin;
};

Lists lists_of(const BindingContext& ctx) {
  Lists l;
  for (const auto& o : ctx.window) {
    l.window_all.push_back(&o);
    (o.plugin.empty() ? l.window_builtin : l.window_earlier).push_back(&o);
  }
  for (const auto& o : ctx.editor) {
    l.editor_all.push_back(&o);
    (o.plugin.empty() ? l.editor_builtin : l.editor_earlier).push_back(&o);
  }
  return l;
}

// The window sees every key first, so an editor binding is checked against the whole window keymap before the
// editor's; a plugin's window binding comes ahead of the built-in ones, so it can only take keys from them.
std::vector<Finding> cell_findings(const Cell& cell, size_t index, bool editor_scope, const Lists& l,
                                   const BindingContext& ctx) {
  std::vector<Finding> out;
  auto take = [&](const Other* o) {
    if (o) out.push_back({Kind::takes, o, index});
  };
  if (editor_scope) {
    auto window = walk(l.window_all, cell, ctx);
    add_walk(window, index, out);
    if (const Other* first = always_of(window)) {
      // Whether the window's own keys lose the binding this cell must not depend on an unrelated plugin.
      if (!first->plugin.empty())
        if (const Other* builtin = always_of(walk(l.window_builtin, cell, ctx)))
          out.push_back({Kind::unreachable, builtin, index});
    } else {
      auto editor = walk(l.editor_earlier, cell, ctx);
      add_walk(editor, index, out);
      if (!always_of(editor)) take(first_with_command(l.editor_builtin, cell));
    }
  } else {
    auto window = walk(l.window_earlier, cell, ctx);
    add_walk(window, index, out);
    if (!always_of(window)) {
      take(first_with_command(l.window_builtin, cell));
      take(first_with_command(l.editor_all, cell));
    }
  }
  if (std::any_of(out.begin(), out.end(), [](const Finding& f) { return f.kind == Kind::unreachable; }))
    std::erase_if(out, [](const Finding& f) { return f.kind == Kind::sometimes; });
  return out;
}

std::string command_of(const Other& o) {
  return ":" + (o.binding.command.empty() ? std::string("outcome/handled") : o.binding.command);
}

std::string who(const Other& o) {
  return o.plugin.empty() ? "the built-in " + command_of(o) : "plugin " + o.plugin + "'s binding of " + command_of(o);
}

std::string message(const Finding& f) {
  const Other& o = *f.other;
  switch (f.kind) {
    case Kind::unreachable:
      return "can never fire: the window's " + command_of(o) + " takes it first; bind it in :window scope";
    case Kind::partly:
      return "doesn't fire on that chord: the window's " + command_of(o) +
             " takes it first; the binding's other chords work";
    case Kind::dead: return "never fires: " + who(o) + " takes that chord first, and " + o.plugin + " loads first";
    case Kind::sometimes: return "takes that chord only when " + who(o) + " doesn't";
    case Kind::takes: return "takes that chord from " + who(o);
  }
  return {};
}

// The rules over every key cell of a binding that passed the keymap's checks.
void cell_rules(const km::Binding& b, const std::string& n, bool editor_scope, const Lists& l,
                const BindingContext& ctx, Answer& answer) {
  std::vector<Cell> cells;
  const auto names = b.names();
  for (size_t k = 0; k < names.size(); ++k) {
    if (!b.values[k]) continue;
    for (uint32_t state : states())
      if (km::matches(b, b.values[k], state, ALL_HOLD)) cells.push_back({names[k], b.values[k], state});
  }
  auto label = [&](size_t cell) { return "binding " + n + " (" + chord_of(cells[cell], ctx.os) + ") "; };

  for (size_t i = 0; i < cells.size(); ++i)
    if (is_typing_value(cells[i].value) && !(cells[i].state & (km::MASK_CTRL | km::MASK_META))) {
      answer.problems.push_back(label(i) + "would take a key you type; hold Cmd/Ctrl");
      return;
    }

  std::vector<Finding> kept;
  size_t lost = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    auto found = cell_findings(cells[i], i, editor_scope, l, ctx);
    if (std::any_of(found.begin(), found.end(), [](const Finding& f) { return f.kind == Kind::unreachable; })) ++lost;
    for (const auto& f : found) {
      bool seen = std::any_of(kept.begin(), kept.end(), [&](const Finding& k) {
        return k.kind == f.kind && k.other->binding.command == f.other->binding.command &&
               k.other->plugin == f.other->plugin;
      });
      if (!seen) kept.push_back(f);
    }
  }
  for (auto& f : kept) {
    if (f.kind == Kind::unreachable && lost < cells.size()) f.kind = Kind::partly;
    auto& out = f.kind == Kind::unreachable ? answer.problems : answer.warnings;
    out.push_back(label(f.cell) + message(f));
  }
}

// A lazy sequence where the keymap takes a collection would be walked to its end, which may never come.
std::optional<std::string> lazy_field(const Value& m) {
  std::vector<Value> chords = {m};
  if (const Value* then = kelp::get(m, K_THEN); then && then->is(kelp::Kind::Vector))
    then->obj()->each([&](const Value& c) {
      chords.push_back(c);
      return true;
    });
  for (const Value& c : chords)
    for (const auto& [k, sentence] : SET_FIELDS)
      if (const Value* v = kelp::get(c, k); v && v->is(kelp::Kind::Seq)) return std::string(sentence);
  return std::nullopt;
}

void check_binding(const Value& m, size_t i, const std::set<std::string>& ids, const Lists& l,
                   const BindingContext& ctx, Answer& answer) {
  const std::string n = std::to_string(i);
  if (!kelp::is_map(m)) {
    answer.problems.push_back("binding " + n + " isn't a map");
    return;
  }
  if (auto lazy = lazy_field(m)) {
    answer.problems.push_back("bindings: binding " + n + " " + *lazy);
    return;
  }
  const Value* command = kelp::get(m, K_COMMAND);
  std::string command_text;
  if (command && kelp::is_keyword(*command)) {
    const auto& k = command->as<kelp::Keyword>();
    command_text = k.has_ns() ? std::string(k.ns()) + "/" + std::string(k.name()) : std::string(k.name());
  }
  auto known = ctx.commands.find(command_text);
  const Value scope = known != ctx.commands.end() ? known->second.scope : Value();
  const auto& conditions = scope.identical(K_WINDOW)   ? ctx.window_conditions
                           : scope.identical(K_EDITOR) ? ctx.editor_conditions
                                                       : ctx.all_conditions;
  auto own = km::problems(kelp::make_vector({m}), ids, conditions);
  for (const auto& p : own) {
    const std::string first = "binding 0";
    answer.problems.push_back("bindings: binding " + n + (p.starts_with(first) ? p.substr(first.size()) : " " + p));
  }
  if (!own.empty()) return;
  if (kelp::get(m, K_OUTCOME)) {
    answer.problems.push_back("binding " + n + " has an :outcome; a plugin binding runs a command");
    return;
  }
  const bool scope_ok = scope.identical(K_WINDOW) || scope.identical(K_EDITOR);
  if (!scope_ok) {
    // A bad scope of the plugin's own command is that command's problem.
    if (known == ctx.commands.end() || known->second.own) return;
    answer.problems.push_back("binding " + n + " runs " + printed(*command) + ", a " + printed(scope) +
                              " command, and the " + (scope.identical(K_CONSOLE) ? "console" : printed(scope)) +
                              " has no keymap");
    return;
  }
  if (auto b = km::to_binding(m)) cell_rules(*b, n, scope.identical(K_EDITOR), l, ctx, answer);
}

}  // namespace

void check_bindings(const Value& bindings, const BindingContext& ctx, Answer& answer) {
  if (!bindings.is(kelp::Kind::Vector)) {
    answer.problems.push_back(":bindings isn't a vector");
    return;
  }
  std::set<std::string> ids;
  for (const auto& [id, c] : ctx.commands) ids.insert(id);
  const Lists l = lists_of(ctx);
  size_t i = 0;
  bindings.obj()->each([&](const Value& m) {
    check_binding(m, i++, ids, l, ctx, answer);
    return true;
  });
}

}  // namespace orrery::plugins::validate::detail
