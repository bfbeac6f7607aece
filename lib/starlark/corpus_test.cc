// Runs the reference implementation's test files (from Debian's
// golang-starlark-dev) through this interpreter, with their assert module
// written here in C++.
#include <fmt/format.h>
#include <re2/re2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/starlark/internal.h"
#include "lib/starlark/starlark.h"

namespace kestrova::lib::starlark {
namespace {

// Checks this interpreter against three kinds of reference material: programs to run, syntax
// errors and name resolution errors. ReadChunks splits a file at its --- lines and collects the
// ### patterns by line number. Each test strikes a pattern off when an error on that line turns
// up, so a pattern left over, or an error without one, is a problem. RunFile executes a chunk with
// the module from MakeAssert, whose functions add failed assertions to a Reporter while the chunk
// runs on. Line numbers tie the parts together, so chunk sources keep the numbering of the whole
// file.
const char* kReferenceDir = "/usr/share/gocode/src/go.starlark.net";
const std::string kCorpusDir = std::string(kReferenceDir) + "/starlark/testdata";

// A host object whose attributes are the entries of members, so assert.eq in a chunk is a map
// lookup of "eq". MakeAssert fills the map before any chunk sees the object.
class AssertModule : public HostObject {
 public:
  std::string TypeName() const override { return "module"; }
  std::string String() const override { return "<module \"assert\">"; }
  Result<std::optional<Value>> Attr(const std::string& name) const override {
    auto it = members.find(name);
    // An unknown name gives an empty optional inside a successful Result, which keeps "no such
    // attribute" apart from a lookup that failed.
    if (it == members.end()) return std::optional<Value>();
    return std::optional<Value>(it->second);
  }
  std::vector<std::string> AttrNames() const override {
    std::vector<std::string> out;
    for (auto& [k, v] : members) out.push_back(k);
    return out;
  }
  std::map<std::string, Value> members;
};

// Errors reported by the assert functions, which do not stop the chunk.
struct Reporter {
  // Kept in call order. RunFile copies them as the first problems of the chunk, so one chunk can
  // report several failed assertions.
  std::vector<std::string> errors;
};

// The builtins keep the raw rep pointer, so rep must outlive every value made here. Two kinds of
// failure are kept apart: a false assertion goes to rep and the chunk runs on, while a wrong
// argument count returns an error that ends the chunk.
StringDict MakeAssert(Reporter* rep) {
  auto mod = std::make_shared<AssertModule>();
  // Captures the pointer by value, so the copies inside the builtins stay valid after this
  // function returns. The add helper captures by reference and must not leave the function.
  auto report = [rep](std::string msg) { rep->errors.push_back(std::move(msg)); };
  auto add = [&](const char* name, BuiltinFunction fn) {
    mod->members[name] = MakeBuiltin(name, std::move(fn));
  };
  add("fail", [report](Thread&, std::span<const Value> a, const Kwargs&) -> Result<Value> {
    report(a.empty() ? "fail" : a[0].Str());
    return Value();
  });
  add("eq", [report](Thread&, std::span<const Value> a, const Kwargs&) -> Result<Value> {
    if (a.size() != 2) return base::Fail("assert.eq: want 2 arguments");
    // The comparison itself can fail. That error goes to the caller and is not counted as
    // "unequal".
    ASSIGN_OR_RETURN(bool eq, Equal(a[0], a[1]));
    if (!eq) report(a[0].Repr() + " != " + a[1].Repr());
    return Value();
  });
  add("ne", [report](Thread&, std::span<const Value> a, const Kwargs&) -> Result<Value> {
    if (a.size() != 2) return base::Fail("assert.ne: want 2 arguments");
    ASSIGN_OR_RETURN(bool eq, Equal(a[0], a[1]));
    if (eq) report(a[0].Repr() + " == " + a[1].Repr());
    return Value();
  });
  add("true", [report](Thread&, std::span<const Value> a, const Kwargs&) -> Result<Value> {
    if (a.empty()) return base::Fail("assert.true: want 1 argument");
    // An optional second argument is the text to report in place of the default.
    if (!a[0].Truth()) report(a.size() > 1 ? a[1].Str() : "assertion failed");
    return Value();
  });
  add("lt", [report](Thread& t, std::span<const Value> a, const Kwargs&) -> Result<Value> {
    if (a.size() != 2) return base::Fail("assert.lt: want 2 arguments");
    // Binds the operands as x and y and evaluates a small expression, so the check goes through
    // the interpreter's own operator, and operands that cannot be ordered raise its usual error.
    StringDict pre = {{"x", a[0]}, {"y", a[1]}};
    ASSIGN_OR_RETURN(Value v, Eval(t, "<assert>", "x < y", pre));
    if (!v.Truth()) report(a[0].Str() + " is not less than " + a[1].Str());
    return Value();
  });
  add("contains", [report](Thread& t, std::span<const Value> a, const Kwargs&) -> Result<Value> {
    if (a.size() != 2) return base::Fail("assert.contains: want 2 arguments");
    StringDict pre = {{"x", a[0]}, {"y", a[1]}};
    // The container comes first in the call but last in the expression: assert.contains([1, 2], 1)
    // evaluates 1 in [1, 2].
    ASSIGN_OR_RETURN(Value v, Eval(t, "<assert>", "y in x", pre));
    if (!v.Truth()) report(a[0].Str() + " does not contain " + a[1].Str());
    return Value();
  });
  add("fails", [report](Thread& t, std::span<const Value> a, const Kwargs&) -> Result<Value> {
    if (a.size() != 2 || !a[1].IsString())
      return base::Fail("assert.fails: want function and pattern");
    // Call hands a failure back as a value, so the expected error does not unwind the chunk that
    // asked for it.
    auto r = Call(t, a[0], {});
    const std::string& pattern = *a[1].StringValue();
    if (r) {
      report("evaluation succeeded unexpectedly (want error matching " + a[1].Repr() + ")");
      return Value();
    }
    const EvalError* ev = r.error().As<EvalError>();
    // The msg of an EvalError lacks the "file:line:col: " that Message() puts in front, so a
    // pattern sees the bare text.
    std::string msg = ev ? ev->msg : r.error().Message();
    // A partial match: the pattern may sit anywhere in the message unless it is anchored.
    if (!RE2::PartialMatch(msg, pattern))
      report("regular expression (" + pattern + ") did not match error (" + msg + ")");
    return Value();
  });
  StringDict out;
  out["assert"] = Value::Obj(mod);
  out["freeze"] =
      MakeBuiltin("freeze", [](Thread&, std::span<const Value> a, const Kwargs&) -> Result<Value> {
        if (a.size() != 1)
          return base::Fail(fmt::format("freeze got {} arguments, wants 1", a.size()));
        // Freezes the argument in place and returns the same value, so a chunk can write x =
        // freeze([1]) and keep a name for it.
        a[0].Freeze();
        return a[0];
      });
  return out;
}

// hasfields: an application-defined type whose every field may be set; a
// field named no... is refused as missing, and list + hasfields is 42.
class HasFields : public HostObject {
 public:
  std::string TypeName() const override { return "hasfields"; }
  std::string String() const override { return "hasfields"; }
  Result<uint32_t> Hash() const override { return 42; }
  Result<std::optional<Value>> Attr(const std::string& name) const override {
    auto it = attrs_.find(name);
    // A field exists from the first time SetField stores it. Until then reading it gives the empty
    // optional.
    if (it == attrs_.end()) return std::optional<Value>();
    return std::optional<Value>(it->second);
  }
  std::vector<std::string> AttrNames() const override {
    std::vector<std::string> out;
    for (auto& [k, v] : attrs_) out.push_back(k);
    return out;
  }
  Status SetField(const std::string& name, const Value& v) override {
    if (frozen) return base::Fail("cannot set field on a frozen hasfields");
    // True when the name starts with "no", since the search may match at index 0 alone. The
    // NoSuchAttr payload is what makes the evaluator's SetField look through AttrNames for a close
    // name to suggest.
    if (name.rfind("no", 0) == 0)
      return base::Fail(base::Error::WithPayload("no ." + name + " field", NoSuchAttr{}));
    attrs_[name] = v;
    return base::Ok();
  }
  Result<std::optional<Value>> Binary(std::string_view op, const Value& other,
                                      bool) const override {
    // The flag parameter is ignored, so the answer does not depend on it. Any other operator or
    // operand gives an empty optional, meaning this type has no result for it.
    if (op == "+" && other.IsList()) return std::optional<Value>(Value::Int(42));
    return std::optional<Value>();
  }
  void FreezeChildren() override {
    // Passes the freeze on to the stored values. Without it a list held in a field of a frozen
    // object could still change.
    for (auto& [k, v] : attrs_) v.Freeze();
  }

