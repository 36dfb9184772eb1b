/*
 * Builds a fixed exception class hierarchy from a table of name and parent pairs into a registry
 * that is made on first use and looked up by full or simple name. A Throwable value carries its
 * class, a unique serial number, a message, ex-data and a cause, and a Thrown wraps any value to
 * unwind the C++ stack. as_throwable turns whatever C++ exception is in flight into one Throwable
 * value, so `catch` sees one kind of thing. A ValueError's value can be made at throw time by
 * keep_value_error_frames and parked in a thread-local slot; as_throwable then hands back that
 * same value.
 */
#include "kelp/rt/throwable.hpp"

#include <atomic>

#include <new>
#include <utility>
#include <unordered_map>

#include "kelp/data/error.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/read/reader.hpp"

namespace kelp::rt {

namespace {

// name, parent (by full name). Parents come before children.
constexpr std::pair<const char*, const char*> CLASS_TABLE[] = {
    {"java.lang.Throwable", nullptr},
    {"java.lang.Exception", "java.lang.Throwable"},
    {"java.lang.Error", "java.lang.Throwable"},
    {"java.lang.RuntimeException", "java.lang.Exception"},
    {"java.lang.IllegalArgumentException", "java.lang.RuntimeException"},
    {"java.lang.NumberFormatException", "java.lang.IllegalArgumentException"},
    {"clojure.lang.ArityException", "java.lang.IllegalArgumentException"},
    {"java.util.regex.PatternSyntaxException", "java.lang.IllegalArgumentException"},
    {"java.util.IllegalFormatException", "java.lang.IllegalArgumentException"},
    {"java.util.UnknownFormatConversionException", "java.util.IllegalFormatException"},
    {"java.util.IllegalFormatConversionException", "java.util.IllegalFormatException"},
    {"java.util.MissingFormatArgumentException", "java.util.IllegalFormatException"},
    {"java.lang.IllegalStateException", "java.lang.RuntimeException"},
    {"java.lang.ClassCastException", "java.lang.RuntimeException"},
    {"java.lang.NullPointerException", "java.lang.RuntimeException"},
    {"java.lang.ArithmeticException", "java.lang.RuntimeException"},
    {"java.lang.IndexOutOfBoundsException", "java.lang.RuntimeException"},
    {"java.lang.ArrayIndexOutOfBoundsException", "java.lang.IndexOutOfBoundsException"},
    {"java.lang.StringIndexOutOfBoundsException", "java.lang.IndexOutOfBoundsException"},
    {"java.lang.UnsupportedOperationException", "java.lang.RuntimeException"},
    {"java.util.NoSuchElementException", "java.lang.RuntimeException"},
    {"java.util.ConcurrentModificationException", "java.lang.RuntimeException"},
    {"java.time.DateTimeException", "java.lang.RuntimeException"},
    {"java.time.format.DateTimeParseException", "java.time.DateTimeException"},
    {"clojure.lang.ExceptionInfo", "java.lang.RuntimeException"},
    {"clojure.lang.LispReader$ReaderException", "java.lang.RuntimeException"},
    {"clojure.lang.EdnReader$ReaderException", "java.lang.RuntimeException"},
    {"clojure.lang.Compiler$CompilerException", "java.lang.RuntimeException"},
    {"java.util.concurrent.CancellationException", "java.lang.IllegalStateException"},
    {"java.lang.InterruptedException", "java.lang.Exception"},
    {"java.lang.CloneNotSupportedException", "java.lang.Exception"},
    {"java.util.concurrent.ExecutionException", "java.lang.Exception"},
    {"java.util.concurrent.TimeoutException", "java.lang.Exception"},
    {"java.io.IOException", "java.lang.Exception"},
    {"java.io.FileNotFoundException", "java.io.IOException"},
    {"java.io.EOFException", "java.io.IOException"},
    {"java.lang.ReflectiveOperationException", "java.lang.Exception"},
    {"java.lang.ClassNotFoundException", "java.lang.ReflectiveOperationException"},
    {"java.lang.NoSuchFieldException", "java.lang.ReflectiveOperationException"},
    {"java.lang.NoSuchMethodException", "java.lang.ReflectiveOperationException"},
    {"java.lang.AssertionError", "java.lang.Error"},
    {"java.lang.VirtualMachineError", "java.lang.Error"},
    {"java.lang.StackOverflowError", "java.lang.VirtualMachineError"},
    {"java.lang.OutOfMemoryError", "java.lang.VirtualMachineError"},
    {"java.lang.LinkageError", "java.lang.Error"},
    {"java.lang.ExceptionInInitializerError", "java.lang.LinkageError"},
    {"java.lang.IncompatibleClassChangeError", "java.lang.LinkageError"},
    {"java.lang.IllegalAccessError", "java.lang.IncompatibleClassChangeError"},
    {"java.lang.NoClassDefFoundError", "java.lang.LinkageError"},
    {"java.util.MissingFormatWidthException", "java.util.IllegalFormatException"},
    {"java.util.FormatFlagsConversionMismatchException", "java.util.IllegalFormatException"},
    {"java.util.IllegalFormatPrecisionException", "java.util.IllegalFormatException"},
    {"java.util.IllegalFormatFlagsException", "java.util.IllegalFormatException"},
    {"java.util.DuplicateFormatFlagsException", "java.util.IllegalFormatException"},
    {"java.io.UncheckedIOException", "java.lang.RuntimeException"},
    {"java.lang.SecurityException", "java.lang.RuntimeException"},
    {"java.lang.NegativeArraySizeException", "java.lang.RuntimeException"},
    {"java.lang.ArrayStoreException", "java.lang.RuntimeException"},
    {"java.lang.ThreadDeath", "java.lang.Error"},
};

// by_name maps both the full and the simple name of each class; emplace keeps the first entry for
// a key, so a later class with an already-used name would not replace it.
struct Registry {
  std::vector<const ExceptionClass*> all;
  std::unordered_map<std::string_view, const ExceptionClass*> by_name;  // full and simple names

