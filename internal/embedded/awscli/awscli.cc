// The aws provider: its access list, the child process and the tool.
#include "internal/agentguard/sandbox.h"
#include "internal/embedded/awscli/awscli.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/agentguard/agentguard.h"
#include "internal/embedded/argwords.h"
#include "internal/embedded/awscli/alias_file.h"
#include "internal/embedded/toolkit.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/duration.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/platform/system.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::awscli {
namespace {

namespace proc = lib::proc;

constexpr std::string_view kInstructions =
    "[ALWAYS use this tool instead of running aws commands through a shell or subprocess.]";

constexpr std::string_view kDescription =
    "Executes one aws CLI command. Give the argument list without the leading aws, the "
    "service and operation first (for example [\"s3\", \"ls\", \"--region\", \"eu-west-1\"]). "
    "No shell is involved: pipes, redirection and command substitution do not work. Use "
    "--output json and --query to keep answers small.";

// Goes by the first character alone: "-", "-5" and "--region" all count as options, and an empty
// word does not.
bool IsOption(std::string_view a) { return !a.empty() && a.front() == '-'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits at runs of blanks and lowers each word, so " SSM  start-session " gives {"ssm",
// "start-session"}. Blank text gives an empty list, which Rules drops.
std::vector<std::string> WordsOf(std::string_view entry) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < entry.size()) {
    while (i < entry.size() && std::isspace(static_cast<unsigned char>(entry[i]))) ++i;
    size_t j = i;
    while (j < entry.size() && !std::isspace(static_cast<unsigned char>(entry[j]))) ++j;
    if (j > i) out.push_back(Lower(entry.substr(i, j - i)));
    i = j;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Turns entries into lists of words, first occurrence kept. Blank entries must go: a rule without
// words is a prefix of every command, so one in the allow list would admit everything.
std::vector<std::vector<std::string>> Rules(const std::vector<std::string>& entries) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& e : entries) {
    std::vector<std::string> w = WordsOf(e);
    if (!w.empty() && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  }
  return out;
}

// Nothing is converted: a number among the strings fails the whole list. An empty array passes
// here and is refused later by AccessList::Check.
base::Result<std::vector<std::string>> ExtractArgs(const Json& args) {
  if (!args.is_object() || !args.contains("args")) return base::Fail("args parameter is required");
  const Json& v = args.at("args");
  if (!v.is_array()) return base::Fail("args must be an array of strings");
  std::vector<std::string> out;
  for (const Json& e : v) {
    if (!e.is_string()) return base::Fail("args must be an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::chrono::seconds TimeLimit(const Json& args) {
  std::optional<double> v = Number(args, "timeout_seconds");
  // An absent, NaN, zero or negative limit takes the default.
  if (!v || std::isnan(*v) || !(*v > 0)) return kDefaultTimeout;
  // Compared as doubles before the cast below, because converting infinity or a value like 1e300
  // to int64_t is undefined. From here on the value is in range, and 2.9 becomes 2 seconds.
  if (*v >= double(kMaxTimeoutSeconds)) return std::chrono::seconds(kMaxTimeoutSeconds);
  return std::chrono::seconds(int64_t(std::trunc(*v)));
}

// Ours, with the pager off (a pager waiting for a key would hold the call)
// and Python's UTF-8 mode on, so the aws CLI decodes its alias file as
// ReadAliasFile does whatever the locale.
std::vector<std::string> ChildEnv() {
  std::vector<std::string> env;
  for (std::string& e : base::Environ()) {
    // Inherited settings are dropped before ours are appended, so each of the two names occurs
    // once and the child cannot pick up the older value. The "=" in the test keeps other variables
    // that merely begin with the same letters.
    if (!e.starts_with("AWS_PAGER=") && !e.starts_with("PYTHONUTF8=")) env.push_back(std::move(e));
  }
  env.push_back("AWS_PAGER=");
  env.push_back("PYTHONUTF8=1");
  return env;
}

// Takes off "\n" only; other blanks at the end stay. Output made of newlines alone becomes empty,
// and RunAws then leaves its field out of the record.
std::string WithoutTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Adds half a millisecond before the division cuts off: 1,499,999 ns gives 1 ms and 1,500,000 ns
// gives 2 ms. This rounding holds for durations of zero or more, which a steady clock yields.
std::chrono::milliseconds RoundToMillis(std::chrono::nanoseconds d) {
  return std::chrono::milliseconds((d.count() + 500'000) / 1'000'000);
}

// Runs one call: the checks first, then the child, then the record. A refusal comes back as an
// error result without a record; once the child has been attempted, even a failure to start is
// told in the record.
base::Result<mcp::CallToolResult> RunAws(const base::Context& ctx, const AccessList& acl,
                                         const Json& args) {
  ASSIGN_OR_REFUSE(std::vector<std::string> list, ExtractArgs(args));
  // Each of the three checks returns the refusal text, "" meaning pass. They judge the same list
  // that is handed to the child below, so nothing may alter `list` after them.
  if (std::string refusal = acl.Check(list); !refusal.empty()) return ErrorResult(refusal);
  if (std::string refusal = CheckAliases(list); !refusal.empty()) return ErrorResult(refusal);
  if (std::string refusal = CheckLocalPaths(list); !refusal.empty()) return ErrorResult(refusal);
  const std::chrono::seconds limit = TimeLimit(args);
  base::Result<std::string> program = proc::LookPath("aws");
  if (!program) return ErrorResult("aws CLI not found on PATH: " + program.error().Message());

  proc::Command cmd{.path = *program,
                    .env = ChildEnv(),
                    .std_in = proc::Stdio::Null(),
                    .grouping = proc::Grouping::kNewGroup};
  // By convention the first argument is the program itself. The agent's words follow one to one,
  // so a word with blanks in it stays a single argument.
  cmd.args.push_back(*program);
  cmd.args.insert(cmd.args.end(), list.begin(), list.end());
  // Derived from the caller's context, so the child ends at whichever comes first: our limit or
  // the caller's own cancellation.
  base::ScopedContext timed(base::WithTimeout(ctx, limit));
  auto began = std::chrono::steady_clock::now();
  // SIGKILL to the whole group at once: a time-out is final.
  base::Result<proc::Command> confined =
      agentguard::Confine(std::move(cmd), agentguard::Program::kAws);
  // A failure to confine is turned into a failed run, so the command never starts unconfined and
  // the code below reports it like a failed start.
  base::Result<proc::RunResult> run =
      confined ? proc::Run(timed.ctx(), *confined,
                           {.stdout_cap = kOutputCap,
                            .stderr_cap = kOutputCap,
                            .term_grace = std::chrono::nanoseconds(0),
                            .drain_grace = std::chrono::milliseconds(200)})
               : base::Fail(confined.error());
  auto elapsed = std::chrono::steady_clock::now() - began;

  json::OrderedValue rec = json::OrderedValue::object();
  rec["args"] = list;
  // -1 stands for "no exit code": it remains when the child did not start or did not exit by
  // itself, for instance when a signal ended it.
  int exit_code = -1;
  std::string error;
  if (run) {
    exit_code = run->state.Exited() ? run->state.ExitCode() : -1;
    rec["exit_code"] = exit_code;
    // An empty stream has no field at all. Output collected before an interruption is still
    // reported, next to the error.
    if (std::string out = WithoutTrailingNewlines(run->out.data); !out.empty()) rec["stdout"] = out;
    if (run->out.truncated) rec["stdout_truncated"] = true;
    if (std::string err = WithoutTrailingNewlines(run->err.data); !err.empty()) rec["stderr"] = err;
    if (run->err.truncated) rec["stderr_truncated"] = true;
    if (run->interrupted) {
      // The deadline counts as ours only while the caller's context has no error. If that one has
      // ended too, the interruption's own message is given instead of the time limit.
      const bool deadline = run->interrupted->Is(base::kDeadlineExceeded) && !ctx.Err();
      error = deadline ? "aws timed out after " + base::FormatDuration(limit)
                       : run->interrupted->Message();
    }
  } else {
    rec["exit_code"] = exit_code;
    error = run.error().Message();
  }
  if (!error.empty()) rec["error"] = error;
  rec["duration"] = base::FormatDuration(RoundToMillis(elapsed));
  // An interrupted run is an error even if the child managed to exit with 0, hence the test of
  // both values.
  base::Result<mcp::CallToolResult> result =
      JsonResult(rec, {.is_error = exit_code != 0 || !error.empty()});
  if (!result) return ErrorResult(result.error().Message());
  return result;
}

// HOME comes first and the platform's answer is used only when it is empty. The result is "" when
// neither gives a folder, and callers must allow for that.
std::string Home() {
  std::string home = base::Getenv("HOME");
  if (home.empty()) {
    if (auto h = lib::platform::Home(); h) home = *h;
  }
  return home;
}

// Lists the places to look, whether or not the files exist; CheckAliases passes over missing ones.
std::vector<std::string> AliasFiles() {
  std::vector<std::string> out;
  if (std::string home = Home(); !home.empty()) out.push_back(home + "/.aws/cli/alias");
  if (std::string config = base::Getenv("AWS_CONFIG_FILE"); !config.empty()) {
    size_t slash = config.rfind('/');
    // A bare file name lies in the current folder: "config" gives "./cli/alias". "/config" leaves
    // an empty folder and gives "/cli/alias".
    std::string folder = slash == std::string::npos ? "." : config.substr(0, slash);
    std::string beside = (folder.empty() ? "" : folder) + "/cli/alias";
    // With HOME=/home/u and AWS_CONFIG_FILE=/home/u/.aws/config both rules name
    // /home/u/.aws/cli/alias, which is then listed once.
    if (std::find(out.begin(), out.end(), beside) == out.end()) out.push_back(beside);
  }
  return out;
}

// os.path.expanduser: "~" and "~/..." take HOME, "~name/..." that user's
// home folder; anything else, or an unknown user, stays as it is.
std::string ExpandUser(const std::string& p) {
  if (!p.starts_with('~')) return p;
  size_t slash = p.find('/');
  // Without a slash the whole word is the user part, and the substr(slash) further down yields "".
  if (slash == std::string::npos) slash = p.size();
  std::string home;
  if (slash == 1) {
    home = Home();
  } else {
    std::string user = p.substr(1, slash - 1);
    // The passwd fields point into this buffer, so the home folder is copied out while it is still
    // in scope. The reentrant getpwnam_r is needed because calls may run on several threads.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // An unknown user also returns 0, with `found` left null, so both have to be tested.
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found)
      home = found->pw_dir;
    else
      return p;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  // The home folder has lost its trailing slashes by now, so "~/x" never gets a double one. A home
  // of "/" has become "": "~/x" gives "/x", and "~" alone gives "", which the next line turns into
  // "/".
  std::string out = home + p.substr(slash);
  return out.empty() ? "/" : out;
}

bool IsVarChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// os.path.expandvars: "$NAME" and "${NAME}" of a set variable take its
// value (not expanded again); the rest stays.
std::string ExpandVars(std::string p) {
  size_t i = 0;
  while ((i = p.find('$', i)) != std::string::npos) {
    size_t end = i + 1;
    std::string name;
    if (end < p.size() && IsVarChar(p[end])) {
      while (end < p.size() && IsVarChar(p[end])) ++end;
      name = p.substr(i + 1, end - i - 1);
    } else if (end < p.size() && p[end] == '{' && p.find('}', end) != std::string::npos) {
      // The first "}" ends the name. "${}" gives an empty name, which is treated like an unset
      // variable and kept as text.
      size_t close = p.find('}', end);
      name = p.substr(end + 1, close - end - 1);
      end = close + 1;
    } else {
      // A "$" that begins no name, or a "${" that is never closed, is stepped over; without the
      // step the search would find the same "$" forever.
      ++i;
      continue;
    }
    std::optional<std::string> value = name.empty() ? std::nullopt : base::LookupEnv(name);
    if (!value) {
      i = end;
      continue;
    }
    p.replace(i, end - i, *value);
    // Skips the inserted value. With A set to "$A" a search from the old position would never end;
    // like this "$A/x" stays "$A/x" and the scan goes on at "/x".
    i += value->size();
  }
  return p;
}

// Each form the aws CLI may open for one local path: as given, and with
// "~" and "$NAME" expanded in either order (its commands do both).
std::vector<std::string> PathForms(const std::string& p) {
  // Both orders matter: with A="~/k" and HOME=/home/u, "$A" yields "$A", "~/k" and "/home/u/k",
  // the last only when variables are expanded before "~". Forms that come out equal are kept once.
  std::vector<std::string> out;
  for (std::string f :
       {p, ExpandUser(p), ExpandVars(p), ExpandUser(ExpandVars(p)), ExpandVars(ExpandUser(p))}) {
    if (!f.empty() && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

// A path the aws CLI may read (and send on) or write: nothing the table
// refuses to read, nor a place it keeps from change.
std::string Judge(const std::string& word, const std::string& path, bool holds) {
  // `path` is what gets judged, while `word` is what the message shows. The two differ for
  // expanded forms and for links found below a folder.
  const agentguard::Ask ask{.path = path, .shown = word, .holds = holds};
  base::Status st = agentguard::MayRead(ask);
  if (st) st = agentguard::MayChange(ask);
  if (st) return "";
  return "Execution denied: the aws CLI may take \"" + word +
         "\" as a local path: " + st.error().Message();
}

}  // namespace

bool MatchesOperation(std::string_view pattern, std::string_view word) {
  // Greedy wildcard match, backing up to the last "*" on a mismatch.
  size_t p = 0, w = 0, star = std::string_view::npos, mark = 0;
  while (w < word.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // The "*" first stands for nothing; `mark` is the position in the word where its run ends
      // for now.
      mark = w;
    } else if (p < pattern.size() && pattern[p] == word[w]) {
      ++p;
      ++w;
    } else if (star != std::string_view::npos) {
      // Lets the last "*" take one more character and tries the rest of the pattern again. For
      // "get-*token" on "get-tok-token", "tok" fits but "e" meets "-", so the run grows until the
      // final "token" fits.
      p = star + 1;
      w = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The word is used up, and so must the pattern be: "get-login" fits "get-login*" since a
  // trailing "*" may be empty, but "presig" leaves the "n" of "presign" over.
  return p == pattern.size();
}

std::string CheckLinksBelow(const std::string& word, const std::string& root, size_t max_entries) {
  namespace fs = std::filesystem;
  // Folders are known by device and inode, not by path, so one reached through several links is
  // recognised as the same.
  std::set<std::pair<dev_t, ino_t>> seen;
  // An explicit stack instead of recursion, so a deep tree costs heap memory and not call stack.
  std::vector<fs::path> todo{root};
  size_t entries = 0;
  while (!todo.empty()) {
    fs::path dir = std::move(todo.back());
    todo.pop_back();
    struct stat st {};
    // stat follows links, which gives a link to a folder the key of the folder itself. A failed
    // insertion means it was already walked.
    if (::stat(dir.c_str(), &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // The count runs over the whole walk, not per folder, and includes plain files. With a limit
      // of 2 the third entry refuses the command.
      if (++entries > max_entries) {
        return "Execution denied: \"" + word + "\" holds more than " + std::to_string(max_entries) +
               " entries, too many to look through for links before the aws CLI runs.";
      }
      const fs::path& p = it->path();
      std::error_code lec;
      const bool link = it->is_symlink(lec);
      if (link) {
        // Only links are judged here. The link's own path is passed on, while the message names
        // the word the user gave.
        if (std::string r = Judge(word, p.string(), true); !r.empty()) return r;
      }
      // is_directory follows links, so a linked folder is walked as well, but only after the link
      // itself has passed.
      if (fs::is_directory(p, lec)) todo.push_back(p);
    }
    // A failed open or increment ends the loop just as the last entry does; only `ec` tells them
    // apart. Without this test a half-read folder would count as fully searched.
    if (ec) {
      return "Execution denied: the folder " + dir.string() + " below \"" + word +
             "\" cannot be looked through for links: " + ec.message();
    }
  }
  return "";
}

std::string CheckAliases(const std::vector<std::string>& args) {
  // No words, no alias; AccessList::Check has already refused an empty list when RunAws gets here.
  if (args.empty()) return "";
  for (const std::string& file : AliasFiles()) {
    base::Result<std::string> text = fsutil::ReadRegularFile(file, kMaxAliasFileBytes);
    if (!text) {
      // A missing file defines no aliases. Any other read failure refuses the command, since its
      // words might then mean something else.
      if (fsutil::IsNotExist(text.error())) continue;
      return "Execution denied: the aws CLI's alias file " + file +
             " cannot be read, so what the command words stand for is unknown: " +
             text.error().Message();
    }
    base::Result<std::vector<AliasCommand>> aliases = ReadAliasFile(*text);
    if (!aliases) {
      return "Execution denied: the aws CLI's alias file " + file +
             " cannot be parsed as the aws CLI parses it, so what the command words stand for "
             "is unknown: " +
             aliases.error().Message();
    }
    for (const AliasCommand& a : *aliases) {
      if (!ReadsWordsPastOptions(args, a.words, FoldWord)) continue;
      return "Execution denied: \"" + Joined(a.words) +
             "\" is an alias of the aws CLI's alias file " + file +
             "; give the command it stands for instead.";
    }
  }
  return "";
}

std::string CheckLocalPaths(const std::vector<std::string>& args) {
  // Compared as a whole word, so "s3api" does not get the treatment of "s3".
  const bool s3 = !args.empty() && Lower(args.front()) == "s3";
  // A tree is read or written below a folder word: sync, or --recursive as
  // the aws CLI's option reader takes it (any prefix of it, "--rec").
  bool trees = false;
  for (const std::string& a : args) {
    // Cuts off a value, so "--recursive=x" is seen as "--recursive"; without "=" the whole word is
    // taken.
    const std::string w = Lower(a.substr(0, a.find('=')));
    // The minimum of three characters keeps "" and "--" out, which are prefixes of "--recursive"
    // too. "--r" and "--rec" count, "--region" does not. A path that happens to be named "sync"
    // also counts, which merely causes a further search.
    trees =
        trees || w == "sync" || (w.size() >= 3 && std::string_view("--recursive").starts_with(w));
  }
  for (const std::string& a : args) {
    std::string word = a;
    if (IsOption(word)) {
      size_t eq = word.find('=');
      // An option without "=" holds no path itself. If its value is the next argument, the loop
      // judges that as a word of its own.
      if (eq == std::string::npos) continue;
      word = word.substr(eq + 1);
    }
    // The s3 commands take exactly the words beginning with "s3://" as
    // remote.
    if (word.empty() || (s3 && word.starts_with("s3://"))) continue;
    std::vector<std::string> paths{word};
    for (std::string_view prefix : {"file://", "fileb://"}) {
      if (Lower(word).starts_with(prefix)) paths.push_back(word.substr(prefix.size()));
    }
    for (const std::string& path : paths) {
      for (const std::string& form : PathForms(path)) {
        if (std::string r = Judge(word, form, s3); !r.empty()) return r;
        if (!s3 || !trees) continue;
        std::error_code ec;
        // Something that is not a folder, or does not exist, has nothing below it to search.
        if (!std::filesystem::is_directory(form, ec)) continue;
        if (std::string r = CheckLinksBelow(word, form); !r.empty()) return r;
      }
    }
  }
  return "";
}

std::vector<std::string> SplitCSV(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // The "<=" allows a last round with i == s.size(), which is a valid start for substr. "a, b,"
  // ends with such an empty piece, and it is dropped; the next i lies past the end and stops the
  // loop.
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view piece = s.substr(i, j - i);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front())))
      piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back())))
      piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

AccessList::AccessList(std::vector<std::string> allow, std::vector<std::string> deny)
    : allow_(Rules(allow)) {
  // The built-in entries are always put in, so the configured deny list can add to them but not
  // take any away.
  std::vector<std::string> all(std::begin(kBuiltinDeny), std::end(kBuiltinDeny));
  all.insert(all.end(), deny.begin(), deny.end());
  deny_ = Rules(all);
}

std::string AccessList::Check(const std::vector<std::string>& args) const {
  if (args.empty() || IsOption(args.front())) {
    return "no aws command provided: the service and operation come first, options after them";
  }
  // Deny rules are tried against readings that look past options, while the allow rules further
  // down see only the words before the first option. For "ssm --region eu-west-1 start-session"
  // the denial can still name "ssm start-session", whereas the allowlist sees just "ssm".
  for (const auto& rule : deny_) {
    if (ReadsWordsPastOptions(args, rule, Lower)) {
      return "Execution denied: \"" + Joined(rule) + "\" is on the access control's denylist.";
    }
  }
  // Any word that some reading of the options puts right after the
  // service is its operation.
  const std::string service = Lower(args.front());
  // Every word that is not an option is a candidate, because an option's value may stand before
  // the operation. A later operand is no match: in "s3 cp my-credentials" the last word fits
  // "*-credentials", but "cp" stands between it and the service.
  for (size_t i = 1; i < args.size(); ++i) {
    if (IsOption(args[i])) continue;
    const std::string op = Lower(args[i]);
    for (std::string_view pattern : kCredentialOperations) {
      if (!MatchesOperation(pattern, op) || !ReadsWordsPastOptions(args, {service, op}, Lower))
        continue;
      return "Execution denied: \"" + service + " " + op +
             "\" is on the access control's denylist: it returns a credential (\"" +
             std::string(pattern) + "\").";
    }
  }
  // Tested after Rules has dropped blank entries, and after both denials, which therefore hold
  // with no allowlist set.
  if (allow_.empty()) return "";
  std::vector<std::string> command;
  for (const std::string& a : args) {
    if (IsOption(a)) break;
    command.push_back(Lower(a));
  }
  for (const auto& rule : allow_) {
    // The size test must come first, as std::equal reads rule.size() words from `command`. Whole
    // words are compared: the rule "s3" admits "s3 ls" but not "s3api", and "s3 ls" does not admit
    // "s3" alone.
    if (command.size() >= rule.size() && std::equal(rule.begin(), rule.end(), command.begin()))
      return "";
  }
  return "Execution denied: \"" + Joined(command) +
         "\" is not on the access control's allowlist (options between the command words "
         "are read as the end of the command).";
}

AwsProvider::AwsProvider(std::shared_ptr<ConfirmationStore> confirm)
    : BaseProvider(std::string(kSlug), "AWS CLI", std::move(confirm)),
      acl_(SplitCSV(base::Getenv("KESTROVA_AWS_ALLOW")),
           SplitCSV(base::Getenv("KESTROVA_AWS_DENY"))) {
  SetInstructions(std::string(kInstructions));
  // The tool's function keeps this pointer, so the provider has to outlive every call of the tool.
  // `acl_` is const and can be read by concurrent calls without a lock.
  const AccessList* acl = &acl_;
  RegisterTools(
      *this, {{.Name = "run_aws_command",
               .Description = std::string(kDescription),
               .InputSchema = ObjectSchema(
                   {{"args", StringArrayProp("aws command argv, excluding the leading aws (e.g., "
                                             "[\"s3\", \"ls\"])")},
                    {"timeout_seconds",
                     Prop("integer", "Maximum execution time in seconds (default: 300)")}},
                   {"args"}),
               .Destructive = true,
               .Execute = [acl](const base::Context& ctx, const Json& a)
                   -> base::Result<mcp::CallToolResult> { return RunAws(ctx, *acl, a); },
               .Preview = [](const Json& a) -> std::string {
                 // Uses the same argument reader as the run itself but none of the checks, so a
                 // command shown here may still be refused when it is executed.
                 base::Result<std::vector<std::string>> list = ExtractArgs(a);
                 if (!list) return "Will run: aws (invalid args)";
                 std::string out = "Will run: aws";
                 for (const std::string& w : *list) out += " " + w;
                 return out;
               }}});
}

// No process lives between calls, so starting and stopping only mark the state.
base::Status AwsProvider::Start(const base::Context&) { return MarkRunning(*this); }
base::Status AwsProvider::Stop(const base::Context&) { return MarkStopped(*this); }

embedded::Manifest AwsProvider::Manifest() const {
  return StandardManifest("Execute aws CLI commands, behind an allow and deny list of commands",
                          "custom", false);
}

std::shared_ptr<AwsProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  return std::make_shared<AwsProvider>(std::move(confirm));
}

}  // namespace kestrova::embedded::awscli
