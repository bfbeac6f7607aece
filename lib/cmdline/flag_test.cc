/*
 * Checks ParseFlags, the defaults written by FlagSet and the help layout of FlagView by comparing
 * whole strings. The parsing tests build a Fixture, borrow its flags through a FlagView, parse one
 * argument list and then look at the result and at the fields the flags write to. Parsing changes
 * those fields and the Changed marks, so each case gets a Fixture of its own. The last two tests
 * work on a bare FlagSet, since they look at definition and at layout, not at parsing.
 */
#include "lib/cmdline/flag.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrova::lib::cmdline {
namespace {

using std::chrono::nanoseconds;

// One set of every kind, parsed from a command line; the result is the
// positional arguments and every value as text.
struct Fixture {
  // The flags in this set hold pointers to the fields below. FlagSet deletes its copy constructor,
  // so a Fixture can be neither copied nor moved and those pointers stay valid.
  FlagSet set;
  bool verbose = false, all = false;
  std::string name;
  int64_t count = 0;
  nanoseconds timeout{0};
  std::vector<std::string> tags, items;

  // Defining the flags overwrites the field initialisers: timeout goes from 0 to 30 seconds and
  // tags from empty to one element, x.
  Fixture() {
    set.BoolVar(&verbose, "verbose", false, "Verbose output").Short('v');
    set.BoolVar(&all, "all", false, "All of them").Short('a');
    set.StringVar(&name, "name", "", "A name").Short('N');
    set.IntVar(&count, "count", 0, "How many").Short('n');
    set.DurationVar(&timeout, "timeout", std::chrono::seconds(30), "How long");
    // The non-empty default shows that the first --tag replaces the list and later ones append:
    // "--tag a,b" and then --tag="c,d" give a, b and c,d, with x gone.
    set.StringSliceVar(&tags, "tag", {"x"}, "Tags");
    set.StringArrayVar(&items, "item", {}, "Items");
  }
  // The view borrows pointers from set, so it must not outlive the Fixture.
  FlagView View() {
    FlagView v;
    for (const auto& f : set.All()) v.Add(f.get());
    return v;
  }
  // Angle brackets around each element keep <a,b>, one value with a comma, apart from <a><b>, two
  // values. The timeout prints as a nanosecond count, so 90 seconds reads 90000000000.
  std::string Values() {
    std::string t, i;
    for (const auto& s : tags) t += "<" + s + ">";
    for (const auto& s : items) i += "<" + s + ">";
    return fmt::format("v={} a={} name={} n={} t={} tags={} items={}", verbose, all, name, count,
                       timeout.count(), t, i);
  }
};

// An empty list gives an empty string, while a list holding one empty string gives "[]".
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "]";
  return out;
}