  Registry() {
    for (const auto& [name, parent] : CLASS_TABLE) {
      // at() throws when the parent is not registered yet, which is why the table lists parents
      // before children. The string_view keys point into the heap ExceptionClass's own name, and
      // those objects are never freed, so the keys stay valid.
      auto* c = new ExceptionClass{name, parent ? by_name.at(parent) : nullptr};
      all.push_back(c);
      by_name.emplace(c->name, c);
      by_name.emplace(c->simple_name(), c);
    }
  }
};

// Never destroyed: threads still unwinding when the process exits may look classes up.
const Registry& registry() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const Registry* r = new Registry();
  return *r;
}

}  // namespace

// "java.lang.IllegalArgumentException" gives "IllegalArgumentException", and
// "clojure.lang.LispReader$ReaderException" gives "LispReader$ReaderException"; a name without a
// dot is answered whole.
std::string_view ExceptionClass::simple_name() const {
  std::string_view n = name;
  size_t dot = n.rfind('.');
  return dot == std::string_view::npos ? n : n.substr(dot + 1);
}

// Both spellings resolve to the same object, because the registry keys each class under both
// names; unknown names give null.
const ExceptionClass* exception_class(std::string_view name) {
  const auto& r = registry();
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second;
}

// Walks the super chain from cls itself up to the root, so a class counts as its own subclass; a
// null cls answers false.
bool is_subclass(const ExceptionClass* cls, const ExceptionClass* ancestor) {
  for (; cls; cls = cls->super)
    if (cls == ancestor) return true;
  return false;
}

const std::vector<const ExceptionClass*>& exception_classes() { return registry().all; }

namespace {
// Starts at 1; relaxed ordering is enough because only uniqueness of each number matters, not its
// order against other memory.
std::atomic<uint64_t> next_serial{1};
}  // namespace