 private:
  std::map<std::string, Value> attrs_;
};

// fibonacci: the Fibonacci numbers as an iterable that cannot be hashed.
class Fibonacci : public HostObject {
 public:
  std::string TypeName() const override { return "fib"; }
  std::string String() const override { return "fib"; }
  Result<uint32_t> Hash() const override { return base::Fail("fib is unhashable"); }
  bool Iterable() const override { return true; }
  // Yields x, then moves the pair along: (0,1), (1,1), (1,2), (2,3) give 0, 1, 1, 2. The sequence
  // has no natural end, so a reader stops it by returning false from fn.
  void Iterate(const std::function<bool(const Value&)>& fn) const override {
    int64_t x = 0, y = 1;
    // Ends where int64 would overflow, far beyond what a test reads.
    int64_t next;
    while (fn(Value::Int(x)) && !__builtin_add_overflow(x, y, &next)) {
      x = y;
      y = next;
    }
  }
};

// Builds new objects on each call, so a chunk that freezes fibonacci or sets fields cannot affect
// the next chunk.
StringDict CorpusPredeclared() {
  StringDict pre;
  pre["hasfields"] = MakeBuiltin(
      "hasfields", [](Thread&, std::span<const Value> a, const Kwargs& kw) -> Result<Value> {
        if (!a.empty() || !kw.empty()) return base::Fail("hasfields: unexpected arguments");
        return Value::Obj(std::make_shared<HasFields>());
      });
  pre["fibonacci"] = Value::Obj(std::make_shared<Fibonacci>());
  return pre;
}

// The "###" patterns unquoted: "..." with backslash escapes, or `...` as
// it stands.
std::optional<std::string> Unquote(std::string s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  // A lone quote character would otherwise count as both the opening and the closing one.
  if (s.size() < 2) return std::nullopt;
  if (s[0] == '`' && s.back() == '`') return s.substr(1, s.size() - 2);
  if (s[0] != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  // Starts after the opening quote and stops before the closing one.
  for (size_t i = 1; i + 1 < s.size(); i++) {
    // The second test keeps an escape from taking the closing quote, so a backslash right before
    // it is copied as it stands. An escape other than n or t yields the character after the
    // backslash: \\( in the comment becomes \( in the pattern.
    if (s[i] == '\\' && i + 2 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One independent program of a test file, with the errors it is expected to cause.
struct Chunk {
  std::string source;
  // The 1-based line in the whole file where the chunk begins. It names the chunk in messages and
  // in kKnownFailing.
  int first_line;
  std::map<int, std::string> want;  // line -> pattern
};

std::vector<Chunk> ReadChunks(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  std::vector<Chunk> out;
  int line = 1;
  size_t pos = 0;
  while (true) {
    size_t sep = data.find("\n---\n", pos);
    std::string text = data.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
    Chunk c;
    c.first_line = line;
    c.source = std::string(line - 1, '\n') + text;
    // Every "\n" ends a line, so a chunk ending in a blank line counts it.
    size_t start = 0;
    while (true) {
      size_t end = text.find('\n', start);
      std::string l =
          text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t h = l.find("###");
      if (h != std::string::npos) {
        std::string rest = l.substr(h + 3);
        size_t first = rest.find_first_not_of(' ');
        if (first != std::string::npos) {
          // A ### whose text is not quoted is an ordinary comment and sets no expectation.
          if (auto p = Unquote(rest.substr(first))) c.want[line] = *p;
        }
      }
      line++;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    line++;  // the "---" line
    out.push_back(std::move(c));
    if (sep == std::string::npos) break;
    // Steps over the five characters of the separator.
    pos = sep + 5;
  }
  return out;
}

// Lines that use the set type, which this dialect leaves out; blanked so the
// rest of each file still runs.
bool UsesSet(const std::string& file, int line) {
  // Both ends are inclusive and count lines of the whole file, not of the chunk. They are tied to
  // the content of the installed test files and must be checked again if those change.
  struct Range {
    const char* file;
    int first, last;
  };
  static const Range kRanges[] = {
      {"builtins.star", 64, 68},   {"builtins.star", 183, 189}, {"float.star", 470, 504},
      {"function.star", 113, 115}, {"string.star", 408, 409},
  };
  for (auto& r : kRanges) {
    if (file == r.file && line >= r.first && line <= r.last) return true;
  }
  return false;
}

// Chunks that do not pass yet (file, first line), none at present. A chunk
// listed here that passes fails the test so the list shrinks, as does any
// other failing chunk.
const std::vector<std::pair<std::string, int>> kKnownFailing = {};
// The line is the first_line of the chunk, not the line of the error.
bool KnownFailing(const std::string& file, int line) {
  for (auto& [f, l] : kKnownFailing)
    if (file == f && line == l) return true;
  return false;
}

// Counts are in chunks, while failures can hold several texts for one chunk.
struct Outcome {
  int passed = 0, failed = 0, skipped = 0;
  std::vector<std::string> failures;
};

// Each chunk gets its own Reporter, assert module, Thread and predeclared names, so no state
// carries over from one to the next.
Outcome RunFile(const std::string& name) {
  Outcome o;
  for (Chunk& c : ReadChunks(kCorpusDir + "/" + name)) {
    // Chunks that turn on one of these options are left out. A chunk with option:set in a file
    // other than set.star still runs, with its set lines blanked below.
    if (c.source.find("option:globalreassign") != std::string::npos ||
        c.source.find("option:loadbindsglobally") != std::string::npos ||
        c.source.find("option:recursion") != std::string::npos ||
        (c.source.find("option:set") != std::string::npos && name == "set.star")) {
      o.skipped++;
      continue;
    }
    // Blank the lines that need sets.
    std::istringstream in(c.source);
    std::string l, src;
    int line = 1;
    while (std::getline(in, l)) {
      // The newline is kept for a blanked line too. Dropping it would shift every later line and
      // break the match with want.
      src += UsesSet(name, line) ? "" : l;
      src += "\n";
      line++;
    }
    Reporter rep;
    StringDict assert_module = MakeAssert(&rep);
    Thread t(name);
    // The callback refers to assert_module, which is declared before the Thread and so lives
    // longer than it.
    t.SetLoad([&](Thread&, const std::string& module) -> Result<StringDict> {
      if (module == "assert.star") return assert_module;
      return base::Fail("no such module");
    });
    // Drops what the chunk prints, as the test judges errors alone.
    t.SetPrint([](Thread&, std::string_view) {});
    auto r = ExecFile(t, name, src, CorpusPredeclared());
    // Assertion failures count even when the chunk later stops with an error, including an
    // expected one.
    std::vector<std::string> problems = rep.errors;
    if (!r) {
      // Report the error at the outermost frame in this file.
      int err_line = 0;
      std::string msg = r.error().Message();
      if (const EvalError* ev = r.error().As<EvalError>()) {
        msg = ev->msg;
        // The stack holds the outermost call first, so this walk goes from the innermost frame
        // outwards and stops at the first one positioned in this file. Builtin frames do not
        // match.
        for (auto it = ev->stack.rbegin(); it != ev->stack.rend(); ++it) {
          const CallFrame& f = *it;
          if (f.position.rfind(name + ":", 0) == 0) {
            // The rest reads like "12:5", and stoi stops at the colon, giving 12.
            err_line = std::stoi(f.position.substr(name.size() + 1));
            break;
          }
        }
      } else if (msg.rfind(name + ":", 0) == 0) {
        // A syntax or name error has no EvalError payload, so its line is read from the message
        // and the text is cut after the first space: "int.star:12:5: got x" leaves "got x".
        err_line = std::stoi(msg.substr(name.size() + 1));
        msg = msg.substr(msg.find(' ') + 1);
      }
      auto it = c.want.find(err_line);
      if (it == c.want.end()) {
        problems.push_back(
            fmt::format("line {}: unexpected error: {}", err_line, r.error().Message()));
      } else {
        if (!RE2::PartialMatch(msg, it->second))
          problems.push_back(
              fmt::format("line {}: error {} does not match {}", err_line, msg, it->second));
        // Erased even when the text did not match, so one wrong message is not reported a second
        // time as a missing error. Execution ends at the first error, so at most one pattern per
        // chunk is struck off here.
        c.want.erase(it);
      }
    }
    for (auto& [want_line, pattern] : c.want)
      problems.push_back(fmt::format("line {}: expected error matching {}", want_line, pattern));
    bool known = KnownFailing(name, c.first_line);
    // A known failure that passes counts as passed but still adds a failure text, while one that
    // fails is just printed. Both outcomes of a listed chunk are thus visible.
    if (problems.empty()) {
      o.passed++;
      if (known)
        o.failures.push_back(
            fmt::format("{} (chunk at line {}) now passes; drop it from the known failures", name,
                        c.first_line));
    } else {
      o.failed++;
      for (auto& p : problems) {
        std::string text = fmt::format("{} (chunk at line {}): {}", name, c.first_line, p);
        if (known)
          std::printf("known failure: %s\n", text.c_str());
        else
          o.failures.push_back(text);
      }
    }
  }
  return o;
}

TEST(CorpusTest, ReferenceTestFiles) {
  ASSERT_TRUE(std::filesystem::exists(kCorpusDir))
      << "golang-starlark-dev is not installed (scripts/install-deps installs it)";
  // paths.star and benchmark.star are not run by the reference's own test
  // either; json.star needs a json module this universe does not have;
  // recursion.star and set.star test options the default dialect turns off.
  const char* files[] = {"assign.star", "bool.star",  "builtins.star", "control.star",
                         "dict.star",   "float.star", "function.star", "int.star",
                         "list.star",   "misc.star",  "string.star",   "tuple.star",
                         "module.star"};
  int passed = 0, failed = 0, skipped = 0;
  std::vector<std::string> failures;
  for (const char* f : files) {
    Outcome o = RunFile(f);
    passed += o.passed;
    failed += o.failed;
    skipped += o.skipped;
    failures.insert(failures.end(), o.failures.begin(), o.failures.end());
  }
  // ADD_FAILURE does not stop the test, so one run shows the problems of all the files.
  for (auto& f : failures) ADD_FAILURE() << f;
  // Guards against a harness that silently reads nothing.
  EXPECT_GT(passed, 60);
  std::printf("corpus chunks: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
}

// The reference's syntax error cases: each chunk either parses or fails at
// the line its "###" comment names with a matching message.
TEST(CorpusTest, ReferenceSyntaxErrors) {
  std::string path = std::string(kReferenceDir) + "/syntax/testdata/errors.star";
  ASSERT_TRUE(std::filesystem::exists(path))
      << "golang-starlark-dev is not installed (scripts/install-deps installs it)";
  int passed = 0;
  // The parser throws at its first error, so a chunk can meet one expectation at most. A second
  // pattern in the same chunk would be reported as missing.
  for (Chunk& c : ReadChunks(path)) {
    std::vector<std::string> problems;
    try {
      internal::Parse("errors.star", c.source, false);
    } catch (internal::SyntaxError& e) {
      auto it = c.want.find(e.pos.line);
      if (it == c.want.end()) {
        problems.push_back(fmt::format("line {}: unexpected error: {}", e.pos.line, e.msg));
      } else {
        if (!RE2::PartialMatch(e.msg, it->second))
          problems.push_back(
              fmt::format("line {}: error {} does not match {}", e.pos.line, e.msg, it->second));
        c.want.erase(it);
      }
    }
    for (auto& [want_line, pattern] : c.want)
      problems.push_back(fmt::format("line {}: expected error matching {}", want_line, pattern));
    for (auto& p : problems)
      ADD_FAILURE() << "errors.star (chunk at line " << c.first_line << "): " << p;
    if (problems.empty()) passed++;
  }
  std::printf("syntax error chunks: %d passed\n", passed);
  EXPECT_GT(passed, 40);
  // The reference's large parser input parses whole.
  std::ifstream in(std::string(kReferenceDir) + "/syntax/testdata/scan.star");
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    EXPECT_GT(internal::Parse("scan.star", ss.str(), false)->stmts.size(), 10u);
  } catch (internal::SyntaxError& e) {
    ADD_FAILURE() << "scan.star:" << e.pos.line << ":" << e.pos.col << ": " << e.msg;
  }
}

// The reference's name resolution cases, with its test universe: M
// predeclared, U and float universal. Every fault of a chunk is reported.
TEST(CorpusTest, ReferenceResolveErrors) {
  std::string path = std::string(kReferenceDir) + "/resolve/testdata/resolve.star";
  ASSERT_TRUE(std::filesystem::exists(path))
      << "golang-starlark-dev is not installed (scripts/install-deps installs it)";
  // The resolver is given names, not a running program. M needs an entry in the map but no useful
  // value.
  const StringDict predeclared = {{"M", Value()}};
  const std::function<bool(const std::string&)> universal = [](const std::string& n) {
    return n == "U" || n == "float";
  };
  int passed = 0, skipped = 0;
  for (Chunk& c : ReadChunks(path)) {
    // Chunks that turn on optional features test what this dialect leaves out.
    if (c.source.find("option:") != std::string::npos) {
      skipped++;
      continue;
    }
    std::vector<std::string> problems;
    // Filled when parsing succeeds. After a parse failure it stays empty, and the patterns of the
    // chunk are listed as missing too.
    std::vector<internal::SyntaxError> errors;
    try {
      // By its path: the texts name the declaring file with its folder.
      auto file = internal::Parse(path, c.source, false);
      errors = internal::ResolveAll(*file, predeclared, universal);
    } catch (internal::SyntaxError& e) {
      problems.push_back(fmt::format("line {}: does not parse: {}", e.pos.line, e.msg));
    }
    for (const auto& e : errors) {
      // Since a matched line is erased, a second error on the same line finds no pattern and
      // counts as unexpected.
      auto it = c.want.find(e.pos.line);
      if (it == c.want.end()) {
        problems.push_back(fmt::format("line {}: unexpected error: {}", e.pos.line, e.msg));
        continue;
      }
      if (!RE2::PartialMatch(e.msg, it->second))
        problems.push_back(
            fmt::format("line {}: error {} does not match {}", e.pos.line, e.msg, it->second));
      c.want.erase(it);
    }
    for (auto& [want_line, pattern] : c.want)
      problems.push_back(fmt::format("line {}: expected error matching {}", want_line, pattern));
    for (auto& p : problems)
      ADD_FAILURE() << "resolve.star (chunk at line " << c.first_line << "): " << p;
    if (problems.empty()) passed++;
  }
  std::printf("resolve chunks: %d passed, %d skipped\n", passed, skipped);
  // A lower bound, so the test cannot pass by skipping or failing to read its chunks.
  EXPECT_GT(passed, 20);
}

}  // namespace
}  // namespace kestrova::lib::starlark
