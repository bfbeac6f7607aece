/*
 * Runs short Starlark programs through Eval, ExecFile and Call and compares the printed result or
 * the full error message with the expected text. The table tests go through two helpers that fold
 * success and failure into one string, so a row can expect a value or an error in the same way.
 * Later tests feed in generated sources near and past the nesting and call limits, and use a host
 * object that counts its own release to see when values die. Collection depends on runs and
 * Threads ending anywhere in the process, so the inner blocks that end a Thread early are part of
 * what those tests check.
 */
#include "lib/starlark/starlark.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/starlark/internal.h"

#include <future>
#include <thread>

namespace kestrova::lib::starlark {
namespace {

// Each call gets a fresh Thread, so step and allocation counts start at zero, and the empty
// predeclared dict leaves just the universal names. A string result comes back quoted by Repr, so
// it can't be mistaken for an error message.
std::string EvalText(const std::string& expr) {
  Thread t("test");
  auto r = Eval(t, "<expr>", expr, {});
  return r ? r->Repr() : r.error().Message();
}

// Shows the global x after the run. A program that was expected to fail but ran through yields x
// or "ok", which then appears in the mismatch.
std::string RunText(const std::string& src) {
  Thread t("test");
  auto r = ExecFile(t, "t.star", src, {});
  if (!r) return r.error().Message();
  auto it = r->find("x");
  return it == r->end() ? "ok" : it->second.Repr();
}

// Many rows pack several checks into one tuple. Integer division floors and % takes the divisor's
// sign: 7 % -3 is 7 - (-3 * -3) = -2. Strings count bytes, so len("héllo") is 6, and the é alone
// gives elem_ords 195 and 169.
TEST(StarlarkTest, Expressions) {
  struct Case {
    const char* expr;
    // Repr of the value, or the whole message with its position. Columns count in the unescaped
    // expression: in "a" + 1 the operator is at column 5. A failed call is placed at its opening
    // parenthesis, so len(1) reports column 4.
    const char* want;
  } cases[] = {
      {"1 + 2 * 3", "7"},
      {"7 // 2, -7 // 2, 7 % -3, -7 % 3", "(3, -4, -2, 2)"},
      {"7.0 // 2, -7.5 % 2", "(3.0, 0.5)"},
      {"9223372036854775807 + 1", "9223372036854775808"},
      {"2 * 4611686018427387904 - 1", "9223372036854775807"},
      {"-9223372036854775808 - 1", "-9223372036854775809"},
      {"1 / 2, 1.0, 1e6, 1e21, 1.5e-7, 123456.0, 1234567.0",
       "(0.5, 1.0, 1e+06, 1e+21, 1.5e-07, 123456.0, 1.234567e+06)"},
      {"\"aΩb\"[1]", "\"\\xce\""},
      {"\"abc\"[::-1], [1, 2, 3][1:], (1, 2, 3)[-2:]", "(\"cba\", [2, 3], (2, 3))"},
      {"{\"b\": 1, \"a\": 2}", "{\"b\": 1, \"a\": 2}"},
      {"[x * x for x in range(4) if x]", "[1, 4, 9]"},
      {"{k: v for k, v in [(1, 2), (3, 4)]}", "{1: 2, 3: 4}"},
      {"1 < 2.5, 2 == 2.0, \"a\" < \"b\", [1, 2] < [1, 3]", "(True, True, True, True)"},
      {"\"%d %s %r %x\" % (42, \"a\", \"a\", 255)", "\"42 a \\\"a\\\" ff\""},
      {"\"{} and {x}\".format(1, x = [2])", "\"1 and [2]\""},
      {"\"a,b,,c\".split(\",\"), \" a  b \".split()",
       "([\"a\", \"b\", \"\", \"c\"], [\"a\", \"b\"])"},
      {"\"Hello\".lower().upper(), \"-\".join([\"a\", \"b\"])", "(\"HELLO\", \"a-b\")"},
      {"sorted([3, 1, 2], reverse = True), max(1, 5, 2), min([4, 2])", "([3, 2, 1], 5, 2)"},
      {"int(\"0x1f\", 0), int(\"-42\"), int(3.9), float(\"1.5\")", "(31, -42, 3, 1.5)"},
      {"hash(\"hello\"), len(\"héllo\"), list(\"héllo\".codepoints())[1]", "(99162322, 6, \"é\")"},
      {"type(\"ab\".elems()), str(\"ab\".codepoint_ords()), list(\"é\".elem_ords())",
       "(\"elems\", \"\\\"ab\\\".codepoint_ords()\", [195, 169])"},
      {"list(zip([1, 2], \"ab\".elems())), list(enumerate([\"x\"]))",
       "([(1, \"a\"), (2, \"b\")], [(0, \"x\")])"},
      {"type(None), type(1), type(range(3)), str(range(1, 5, 2))",
       "(\"NoneType\", \"int\", \"range\", \"range(1, 5, 2)\")"},
      {"1 if \"\" else 2, [] or {\"a\": 1}, 0 and 1", "(2, {\"a\": 1}, 0)"},
      {"{\"a\": 1}[\"b\"]", "<expr>:1:9: key \"b\" not in dict"},
      {"{}[[]]", "<expr>:1:3: unhashable type: list"},
      {"1 // 0", "<expr>:1:3: floored division by zero"},
      {"\"a\" + 1", "<expr>:1:5: unknown binary op: string + int"},
      {"len(1)", "<expr>:1:4: len: value of type int has no len"},
      {"len()", "<expr>:1:4: len: got 0 arguments, want 1"},
      {"undefined_name", "<expr>:1:1: undefined: undefined_name"},
      {"lenn([1])", "<expr>:1:1: undefined: lenn (did you mean len?)"},
      {"float(\"nan\") == float(\"nan\"), sorted([2.0, float(\"nan\"), 1]), {float(\"nan\"): "
       "1}[float(\"nan\")]",
       "(True, [1, 2.0, nan], 1)"},
      {"None < 1", "<expr>:1:6: NoneType < int not implemented"},
      {"[1, 2][5]", "<expr>:1:7: list index 5 out of range [-2:1]"},
      {"\"{0,1}\".format(1)", "<expr>:1:15: format: keyword 0,1 not found"},
      {"\" a  b \".split(None, 1), \"ǉubović\".upper(), \"ǉubović\".title()",
       "([\"a\", \"b \"], \"ǇUBOVIĆ\", \"ǈubović\")"},
      {"\"x\" * 100000000", "<expr>:1:5: excessive repeat (1 * 100000000 elements)"},
      // As the reference: lines end at \n alone, simple case mapping, and
      // \x, \u or \U escapes for what does not print.
      {"\"a\\r\\nb\".splitlines(), \"a\\r\\nb\\n\".splitlines(True)",
       "([\"a\\r\", \"b\"], [\"a\\r\\n\", \"b\\n\"])"},
      {"\"straße\".upper(), \"ß\".title(), \"ǆ\".upper()", "(\"STRAßE\", \"ß\", \"Ǆ\")"},
      {"\"\\x01\\x7f\\xff\u200b\u00a0\U000e0041é\"",
       "\"\\x01\\x7f\\xff\\u200b\\u00a0\\U000e0041é\""},
      {"{1: 2} | {3: 4}", "<expr>:1:8: unknown binary op: dict | dict"},
      {"enumerate([1], start = 5)", "<expr>:1:10: enumerate: unexpected keyword arguments"},
      {"\"a b\".split(sep = \" \")", "<expr>:1:12: split: unexpected keyword arguments"},
      {"[1][2147483648]", "<expr>:1:4: list index: 2147483648 out of range"},
      {"[1][-2147483649]", "<expr>:1:4: list index: -2147483649 out of range"},
      {"range(1099511627776)[2147483648]", "<expr>:1:21: range index: 2147483648 out of range"},
      {"len(range(1099511627776)), range(10)[2147483647:]", "(1099511627776, range(10, 10))"},
      {"\"abc\"[1:4294967296]", "<expr>:1:6: invalid end index: 4294967296 out of range"},
      {"[1][::2147483648]", "<expr>:1:4: invalid slice step: 2147483648 out of range"},
      {"\"abc\".find(\"b\", 2147483648)",
       "<expr>:1:11: find: invalid start index: 2147483648 out of range"},
      {"1 << 2147483648", "<expr>:1:3: 2147483648 out of range"},
      // Small ints take a fast path for // and %; its edges agree with the
      // big-int path.
      {"-7 // -2, 7 // -2, -6 // 3, 0 // -3, -9223372036854775808 // -1, -9223372036854775808 // 1",
       "(3, -4, -2, 0, 9223372036854775808, -9223372036854775808)"},
      {"-7 % -2, 7 % -2, -6 % 3, 5 % 1, -9223372036854775808 % -1, 9223372036854775807 % "
       "-9223372036854775808",
       "(-1, -1, 0, 0, 0, -1)"},
      {"5 & 3, 5 | 3, 5 ^ 3, -1 & 255, 7 % 0", "<expr>:1:34: integer modulo by zero"},
      {"5 & 3, 5 | 3, 5 ^ 3, -1 & 255, 7 // 0.5", "(1, 7, 6, 255, 14.0)"},
      {"\"%d %o %x %X %d\" % (-42, -8, 255, 255, 12345678901234567890)",
       "\"-42 -10 ff FF 12345678901234567890\""},
      // A method called directly, or through its bound value.
      {"\"ab\".upper(), (\"ab\".upper)(), [1].index(1), {1: 2}.get(1)", "(\"AB\", \"AB\", 0, 2)"},
      {"\"a\".upper(1)", "<expr>:1:10: upper: got 1 arguments, want 0"},
      {"\"a\".nope()", "<expr>:1:4: string has no .nope field or method"},
      {"[].pop()", "<expr>:1:7: pop: index -1 out of range: empty list"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // expression tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(EvalText(c.expr), c.want) << c.expr;
}

TEST(StarlarkTest, Programs) {
  struct Case {
    const char* src;
    // Repr of the global x, or the full message starting with "t.star:", the name RunText gives
    // each source.
    const char* want;
  } cases[] = {
      {"def f(a, b = 2, *args, c = 3, **kw):\n  return (a, b, args, c, kw)\nx = f(1, 5, 6, d = "
       "7)\n",
       "(1, 5, (6,), 3, {\"d\": 7})"},
      {"def mk():\n  n = [0]\n  def inc():\n    n[0] += 1\n    return n[0]\n  return inc\ng = "
       "mk()\nx = [g(), g()]\n",
       "[1, 2]"},
      {"def f():\n  x = 1\n  g = lambda: x\n  x = 2\n  return g()\nx = f()\n", "2"},
      {"def f():\n  out = []\n  for i in range(10):\n    if i == 2:\n      continue\n    if i == "
       "4:\n      break\n"
       "    out.append(i)\n  return out\nx = f()\n",
       "[0, 1, 3]"},
      {"x = 1\nx = 2\n", "t.star:2:1: cannot reassign global x declared at t.star:1:1"},
      {"if True:\n  pass\n", "t.star:1:1: if statement not within a function"},
      // Refused at top level, yet what the body binds is still resolved.
      {"if True:\n  y = 1\n", "t.star:1:1: if statement not within a function"},
      {"for z in [1]:\n  y = z\n", "t.star:1:1: for loop not within a function"},
      {"if True:\n  load(\"m.star\", \"z\")\n", "t.star:1:1: if statement not within a function"},
      {"for z in [1]:\n  load(\"m.star\", w = \"z\")\n",
       "t.star:1:1: for loop not within a function"},
      {"if True:\n  def g():\n    return y\n  y = 1\n",
       "t.star:1:1: if statement not within a function"},
      {"def f():\n  while True:\n    pass\n", "t.star:2:3: dialect does not support while loops"},
      {"x = set([1])\n", "t.star:1:5: undefined: set"},
      {"def f():\n  return f()\nx = f()\n", "t.star:2:11: function f called recursively"},
      {"def f():\n  l = [1, 2]\n  for y in l:\n    l.append(3)\nf()\n",
       "t.star:4:13: append: cannot append to list during iteration"},
      {"def f(a):\n  pass\nf(1, 2)\n",
       "t.star:3:2: function f accepts 1 positional argument (2 given)"},
      {"def f(a):\n  pass\nf()\n", "t.star:3:2: function f missing 1 argument (a)"},
      {"def f():\n  print(y)\n  y = 1\nf()\n",
       "t.star:2:9: local variable y referenced before assignment"},
      {"load(\"m.star\", \"x\")\n",
       "t.star:1:1: cannot load m.star: load not implemented by this application"},
      {"x = 1\ny = (\n", "t.star:3:1: got end of file, want primary expression"},
      {"fail(\"oops\", 1)\n", "t.star:1:5: fail: oops 1"},
      // A global used before its assignment fails when it runs, not before.
      {"def f():\n  return y\nx = f()\ny = 1\n",
       "t.star:2:10: global variable y referenced before assignment"},
      {"def f():\n  y += 1\ny = 1\nf()\n",
       "t.star:2:3: local variable y referenced before assignment"},
      {"l = [1]\nl[0] = l\nx = l == l\n",
       "t.star:3:7: comparison exceeded maximum recursion depth"},
      // Of several faults the first in the file is reported.
      {"def f(a, a):\n  pass\nundefined1\n", "t.star:1:10: duplicate parameter: a"},
      {"load(\"m.star\", \"x\")\nx = 1\n",
       "t.star:2:1: cannot reassign local x declared at t.star:1:16"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunText(c.src), c.want) << c.src;
}

// What a refused top-level if or for binds is still a global: the one
// fault reported is the statement's place, with no undefined names and no
// crash.
TEST(StarlarkTest, RefusedTopLevelBodiesStillBind) {
  struct Case {
    const char* src;
    // Every fault as "line:col message", in the order ResolveAll returns them, joined with "; ".
    // An extra fault, such as an undefined y, would lengthen the text and fail the row.
    const char* want;
  } cases[] = {
      {"def g():\n  return y\nif True:\n  y = 1\n", "3:1 if statement not within a function"},
      {"def g():\n  return w\nfor z in []:\n  if z:\n    load(\"m.star\", \"w\")\n",
       "3:1 for loop not within a function; 4:3 if statement not within a function; 5:5 load "
       "statement within a loop"},
      {"def g():\n  return h()\nif 1:\n  def h():\n    pass\n",
       "3:1 if statement not within a function"},
  };
  for (const Case& c : cases) {
    // Parse has to accept these sources, since a refused top-level if or for is a resolver fault.
    // Going below ExecFile is what makes the complete list visible, as ExecFile's error carries
    // one message.
    auto file = internal::Parse("t.star", c.src, false);
    std::string got;
    for (const auto& e : internal::ResolveAll(*file, {}, internal::IsUniversal)) {
      got += (got.empty() ? "" : "; ") + std::to_string(e.pos.line) + ":" +
             std::to_string(e.pos.col) + " " + e.msg;
    }
    EXPECT_EQ(got, c.want) << c.src;
  }
}

// Zero or a negative n gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Hostile nesting is a syntax error, not a stack overflow; nesting short of
// the limit still runs.
TEST(StarlarkTest, NestingDepth) {
  // Two limits apply. Constructs that nest, including elif and conditional expressions, stop at
  // 400 levels; flat chains of operators, suffixes or comprehension clauses stop at 2000.
  const std::string kLevels = "nesting too deep: more than 400 levels";
  const std::string kLinks = "nesting too deep: more than 2000 levels";
  // In the exact rows the nth bracket after "x = " is at column 4 + n, so 404 is the 400th. The
  // rows that must run stay a little under the limits: 900 calls of .upper() make 1800 suffixes, a
  // dot and a call each, against 2000.
  struct Case {
    std::string src;
    std::string want;  // exact, or the error text after "t.star:1:<col>: "
  } cases[] = {
      {"x = " + Repeat("(", 10000) + "1" + Repeat(")", 10000) + "\n", "t.star:1:404: " + kLevels},
      {"x = " + Repeat("[", 10000) + "\n", "t.star:1:404: " + kLevels},
      {"x = " + Repeat("-", 10000) + "1\n", "t.star:1:403: " + kLevels},
      {"x = " + Repeat("{1: ", 10000) + "\n", kLevels},
      {"x = " + Repeat("not ", 10000) + "1\n", kLevels},
      {"x = " + Repeat("lambda: ", 10000) + "1\n", kLevels},
      {"x = " + Repeat("f(", 10000) + "\n", kLevels},
      {"x = " + Repeat("1 if 2 else ", 10000) + "3\n", kLevels},
      {"x = 1" + Repeat("[0]", 10000) + "\n", kLinks},
      {"x = 1" + Repeat(" + 1", 10000) + "\n", kLinks},
      {"x = [1" + Repeat(" for y in []", 10000) + "]\n", kLinks},
      {"def f():\n  if 1:\n    pass\n" + Repeat("  elif 1:\n    pass\n", 10000) + "x = 1\n",
       kLevels},
      {"x = " + Repeat("(", 390) + "1" + Repeat(")", 390) + "\n", "1"},
      {"x = len(" + Repeat("[", 390) + Repeat("]", 390) + ")\n", "1"},
      {"x = " + Repeat("-", 390) + "1\n", "1"},
      {"x = 1" + Repeat(" + 1", 1990) + "\n", "1991"},
      {"x = len(\"a\"" + Repeat(".upper()", 900) + ")\n", "1"},
  };
  for (const Case& c : cases) {
    std::string got = RunText(c.src);
    // Wants that begin with "nesting" leave the position open and check just the file name and the
    // closing text; the others must match in full.
    if (c.want.starts_with("nesting")) {
      EXPECT_TRUE(got.starts_with("t.star:") && got.ends_with(c.want))
          << c.src.substr(0, 40) << " => " << got;
    } else {
      // The sources run to many thousands of characters, so a failure prints only the first 40.
      EXPECT_EQ(got, c.want) << c.src.substr(0, 40);
    }
  }
}

// Values nested far deeper than any recursion could follow print whole,
// hash, freeze (as globals) and are released without overflowing the stack.
TEST(StarlarkTest, DeeplyNestedValues) {
  // The loop wraps the previous value once per pass, so the depth comes from the data and the
  // program itself makes no deep calls. l, t and d are globals, so they are also frozen when the
  // run ends.
  const char* src =
      "def build(n):\n"
      "  l, t, d = [], (), {}\n"
      "  for i in range(n):\n"
      "    l, t, d = [l], (t,), {\"k\": d}\n"
      "  return l, t, d\n"
      "l, t, d = build(200000)\n"
      "def check():\n"
      "  return len(repr(l)), len(str(t)), len(repr(d)), len({t: 1}), repr(l)[:3], repr(d)[-3:]\n"
      "x = check()\n";
  // Each length is the innermost "[]", "()" or "{}" plus what 200000 wrappers add: 2 characters
  // per list gives 400002, 3 per tuple with its comma gives 600002, and 7 per {"k": ...} gives
  // 1400002. The dict {t: 1} forces a hash of the deep tuple.
  EXPECT_EQ(RunText(src), "(400002, 600002, 1400002, 1, \"[[[\", \"}}}\")");
  // A closure chain is released the same way.
  EXPECT_EQ(
      RunText("def f(n):\n  g = None\n  for i in range(n):\n    g = (lambda p: lambda: p)(g)\n"
              "  return type(g)\nx = f(200000)\n"),
      "\"function\"");
}

// A function keeps the predeclared values it uses after the caller's dict
// is gone.
TEST(StarlarkTest, PredeclaredOutlivesItsDict) {
  Thread t;
  // Declared outside the block so that it outlives both the predeclared dict and the returned
  // globals.
  Value f;
  {
    StringDict pre = {{"base", Value::Int(40)}, {"unused", MakeString("x")}};
    auto r = ExecFile(t, "p.star", "def f():\n  return base + len([1, 2])\n", pre);
    ASSERT_TRUE(r) << r.error().Message();
    f = r->at("f");
  }
  auto v = Call(t, f, {});
  ASSERT_TRUE(v) << v.error().Message();
  // 40 from the predeclared base plus the list's length of 2. The function also still reaches the
  // universal len.
  EXPECT_EQ(v->Repr(), "42");
}

// A host value that records its release, to see what a run leaves alive.
struct Probe : HostObject {
  // Tests hold a Probe through a shared_ptr, so copies of the value share one object and the
  // counter rises once, when the last owner lets go.
  explicit Probe(int* counter) : released(counter) {}
  ~Probe() override { ++*released; }
  std::string TypeName() const override { return "probe"; }
  // Borrowed: the counter must outlive the probe. It is a plain int, so a test whose probe may be
  // released on another thread joins that thread before reading the final count.
  int* released;
};

// Programs whose values form cycles (a function and its module's globals,
// closures, a list holding itself, a bound method of its own receiver):
// once the caller drops what a run returned, nothing of it stays alive,
// run after run in one thread.
TEST(StarlarkTest, RunsLeaveNothingAlive) {
  // In each program the probe hangs off a cycle, so dropping the outside references isn't enough
  // to free it. The last two build the cycle inside a call, so it is out of the program's reach
  // before the run ends.
  const char* programs[] = {
      "p = probe\ndef f():\n  return p\n",
      "def f(x = probe):\n  return x\n",
      "def outer():\n  q = probe\n  def inner():\n    return q\n  return inner\ng = outer()\n",
      "d = {\"p\": probe}\ndef f():\n  return d\nd[\"f\"] = f\n",
      "l = [probe]\nl.append(l)\n",
      "l = [probe]\nl.append(l.append)\n",
      "t = (probe, [])\nt[1].append(t)\n",
      "d = {}\nd[\"self\"] = [d, probe]\n",
      "def f():\n  l = [probe]\n  l.append(l)\nf()\n",
      "def outer():\n  q = probe\n  def inner():\n    return q, inner\n  return 1\nouter()\n",
  };
  for (const char* src : programs) {
    int released = 0;
    {
      Thread t;
      for (int i = 0; i < 3; i++) {
        // A new probe for each run. pre and r die at the end of the pass, after that run's own
        // collection, so the values they held wait for the next run's end or, for the third run,
        // the Thread's end.
        StringDict pre = {{"probe", Value::Obj(std::make_shared<Probe>(&released))}};
        auto r = ExecFile(t, "m.star", src, pre);
        ASSERT_TRUE(r) << src << ": " << r.error().Message();
      }
    }
    // One release for each of the three runs. The check comes after the inner block because the
    // last probe may need the collection made when t is destroyed.
    EXPECT_EQ(released, 3) << src;
  }
}

// What the caller still holds survives collections that other runs make,
// and stays usable; dropped, it goes at the next one.
TEST(StarlarkTest, HeldFunctionOutlivesItsThread) {
  int released = 0;
  Value f;
  {
    Thread t;
    StringDict pre = {{"probe", Value::Obj(std::make_shared<Probe>(&released))}};
    auto r = ExecFile(t, "m.star", "p = [probe]\ndef f():\n  return p[0]\n", pre);
    ASSERT_TRUE(r) << r.error().Message();
    // This copy is the one outside reference to the module. The probe stays reachable from it
    // through the function's globals and the list p.
    f = r->at("f");
  }
  {
    Thread t;
    // An unrelated run that defines a function, so there is something new to collect. Its
    // collection must treat the module behind f as alive.
    ASSERT_TRUE(ExecFile(t, "other.star", "def g():\n  pass\n", {}));
  }
  EXPECT_EQ(released, 0);
  {
    Thread t;
    // A function isn't tied to the Thread that created it; another one can call it after the first
    // is gone.
    auto v = Call(t, f, {});
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->Repr(), "<probe>");
  }
  // Dropping f alone leaves the function and its globals holding each other. The Thread created
  // and destroyed next brings the collection that frees them.
  f = Value();
  { Thread t; }
  EXPECT_EQ(released, 1);
}

// Nothing is collected while a program runs on any thread: the collector
// reads containers that a running program may be changing. What was
// dropped meanwhile goes when the last run ends.
TEST(StarlarkTest, CollectionWaitsForRunningPrograms) {
  // entered reports that the runner is inside block(); release lets it continue. A promise can be
  // set once, so the program must call block() exactly once.
  std::promise<void> entered, release;
  std::shared_future<void> released_future = release.get_future().share();
  StringDict pre = {
      {"block",
       MakeBuiltin("block", [&](Thread&, std::span<const Value>, const Kwargs&) -> Result<Value> {
         entered.set_value();
         released_future.wait();
         return Value();
       })}};
  // The Thread lives inside the lambda, so both the run's end and the Thread's end happen before
  // join returns.
  std::thread runner([&] {
    Thread t("blocked");
    EXPECT_TRUE(ExecFile(t, "a.star", "l = [[]]\nblock()\n", pre));
  });
  // Without this wait the second program could finish before the first had started, and its probe
  // would be collected at once.
  entered.get_future().wait();
  int released = 0;
  {
    Thread t;
    StringDict probe = {{"probe", Value::Obj(std::make_shared<Probe>(&released))}};
    // A failed ASSERT would return here with runner still joinable, and destroying a joinable
    // std::thread terminates the process, so this test uses EXPECT.
    EXPECT_TRUE(ExecFile(t, "m.star", "p = probe\ndef f():\n  return p\n", probe));
  }
  // The second run, its Thread and its dict are all gone, yet the blocked run still holds
  // collection back.
  EXPECT_EQ(released, 0);
  release.set_value();
  // Joining first makes the count final and orders the runner's write to it before the read below.
  runner.join();
  EXPECT_EQ(released, 1);
}

// A chain of distinct functions deeper than the limit fails the call
// instead of overflowing the stack; one within it runs.
TEST(StarlarkTest, CallDepth) {
  // Builds n functions, each calling the one before and adding 1, then calls the last. chain(3)
  // sets x = f2(), which is 2, so a full run gives n - 1.
  auto chain = [](int n) {
    std::string src = "def f0():\n  return 0\n";
    for (int i = 1; i < n; i++) src += fmt::format("def f{}():\n  return f{}() + 1\n", i, i - 1);
    return src + fmt::format("x = f{}()\n", n - 1);
  };
  EXPECT_EQ(RunText(chain(390)), "389");
  std::string got = RunText(chain(20000));
  // The top level is frame 1 and f19999 is frame 2, so f19601 is frame 400 and the call to f19600
  // is the one refused. The position in front is left unchecked.
  EXPECT_TRUE(got.ends_with("call stack exceeds 400 frames (calling f19600)")) << got;
}

TEST(StarlarkTest, GlobalsAreFrozen) {
  Thread t;
  auto r = ExecFile(t, "a.star", "d = {\"a\": [1]}\n", {});
  ASSERT_TRUE(r) << r.error().Message();
  // Hands a value from one finished run to another program as a predeclared name, the way a host
  // would share a module.
  StringDict pre = {{"d", r->at("d")}};
  Thread t2;
  auto r2 = ExecFile(t2, "b.star", "def f():\n  d[\"b\"] = 2\nf()\n", pre);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "b.star:2:4: cannot insert into frozen hash table");
  // Freezing goes deep: the list inside the dict is frozen too. The same Thread is used again
  // after the failed run, so an error doesn't end its use.
  auto r3 = ExecFile(t2, "c.star", "def f():\n  d[\"a\"].append(2)\nf()\n", pre);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Message(), "c.star:2:16: append: cannot append to frozen list");
}

TEST(StarlarkTest, StepBudget) {
  Thread t("loop");
  // Must be set before the run. Steps add up over the Thread's life, which is why the small
  // program below needs a Thread of its own.
  t.SetMaxSteps(1000);
  auto r = ExecFile(t, "loop.star", "def f():\n  for i in range(1000000):\n    pass\nf()\n", {});
  ASSERT_FALSE(r);
  // Searches for the text instead of comparing the whole message, because the position depends on
  // where the budget ran out.
  EXPECT_NE(r.error().Message().find("Starlark computation cancelled: too many steps"),
            std::string::npos)
      << r.error().Message();
  // A small program fits the same budget on a fresh thread.
  Thread t2("ok");
  t2.SetMaxSteps(1000);
  EXPECT_TRUE(ExecFile(t2, "ok.star", "x = [i for i in range(10)]\n", {}));
}

TEST(StarlarkTest, CancelFromAnotherThread) {
  Thread t("spin");
  // Written by the interpreter's thread and polled by the canceller, hence atomic. It makes the
  // cancel arrive once the program is running, not before its first step.
  std::atomic<bool> started{false};
  StringDict pre = {
      {"started",
       MakeBuiltin("started", [&](Thread&, std::span<const Value>, const Kwargs&) -> Result<Value> {
         started = true;
         return Value();
       })}};
  std::thread canceller([&] {
    while (!started) std::this_thread::yield();
    t.Cancel("context canceled");
  });
  // No step limit is set, so cancellation is what should end this loop long before its billion
  // passes.
  auto r = ExecFile(t, "spin.star",
                    "def f():\n  started()\n  for i in range(1000000000):\n    pass\nf()\n", pre);
  // Join comes before the ASSERT, since an early return must not destroy a joinable thread or
  // leave it using t.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Starlark computation cancelled: context canceled"),
            std::string::npos)
      << r.error().Message();
}

TEST(StarlarkTest, SyntaxErrorReportsItsLine) {
  Thread t;
  auto r = ExecFile(t, "step.star", "x = 1\ny = 2\nz = (1 +\n", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().substr(0, 12), "step.star:4:") << r.error().Message();
  auto r2 = ExecFile(t, "step.star", "a = 1\nb = 2\nc = 3 3\n", {});
  ASSERT_FALSE(r2);
  // The second 3 is in column 7; the reported column 8 is just past it.
  EXPECT_EQ(r2.error().Message(), "step.star:3:8: got int literal, want newline");
}

TEST(StarlarkTest, PrintHookAndBacktrace) {
  Thread t;
  std::string printed;
  // The hook receives the line without a newline and adds its own. It writes to printed by
  // reference, so printed must outlive the run.
  t.SetPrint([&](Thread&, std::string_view line) { printed += std::string(line) + "\n"; });
  auto r = ExecFile(t, "p.star",
                    "print(\"a\", 1, [2])\ndef g():\n  fail(\"boom\")\ndef f():\n  g()\nf()\n", {});
  // Strings print without quotes at the top level of print. The program fails later, yet what it
  // had already printed stays.
  EXPECT_EQ(printed, "a 1 [2]\n");
  ASSERT_FALSE(r);
  // As gives null when the error carries no EvalError, so the pointer is checked before use.
  const EvalError* ev = r.error().As<EvalError>();
  ASSERT_NE(ev, nullptr);
  // Each line shows where its frame stood: f() at 6:2, g() at 5:4, fail( at 3:7. The built-in that
  // failed gets no line of its own and is named in "Error in fail" instead.
  EXPECT_EQ(ev->Backtrace(),
            "Traceback (most recent call last):\n  p.star:6:2: in <toplevel>\n  p.star:5:4: in f\n"
            "  p.star:3:7: in g\nError in fail: fail: boom");
}

TEST(StarlarkTest, HostBuiltinArgumentErrors) {
  Value b = MakeBuiltin(
      "log", [](Thread&, std::span<const Value> args, const Kwargs& kw) -> Result<Value> {
        // On a bad count this returns the error from the built-in, and the evaluator puts the
        // call's position in front. With min and max both 1 the text says "want 1" and not a
        // range.
        RETURN_IF_ERROR(CheckPositional("log", args, kw, 1, 1));
        return Value();
      });
  Thread t;
  auto r = ExecFile(t, "h.star", "log(1, 2)\n", {{"log", b}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "h.star:1:4: log: got 2 arguments, want 1");
}

}  // namespace
}  // namespace kestrova::lib::starlark