TEST(ParseFlags, Table) {
  struct Case {
    std::vector<std::string> argv;
    bool interspersed;
    std::string want_args;
    int want_dash;
    std::string want_values;
  };
  // What Values returns when no flag changes a value. "--name=" also matches it, because the empty
  // string equals the default.
  const std::string def = "v=false a=false name= n=0 t=30000000000 tags=<x> items=";
  // Cases worth tracing: "-n=0x1f" drops the equals sign and reads hex, giving 31; in "-vN val"
  // the switch v takes no value, so N takes the next argument; "-n -7" accepts a value that starts
  // with a dash; a lone "-" is positional. want_dash counts the positionals before "--", so "a --
  // -v" gives 1 and "-- x" gives 0. In the last case "slug" ends option parsing, so "-a" and "--"
  // come back as plain arguments and want_dash stays -1.
  const std::vector<Case> cases = {
      {{}, true, "", -1, def},
      {{"a", "-v", "b"},
       true,
       "[a][b]",
       -1,
       "v=true a=false name= n=0 t=30000000000 tags=<x> items="},
      {{"--name", "x", "pos", "--name=y"},
       true,
       "[pos]",
       -1,
       "v=false a=false name=y n=0 t=30000000000 tags=<x> items="},
      {{"--name="}, true, "", -1, def},
      {{"-va", "-n3"}, true, "", -1, "v=true a=true name= n=3 t=30000000000 tags=<x> items="},
      {{"-n=0x1f", "-vN", "val"},
       true,
       "",
       -1,
       "v=true a=false name=val n=31 t=30000000000 tags=<x> items="},
      {{"-n", "-7"}, true, "", -1, "v=false a=false name= n=-7 t=30000000000 tags=<x> items="},
      {{"--count", "1_000"},
       true,
       "",
       -1,
       "v=false a=false name= n=1000 t=30000000000 tags=<x> items="},
      {{"--verbose=false", "--all=T"},
       true,
       "",
       -1,
       "v=false a=true name= n=0 t=30000000000 tags=<x> items="},
      {{"--timeout", "1m30s"},
       true,
       "",
       -1,
       "v=false a=false name= n=0 t=90000000000 tags=<x> items="},
      {{"--tag", "a,b", "--tag=\"c,d\""},
       true,
       "",
       -1,
       "v=false a=false name= n=0 t=30000000000 tags=<a><b><c,d> items="},
      {{"--item", "a,b", "--item", "c"},
       true,
       "",
       -1,
       "v=false a=false name= n=0 t=30000000000 tags=<x> items=<a,b><c>"},
      {{"a", "--", "-v", "--name", "b"}, true, "[a][-v][--name][b]", 1, def},
      {{"--", "x"}, true, "[x]", 0, def},
      {{"-", "x"}, true, "[-][x]", -1, def},
      {{"-v", "slug", "-a", "--", "b"},
       false,
       "[slug][-a][--][b]",
       -1,
       "v=true a=false name= n=0 t=30000000000 tags=<x> items="},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto parsed = ParseFlags(f.View(), c.argv, c.interspersed);
    // Stops the test before parsed is dereferenced below; the streamed error() is evaluated only
    // when the assertion fails.
    ASSERT_TRUE(parsed.has_value()) << Join(c.argv) << ": " << parsed.error().Message();
    EXPECT_EQ(Join(parsed->args), c.want_args) << Join(c.argv);
    EXPECT_EQ(parsed->args_len_at_dash, c.want_dash) << Join(c.argv);
    EXPECT_EQ(f.Values(), c.want_values) << Join(c.argv);
  }
}

TEST(ParseFlags, ErrorTexts) {
  // In a combined group the message quotes only what is left: "-vx" accepts v and then reports
  // "-x". Byte 0xe9 appears as é inside the quotes but stays a raw byte at the end. "08" fails
  // because a leading zero means octal, which has no digit 8, and twenty nines exceed the int64_t
  // range. The flag is named "-n, --count" whichever form was typed.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--x"}, "unknown flag: --x"},
      {{"--x=1"}, "unknown flag: --x"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      // The letter shown in single quotes with backslash escapes.
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"-\""}, "unknown shorthand flag: '\"' in -\""},
      {{"-\x01"}, "unknown shorthand flag: '\\x01' in -\x01"},
      {{"-\xe9"}, "unknown shorthand flag: 'é' in -\xe9"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-N"}, "flag needs an argument: 'N' in -N"},
      {{"-vN"}, "flag needs an argument: 'N' in -N"},
      {{"--count", "abc"},
       "invalid argument \"abc\" for \"-n, --count\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"--count=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-n, --count\" flag: strconv.ParseInt: "
       "parsing \"99999999999999999999\": value out of range"},
      {{"-n", "08"},
       "invalid argument \"08\" for \"-n, --count\" flag: strconv.ParseInt: parsing \"08\": "
       "invalid syntax"},
      {{"-n", "1__0"},
       "invalid argument \"1__0\" for \"-n, --count\" flag: strconv.ParseInt: parsing \"1__0\": "
       "invalid syntax"},
      {{"--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {{"--timeout", "10"},
       "invalid argument \"10\" for \"--timeout\" flag: time: missing unit in duration \"10\""},
      {{"--tag", "a\"b"},
       "invalid argument \"a\\\"b\" for \"--tag\" flag: parse error on line 1, column 2: bare \" "
       "in non-quoted-field"},
  };
  for (const auto& [argv, want] : cases) {
    Fixture f;
    auto parsed = ParseFlags(f.View(), argv, true);
    ASSERT_FALSE(parsed.has_value()) << Join(argv);
    EXPECT_EQ(parsed.error().Message(), want) << Join(argv);
  }
}