Throwable::Throwable(const ExceptionClass* cls, Value message, Value data, Value cause)
    : Object(Kind::Throwable, 0),
      cls_(cls),
      serial_(next_serial.fetch_add(1, std::memory_order_relaxed)),
      message_(std::move(message)),
      data_(std::move(data)),
      cause_(std::move(cause)) {}

namespace {
// The exception value a ValueError made for itself when it was thrown, until it is caught.
thread_local Value tl_value_error_exception;
}  // namespace

// Frees the frames that keep_frames handed over; the Throwable owns them from then on.
Throwable::~Throwable() { delete frames_.load(std::memory_order_acquire); }

// The compare-and-swap succeeds only while no frames are stored, so the first caller wins. On
// success, ownership moves to the Throwable through release(); otherwise the unique_ptr frees the
// offered frames when it goes out of scope. A null f is ignored.
void Throwable::keep_frames(std::unique_ptr<CapturedFrames> f) const {
  const CapturedFrames* none = nullptr;
  if (f && frames_.compare_exchange_strong(none, f.get(), std::memory_order_acq_rel)) f.release();
}

// Built on the first call and cached in the mutable what_. For example, an ArithmeticException
// with message "Divide by zero" gives "java.lang.ArithmeticException: Divide by zero"; a nil or
// non-string message gives the class name alone.
const char* Thrown::what() const noexcept {
  if (what_.empty()) {
    if (ex_.is(Kind::Throwable)) {
      const auto& t = ex_.as<Throwable>();
      what_ = t.cls().name;
      if (t.message().is(Kind::String)) {
        what_ += ": ";
        what_ += str_view(t.message());
      }
    } else {
      what_ = "thrown value";
    }
  }
  return what_.c_str();
}

namespace {
// An unknown class name falls back to RuntimeException instead of giving null.
const ExceptionClass* class_or_runtime(std::string_view cls) {
  const ExceptionClass* c = exception_class(cls);
  return c ? c : exception_class("java.lang.RuntimeException");
}
}  // namespace

Value make_throwable(const ExceptionClass* cls, Value message, Value data, Value cause) {
  return Value::adopt(new Throwable(cls, std::move(message), std::move(data), std::move(cause)));
}

Value make_throwable(std::string_view cls, std::string_view message, Value data, Value cause) {
  return make_throwable(class_or_runtime(cls), make_string(message), std::move(data), std::move(cause));
}

Value make_ex_info(std::string_view message, Value data, Value cause) {
  // ex-info with nil data still gets a map, so ex-data of an ExceptionInfo is always a map.
  if (data.is_nil()) data = empty_map();
  return make_throwable(exception_class("clojure.lang.ExceptionInfo"), make_string(message), std::move(data),
                        std::move(cause));
}

void throw_value(Value ex) { throw Thrown(std::move(ex)); }
void throw_error(std::string_view cls, std::string_view message) { throw Thrown(make_throwable(cls, message)); }
void throw_illegal_argument(std::string_view m) { throw_error("java.lang.IllegalArgumentException", m); }
void throw_illegal_state(std::string_view m) { throw_error("java.lang.IllegalStateException", m); }
void throw_class_cast(std::string_view m) {
  // The JVM never fails to cast nil: nil goes on to the first use that needs an object, which throws
  // NullPointerException. Every refusal of nil as a given class is that failure here.
  constexpr std::string_view nil_cast = "class nil cannot be cast to class ";
  // Example: "class nil cannot be cast to class java.lang.Number (x)" takes the text up to the
  // first space after the prefix, "java.lang.Number". It then throws NullPointerException "Cannot
  // use nil where a java.lang.Number is needed."
  if (m.starts_with(nil_cast)) {
    std::string_view to = m.substr(nil_cast.size());
    to = to.substr(0, to.find(' '));
    throw_error("java.lang.NullPointerException", "Cannot use nil where a " + std::string(to) + " is needed.");
  }
  throw_error("java.lang.ClassCastException", m);
}
void throw_unsupported(std::string_view m) { throw_error("java.lang.UnsupportedOperationException", m); }
void throw_arithmetic(std::string_view m) { throw_error("java.lang.ArithmeticException", m); }
void throw_index_out_of_bounds(std::string_view m) { throw_error("java.lang.IndexOutOfBoundsException", m); }
void throw_null_pointer(std::string_view m) { throw_error("java.lang.NullPointerException", m); }

