/*
 * Two accessors each return a reference to a set of name strings that is built once, on the first
 * call, as a function-local static, and is only read after that. Every caller shares that one set.
 * The first set holds forms for definitions, bindings, branches, loops, exceptions and namespaces.
 * The second holds names for printing, sequences, collections, predicates, arithmetic, comparison,
 * atoms and futures, function combinators and documentation lookup.
 */
#include "orrery/text/core_names.hpp"

namespace orrery::text {

const std::set<std::string>& kelp_special_forms() {
  // A function-local static is initialised once even when first calls race, so no caller sees a
  // half-built set, and the reference stays valid until the program exits.
  static const std::set<std::string> forms = {
      "def", "defn", "defn-", "defmacro", "defmulti", "defmethod", "defprotocol", "defrecord", "deftype",
      "definterface", "defonce", "let", "loop", "recur", "binding", "with-open", "with-local-vars", "with-redefs",
      "with-out-str", "with-in-str", "if", "if-not", "if-let", "when", "when-not", "when-let", "when-first",
      "when-some", "if-some", "cond", "condp", "case", "do", "fn", "fn*", "doseq", "dotimes", "for", "while", "try",
      "catch", "finally", "throw", "ns", "in-ns", "require", "use", "import", "refer", "quote", "var", "set!"};
  return forms;
}

const std::set<std::string>& shared_builtins() {
  // Operator symbols such as "+", "==" and "not=" sit beside word names, so a lookup matches a
  // whole token exactly as written, with no case folding and no prefix matching.
  static const std::set<std::string> names = {
      "println", "print", "prn", "pr", "printf", "read-line", "read-string", "slurp", "spit", "map", "filter",
      "reduce", "remove", "take", "drop", "take-while", "drop-while", "concat", "into", "assoc", "dissoc", "get",
      "get-in", "assoc-in", "update", "update-in", "conj", "disj", "contains?", "count", "empty?", "seq", "first",
      "rest", "next", "last", "nth", "peek", "pop", "cons", "vec", "set", "hash-map", "vector", "list", "keys",
      "vals", "select-keys", "zipmap", "merge", "merge-with", "sort", "sort-by", "group-by", "partition",
      "partition-by", "flatten", "distinct", "reverse", "interleave", "interpose", "keep", "nil?", "some?", "true?",
      "false?", "string?", "number?", "integer?", "float?", "boolean?", "keyword?", "symbol?", "fn?", "vector?",
      "map?", "set?", "seq?", "list?", "coll?", "pos?", "neg?", "zero?", "even?", "odd?", "+", "-", "*", "/", "inc",
      "dec", "max", "min", "quot", "rem", "mod", "abs", "=", "==", "not=", "<", "<=", ">", ">=", "not", "and", "or",
      "atom", "deref", "swap!", "reset!", "swap-vals!", "reset-vals!", "future", "promise", "deliver", "realized?",
      "delay", "force", "apply", "partial", "comp", "constantly", "identity", "juxt", "memoize", "complement", "doc",
      "source", "apropos", "dir", "find-doc", "format", "str"};
  return names;
}

}  // namespace orrery::text