// An empty value for --name equals its default, yet the flag still counts as changed: the mark
// records that it was given, not that its value differs.
TEST(ParseFlags, ChangedOnlyWhenGiven) {
  Fixture f;
  ASSERT_TRUE(ParseFlags(f.View(), {"--name", "", "-v"}, true).has_value());
  EXPECT_TRUE(f.set.Lookup("name")->Changed());
  EXPECT_TRUE(f.set.Lookup("verbose")->Changed());
  EXPECT_FALSE(f.set.Lookup("all")->Changed());
  EXPECT_FALSE(f.set.Lookup("timeout")->Changed());
}

// Fixture defines neither "help" nor the letter h, so the parse succeeds and sets help where
// another unknown name would be an error. "-vh" shows this also holds inside a combined group.
TEST(ParseFlags, HelpWithoutAHelpFlag) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"a", "--help"}, std::vector<std::string>{"-vh"}}) {
    Fixture f;
    auto parsed = ParseFlags(f.View(), argv, true);
    ASSERT_TRUE(parsed.has_value()) << Join(argv);
    EXPECT_TRUE(parsed->help) << Join(argv);
  }
}

// Both variables start as "old", so the checks fail unless definition itself writes the default,
// with no parse at all.
TEST(FlagSet, DefaultsAreWrittenAtDefinition) {
  std::string s = "old";
  std::vector<std::string> list = {"old"};
  FlagSet set;
  set.StringVar(&s, "s", "def", "");
  set.StringSliceVar(&list, "l", {"p", "q"}, "");
  EXPECT_EQ(s, "def");
  EXPECT_EQ(list, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(set.Lookup("l")->DefValue(), "[p,q]");
}

// Flags are defined out of order to show the sorting by name. The backquoted word in the usage
// text replaces the type and loses its quotes, so --name shows "path". Empty, false and zero
// defaults are left out, while 1500 ms prints as 1.5s. The second line of --arg is indented to the
// description column, and the hidden --secret is absent.
TEST(FlagView, UsagesLayout) {
  FlagSet set;
  set.String("name", "", "A `path` to read").Short('p');
  set.Bool("yes", false, "Assume yes");
  set.String("mode", "search", "Recall mode");
  set.Int("budget", 8, "How many");
  set.Duration("wait", std::chrono::milliseconds(1500), "How long");
  set.Duration("zero", nanoseconds(0), "Zero");
  set.StringSlice("platform", {"darwin/arm64", "darwin/amd64"}, "platforms to build");
  set.StringArray("arg", {}, "one argv token\nrepeatable");
  set.Bool("secret", false, "Hidden").Hide();
  FlagView v;
  for (const auto& f : set.All()) v.Add(f.get());
  EXPECT_EQ(v.Usages(),
            "      --arg stringArray    one argv token\n"
            "                           repeatable\n"
            "      --budget int         How many (default 8)\n"
            "      --mode string        Recall mode (default \"search\")\n"
            "  -p, --name path          A path to read\n"
            "      --platform strings   platforms to build (default [darwin/arm64,darwin/amd64])\n"
            "      --wait duration      How long (default 1.5s)\n"
            "      --yes                Assume yes\n"
            "      --zero duration      Zero\n");
}

}  // namespace
}  // namespace kestrova::lib::cmdline
