// A Starlark interpreter in the language's default dialect (no while, no
// recursion, no set; no if/for at top level, no reassignment of globals).
//
//   Thread thread("fetch");
//   thread.SetMaxSteps(100000);
//   ASSIGN_OR_RETURN(StringDict globals,
//                    ExecFile(thread, "fetch.star", code, predeclared));
//
// A Thread runs one program at a time on the calling OS thread; Cancel may be
// called from any thread. Globals returned by ExecFile are frozen.
//
// Bounded for outside input: nesting past 400 levels (or chains of 2000
// operators, suffixes or clauses) is a syntax error, a chain of calls past
// 400 frames fails, and values of any depth print, freeze, hash and are
// released without recursion.
//
// Values that hold each other (a function and its module's globals, a
// closure and its cell, a list holding itself) are collected when no
// program runs on any thread: at the end of a run that made new ones, and
// at a Thread's end. Host code must not walk or change Starlark values on
// one thread while another thread ends a run or a Thread.
#ifndef KESTROVA_LIB_STARLARK_STARLARK_H_
#define KESTROVA_LIB_STARLARK_STARLARK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/starlark/value.h"

namespace kestrova::lib::starlark {

// One frame of a backtrace, outermost first.
struct CallFrame {
  std::string name;      // "<toplevel>", a function name or a built-in's name
  std::string position;  // "file:line:col", or "<builtin>"
};

// Payload of every run-time error (Error::As<EvalError>()).
struct EvalError {
  std::string msg;
  std::vector<CallFrame> stack;
  // "Traceback (most recent call last):\n  pos: in name\n...Error: msg".
  std::string Backtrace() const;
};

// Default hardening limits of one thread.
inline constexpr uint64_t kDefaultMaxAlloc = uint64_t{1} << 30;  // bytes
inline constexpr uint64_t kMaxStringBytes = uint64_t{64} << 20;  // one string
inline constexpr uint64_t kMaxSequenceLen = uint64_t{8} << 20;   // one list/tuple

class Thread {
 public:
  explicit Thread(std::string name = "");
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  const std::string& name() const { return name_; }
  // Execution steps allowed; 0 means no limit.
  void SetMaxSteps(uint64_t n) { max_steps_ = n; }
  uint64_t Steps() const { return steps_; }
  // Bytes the thread may allocate for strings and containers, summed over
  // its life.
  void SetMaxAlloc(uint64_t n) { max_alloc_ = n; }

  // Stops the running program at its next step with
  // "Starlark computation cancelled: <reason>". Thread-safe; the first
  // reason wins.
  void Cancel(std::string reason);

  // Where print() writes; unset, it writes the line to standard error.
  void SetPrint(std::function<void(Thread&, std::string_view)> fn) { print_ = std::move(fn); }
  // Resolves load(); unset, every load fails.
  void SetLoad(std::function<Result<StringDict>(Thread&, const std::string&)> fn) {
    load_ = std::move(fn);
  }

  // Internal, for the evaluator.
  struct Impl;
  Impl* impl() { return impl_.get(); }
  // Counts one step; throws when stopped. Inline: it runs for every
  // statement, call and operator. With no limit (0), max_steps_ - 1 is the
  // largest count, which is never passed.
  void Step() {
    if (++steps_ > max_steps_ - 1 || cancelled.load(std::memory_order_relaxed)) StepSlow();
  }
  void Alloc(uint64_t bytes);  // counts allocation; throws when over
  std::atomic<bool> cancelled{false};
  std::function<void(Thread&, std::string_view)> print_;
  std::function<Result<StringDict>(Thread&, const std::string&)> load_;

 private:
  friend struct Impl;
  void StepSlow();
  std::string name_;
  uint64_t max_steps_ = 0;
  uint64_t steps_ = 0;
  uint64_t max_alloc_ = kDefaultMaxAlloc;
  uint64_t alloc_ = 0;
  std::mutex mu_;
  std::string reason_;
  std::unique_ptr<Impl> impl_;
};

// Compiles and runs a file. An undefined name or a syntax error fails before
// anything runs, with "file:line:col: message"; a run-time error fails with
// "file:line:col: message" and an EvalError payload.
Result<StringDict> ExecFile(Thread& thread, std::string_view filename, std::string_view source,
                            const StringDict& predeclared);

// Evaluates one expression.
Result<Value> Eval(Thread& thread, std::string_view filename, std::string_view expr,
                   const StringDict& predeclared);

// Calls a callable value (function or built-in).
Result<Value> Call(Thread& thread, const Value& fn, std::span<const Value> args,
                   const Kwargs& kwargs = {});

// The argument error texts of the built-ins, for host functions: checks that
// `fn` got between min and max positional arguments and no keywords.
Status CheckPositional(std::string_view fn, std::span<const Value> args, const Kwargs& kwargs,
                       size_t min, size_t max);

}  // namespace kestrova::lib::starlark

#endif  // KESTROVA_LIB_STARLARK_STARLARK_H_