// Anything thrown while building the value falls to the catch-all, which keeps the promise never
// to throw.
std::string current_exception_message() {
  try {
    Value ex = as_throwable(std::current_exception());
    const Throwable& t = ex.as<Throwable>();
    return t.message().is(Kind::String) ? std::string(str_view(t.message())) : std::string(t.cls().simple_name());
  } catch (...) {
    return "unknown error";
  }
}

// Rethrows the stored exception so the catch clauses can sort it by type. Thrown must be caught
// before std::exception, which it derives from; otherwise its value would be lost and replaced by
// a RuntimeException made from its what() text.
Value as_throwable(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Thrown& t) {
    return t.value();
  } catch (const ValueError& v) {
    // When the ValueError made its value at throw time, that same value, with the frames on_throw
    // kept, is returned. The exchange empties the slot so a later ValueError cannot pick it up.
    // Otherwise a fresh value is made from the error's class and message.
    if (v.kept_frames() && tl_value_error_exception.is(Kind::Throwable)) return std::exchange(tl_value_error_exception, {});
    return make_throwable(v.java_class(), v.what());
  } catch (const read::ReadError& r) {
    // The reader's position becomes ex-data under :clojure.error/line and :clojure.error/column.
    Value data = make_map({keyword("clojure.error", "line"), Value::integer(r.line),
                           keyword("clojure.error", "column"), Value::integer(r.column)});
    return make_throwable(exception_class("clojure.lang.LispReader$ReaderException"), make_string(r.what()),
                          std::move(data));
  } catch (const std::bad_alloc&) {
    // An allocation failure becomes OutOfMemoryError with the JVM's "Java heap space" message.
    return make_throwable("java.lang.OutOfMemoryError", "Java heap space");
  } catch (const std::exception& x) {
    return make_throwable("java.lang.RuntimeException", x.what());
  } catch (...) {
    return make_throwable("java.lang.RuntimeException", "unknown error");
  }
}

// The cause comes back unchanged when it is not a throwable, is already of the wrapper class, is
// not an Exception (an Error such as StackOverflowError), or is an InterruptedException, so
// interrupts keep their identity. Otherwise a NumberFormatException with message "bad" is wrapped
// with message "java.lang.NumberFormatException: bad" and kept as the cause.
Value reader_exception(std::string_view cls, const Value& cause) {
  const ExceptionClass* wrapper = exception_class(cls);
  if (!is_throwable(cause) || is_instance(cause, wrapper) || !is_instance(cause, exception_class("java.lang.Exception")) ||
      is_instance(cause, exception_class("java.lang.InterruptedException")))
    return cause;
  const Throwable& t = throwable(cause);
  std::string message = t.cls().name;
  if (t.message().is(Kind::String)) {
    message += ": ";
    message += str_view(t.message());
  }
  return make_throwable(wrapper, make_string(message), {}, cause);
}

bool is_instance(const Value& ex, const ExceptionClass* cls) {
  return ex.is(Kind::Throwable) && is_subclass(&ex.as<Throwable>().cls(), cls);
}

}  // namespace kelp::rt

namespace kelp::detail {

// Runs when a ValueError is thrown: it makes the exception value then, lets on_throw keep its
// frames or pause, and parks it for as_throwable. A false answer means the value will instead be
// built fresh when the error is caught, without the kept frames.
bool keep_value_error_frames(const std::string& java_class, const std::string& message) noexcept {
  try {
    Value ex = rt::make_throwable(java_class, message);
    rt::on_throw(ex);
    rt::tl_value_error_exception = std::move(ex);
    return true;
  } catch (...) {  // out of memory: the error goes on as it is
    return false;
  }
}

}  // namespace kelp::detail
