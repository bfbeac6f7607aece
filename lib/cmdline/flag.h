// Options of a command line, parsed the way users of common command-line
// tools expect: "--name value", "--name=value", "-n value", "-nvalue", combined
// short switches ("-vx"), "--" ending the options, and options mixed with
// positional arguments unless the set says otherwise.
//
//   FlagSet flags;
//   flags.BoolVar(&verbose, "verbose", false, "Verbose output").Short('v');
//   flags.Duration("timeout", std::chrono::seconds(30), "How long to wait");
//
// A Flag either writes through a pointer the caller owns (the ...Var forms,
// so two commands can share one value) or owns its value. Defaults are
// written at definition, as the parse would. Not thread-safe: define and
// parse on one thread, read afterwards.
#ifndef KESTROVA_LIB_CMDLINE_FLAG_H_
#define KESTROVA_LIB_CMDLINE_FLAG_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::lib::cmdline {

using base::Result;
using base::Status;

// The typed value behind a flag.
class Value {
 public:
  virtual ~Value() = default;
  // Parses and stores `text`; the error is the bare cause
  // ("strconv.ParseBool: parsing \"x\": invalid syntax").
  virtual Status Set(std::string_view text) = 0;
  // The current value as text ("true", "1m30s", "[a,b]").
  virtual std::string String() const = 0;
  // "bool", "string", "int", "duration", "stringSlice", "stringArray", ...
  virtual std::string Type() const = 0;
};

class Flag {
 public:
  Flag(std::string name, std::string usage, std::unique_ptr<Value> value);

  const std::string& Name() const { return name_; }
  // The one-letter form, or '\0'.
  char Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  // The value's text at definition.
  const std::string& DefValue() const { return def_value_; }
  // The value taken when the flag is given without one ("true" for switches).
  const std::string& NoOptDefVal() const { return no_opt_def_val_; }
  bool Hidden() const { return hidden_; }
  // True once the command line has set the flag.
  bool Changed() const { return changed_; }
  Value& GetValue() { return *value_; }
  const Value& GetValue() const { return *value_; }

  Flag& Short(char c) {
    shorthand_ = c;
    return *this;
  }
  Flag& Hide() {
    hidden_ = true;
    return *this;
  }
  Flag& NoOptDefault(std::string v) {
    no_opt_def_val_ = std::move(v);
    return *this;
  }

  // Sets the value as the command line would, with the parser's error text
  // ("invalid argument "x" for "-n, --n" flag: ...") and marks it changed.
  Status SetFromCommandLine(std::string_view text);

 private:
  std::string name_;
  char shorthand_ = '\0';
  std::string usage_;
  std::string def_value_;
  std::string no_opt_def_val_;
  bool hidden_ = false;
  bool changed_ = false;
  std::unique_ptr<Value> value_;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  Flag& BoolVar(bool* p, std::string name, bool def, std::string usage);
  Flag& Bool(std::string name, bool def, std::string usage);
  Flag& StringVar(std::string* p, std::string name, std::string def, std::string usage);
  Flag& String(std::string name, std::string def, std::string usage);
  Flag& IntVar(int64_t* p, std::string name, int64_t def, std::string usage);
  Flag& Int(std::string name, int64_t def, std::string usage);
  // Durations written like "90s", "1m30s", "250ms", "1.5h".
  Flag& DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                    std::string usage);
  Flag& Duration(std::string name, std::chrono::nanoseconds def, std::string usage);
  // Repeatable; each value is also split at commas (CSV quoting honoured).
  Flag& StringSliceVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                       std::string usage);
  Flag& StringSlice(std::string name, std::vector<std::string> def, std::string usage);
  // Repeatable; each value is kept whole.
  Flag& StringArrayVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                       std::string usage);
  Flag& StringArray(std::string name, std::vector<std::string> def, std::string usage);
  // Any other kind of value.
  Flag& Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  Flag* Lookup(std::string_view name) const;
  // Flags in definition order.
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

  // With false, the first positional argument ends option parsing.
  void SetInterspersed(bool on) { interspersed_ = on; }
  bool Interspersed() const { return interspersed_; }

 private:
  Flag& add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
  bool interspersed_ = true;
};

// The flags one command accepts: its own and the persistent flags of its
// ancestors, nearest first. Pointers are borrowed from the sets they live in.
class FlagView {
 public:
  void Add(Flag* f);  // ignored when the name is already present
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  // Sorted by name.
  std::vector<Flag*> Sorted() const;
  bool HasVisible() const;
  bool Empty() const { return flags_.empty(); }

  // The help layout: one line per visible flag, sorted, descriptions aligned.
  std::string Usages() const;

 private:
  std::vector<Flag*> flags_;
};

struct ParsedArgs {
  std::vector<std::string> args;  // positional arguments
  int args_len_at_dash = -1;      // how many came before "--", or -1
  bool help = false;              // "--help"/"-h" seen with no such flag
};

// Parses `argv` against `flags`. Errors carry the parser's texts:
// "unknown flag: --x", "unknown shorthand flag: 'x' in -x",
// "flag needs an argument: --x", "bad flag syntax: ---x".
Result<ParsedArgs> ParseFlags(const FlagView& flags, const std::vector<std::string>& argv,
                              bool interspersed);

}  // namespace kestrova::lib::cmdline

#endif  // KESTROVA_LIB_CMDLINE_FLAG_H_
