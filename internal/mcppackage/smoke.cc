/*
 * Launches an MCP server executable in a throwaway home directory, talks newline-delimited
 * JSON-RPC to it over pipes and gathers its identity and raw tool list. One thread turns standard
 * output into queued lines and another keeps the end of standard error, while the calling thread
 * sends requests and takes lines off the queue; they meet in one shared Channel. The exchange has
 * a fixed order: initialize, the initialized notification, then tools/list pages until a page has
 * no cursor. Separate functions turn the raw tools into validated records, encode them in a stable
 * form and compare two lists.
 */
#include "internal/mcppackage/smoke.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "internal/mcppackage/tail_buffer.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"
#include "lib/json/strict.h"
#include "lib/proc/fd.h"
#include "lib/proc/process.h"

namespace kestrova::mcppackage {

namespace json = ::kestrova::lib::json;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using lib::proc::ErrnoError;
using lib::proc::UniqueFd;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds what a chatty server can pile up in memory; once the queue is full, the reading task
// stops reading and the pipe itself holds the server back.
constexpr size_t kQueueCapacity = 16;
constexpr size_t kMaxLine = 32u << 20;
constexpr size_t kReadBuffer = 64u << 10;
constexpr size_t kStderrTail = 8192;
// Ends the paging loop for a server that hands out a new cursor every time.
constexpr int kMaxPages = 100;
// How long the clean-up waits for the reading task to see the child end before it raises
// `abandon`.
constexpr auto kCleanupWait = 5s;
// How long the reading task waits for the rest of standard error once the
// child has ended, so that a failure quotes what the server last wrote.
constexpr auto kStderrSettle = 2s;
constexpr char kSmokePath[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

const Error kErrNoResponse("no response before the smoke-test timeout");
const Error kErrExited("the server exited");

// Reads `fd` through a 64 KiB buffer, giving up (as at end of input) once
// `abandon` is raised.
class BufReader {
 public:
  // Keeps the descriptor and a reference to the flag without owning either, so both must outlive
  // the reader.
  BufReader(int fd, const std::atomic<bool>& abandon)
      : fd_(fd), abandon_(abandon), buf_(kReadBuffer, '\0') {}

  // One line, trimmed of surrounding white space; pieces past 32 MiB are
  // dropped while the rest of the line is consumed. `end` is set when the
  // input ended (or failed) after this line.
  std::string ReadLine(bool& end) {
    std::string line;
    bool overflow = false;
    end = false;
    for (;;) {
      if (pos_ == len_ && !fill()) {
        end = true;
        break;
      }
      const char* start = buf_.data() + pos_;
      const char* nl = static_cast<const char*>(memchr(start, '\n', len_ - pos_));
      size_t n = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
      // `overflow` sticks: after one piece is refused, a later, shorter piece is refused too.
      // Otherwise the kept text would have a hole instead of being a plain prefix of the line.
      if (!overflow && line.size() + n <= kMaxLine) {
        line.append(start, n);
      } else {
        overflow = true;
      }
      // Steps over the newline as well: with "ab\ncd" buffered, n is 2 and pos_ moves by 3, so the
      // next call starts at "cd".
      pos_ += n + (nl ? 1 : 0);
      if (nl) break;
    }
    size_t b = line.find_first_not_of(" \t\r\n\v\f");
    // A blank line and an empty end of input both give "", so callers must look at `end` to tell
    // them apart.
    if (b == std::string::npos) return "";
    size_t e = line.find_last_not_of(" \t\r\n\v\f");
    return line.substr(b, e - b + 1);
  }

  // Reads and drops everything up to the end of input.
  void Drain() {
    while (fill()) pos_ = len_;
  }

  // The next bytes as they come; empty at the end of input.
  std::string_view Chunk() {
    if (pos_ == len_ && !fill()) return {};
    // The view points into buf_ and holds only until the next read call, which overwrites the
    // buffer.
    std::string_view out(buf_.data() + pos_, len_ - pos_);
    pos_ = len_;
    return out;
  }

 private:
  // Call only when the buffer is used up, since it resets both offsets first. False means end of
  // input, a read error or `abandon`.
  bool fill() {
    pos_ = len_ = 0;
    for (;;) {
      if (abandon_.load()) return false;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // The 100 ms limit lets the loop look at `abandon` again even when the child writes nothing;
      // a plain blocking read would never notice it.
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      len_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  const std::atomic<bool>& abandon_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
};

// What the caller's task and the reading task share.
struct Channel {
  // Guards every field below except `abandon`, which the readers check between polls without
  // taking the lock.
  std::mutex mu;
  // Shared by waits for different things: queue room, a new line, the end of standard error, the
  // end of the child. Hence notify_all throughout, as notify_one could wake a waiter whose
  // condition has not changed.
  std::condition_variable cv;
  std::deque<std::string> queue;  // guarded by mu
  bool stop = false;              // raised once by the clean-up
  bool done = false;              // raised once the child has been waited for
  // Lines already queued are still handed out after this is raised.
  bool closed = false;            // no more lines will come
  bool stderr_done = false;
  std::atomic<bool> abandon{false};  // the clean-up stopped waiting
};

// Filters out whatever else a server prints on standard output: "listening" or "[1]" is skipped
// without an error. Testing the first character relies on ReadLine having trimmed the line.
bool isObjectLine(const std::string& line) {
  return !line.empty() && line.front() == '{' && json::Check(line).has_value();
}

// Runs on the reading thread until input ends or the clean-up raises `stop`. `end` is tested last,
// so a final line without a newline is still queued.
void readMessages(BufReader& reader, Channel& ch) {
  for (;;) {
    bool end = false;
    std::string line = reader.ReadLine(end);
    if (isObjectLine(line)) {
      std::unique_lock lock(ch.mu);
      ch.cv.wait(lock, [&] { return ch.stop || ch.queue.size() < kQueueCapacity; });
      if (ch.stop) {
        // Drain can run until the child's output ends, and the clean-up needs this mutex
        // meanwhile.
        lock.unlock();
        // Keep reading so the child never blocks on a full pipe.
        reader.Drain();
        return;
      }
      ch.queue.push_back(std::move(line));
      ch.cv.notify_all();
    }
    if (end) return;
  }
}

// write() of all of `data` before `ctx` ends, reporting EPIPE instead of
// raising SIGPIPE in this process.
Status writeAll(const base::Context& ctx, int fd, std::string_view data) {
  // `fd` must be non-blocking. poll reports a pipe writable when it has some room, not room for
  // all of `data`, so a blocking write could sleep past the end of `ctx`.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  while (!data.empty()) {
    if (ctx.Done()) return Fail(*ctx.Err());
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
    if (r <= 0) continue;
    // A SIGPIPE pending before the write belongs to someone else and must be left in place; only
    // one caused by this write is taken away below.
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t n = ::write(fd, data.data(), data.size());
    // Saved at once, because the signal calls that follow may change errno.
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
      // Takes the blocked signal off before the old mask returns; otherwise unblocking would
      // deliver it, which by default ends the process. The zero timeout keeps this from waiting
      // when no signal is there.
      timespec zero{0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (n < 0) {
      if (err == EINTR || err == EAGAIN) continue;
      return Fail(ErrnoError("", err));
    }
    // A write may be partial: if the pipe takes 65,536 of 100,000 bytes, the next round offers the
    // remaining 34,464.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Built on first use and never freed, so it stays valid during process exit. `id` and `result`
// accept anything because Call reads them from the raw text.
const json::Shape& messageShape() {
  static const json::Shape* shape = new json::Shape(json::Shape::Record(
      "mcppackage.message",
      {{"id", json::Shape::Any()},
       {"method", json::Shape::String()},
       {"result", json::Shape::Any()},
       {"error",
        json::Shape::Record("mcppackage.rpcError", {{"code", json::Shape::Integer("int")},
                                                    {"message", json::Shape::String()}})}}));
  return *shape;
}

// Holds one conversation, with one request outstanding at a time, from a single thread. It borrows
// the descriptor and the context, so both must outlive it.
class SmokeClient {
 public:
  SmokeClient(int stdin_fd, std::shared_ptr<Channel> ch, const base::Context& ctx)
      : stdin_(stdin_fd), ch_(ch), ctx_(ctx) {}

  Status Send(const json::Value& message) {
    ASSIGN_OR_RETURN(std::string text, json::Marshal(message));
    text += '\n';
    return writeAll(ctx_, stdin_, text);
  }

  // The raw result of one request.
  Result<std::string> Call(const std::string& method, json::Value params) {
    // Ids count up from 1, so initialize is 1 and the first tools/list is 2.
    const int64_t id = ++last_id_;
    json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    RETURN_IF_ERROR(Send(req), "write");
    // Ids are compared as JSON text: a reply with the number 1 matches request 1, one with the
    // string "1" does not.
    const std::string want = std::to_string(id);
    for (;;) {
      ASSIGN_OR_RETURN(std::string line, next());
      auto shaped = json::DecodeStrict(line, messageShape(), json::Lenient());
      auto raw = json::ParseRawObject(line);
      if (!shaped || !raw) continue;
      const auto& m = raw->members;
      // An absent member gives "", which cannot be confused with a present one, since no JSON
      // value has empty text.
      auto at = [&](const char* k) -> std::string {
        auto it = m.find(k);
        return it == m.end() ? "" : it->second;
      };
      const std::string raw_id = at("id");
      const bool has_method =
          shaped->contains("method") && !(*shaped)["method"].get_ref<const std::string&>().empty();
      if (!has_method) {
        // A message without a method counts as a reply; one bearing another id is skipped and the
        // wait goes on.
        if (raw_id != want) continue;
        if (shaped->contains("error")) {
          const json::Value& e = (*shaped)["error"];
          return Fail(fmt::format("error {}: {}", e.value("code", int64_t{0}),
                                  e.value("message", std::string())));
        }
        return at("result");
      }
      if (raw_id.empty()) continue;  // a notification
      answer(raw_id, (*shaped)["method"].get<std::string>());
    }
  }

 private:
  // The server may send requests of its own and hold back its reply until they are answered. A
  // failed Send is ignored here, because Call goes back to next(), which reports an ended context
  // or server.
  void answer(const std::string& raw_id, const std::string& method) {
    auto id = json::ParseValue(raw_id);
    if (!id) return;
    json::Value reply = {{"jsonrpc", "2.0"}, {"id", *id}};
    if (method == "ping") {
      reply["result"] = json::Value::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    (void)Send(reply);
  }

  Result<std::string> next() {
    // Registered before the lock: it runs at once when the context is done.
    // The callback may still run on the timer's thread after this returns,
    // so it holds the channel itself.
    auto reg = ctx_.OnDone([ch = ch_] {
      // Nothing is changed under the lock, yet it is needed: without it the notification could
      // fall between the waiter's test of its condition and its sleep, and be lost.
      std::lock_guard lock(ch->mu);
      ch->cv.notify_all();
    });
    std::unique_lock lock(ch_->mu);
    ch_->cv.wait(lock, [&] { return ctx_.Done() || !ch_->queue.empty() || ch_->closed; });
    // The order matters: an ended context wins over queued lines, and queued lines win over
    // `closed`, so replies written just before the server exited are still delivered.
    if (ctx_.Done()) return Fail(kErrNoResponse);
    if (!ch_->queue.empty()) {
      std::string line = std::move(ch_->queue.front());
      ch_->queue.pop_front();
      // Wakes the reading task if it is waiting for room in the queue.
      ch_->cv.notify_all();
      return line;
    }
    return Fail(kErrExited);
  }

  int stdin_;
  std::shared_ptr<Channel> ch_;
  const base::Context& ctx_;
  int64_t last_id_ = 0;
};

// One tools/list result, with each tool kept as raw JSON text. An empty cursor marks the last
// page.
struct ListPage {
  std::vector<std::string> tools;
  std::string cursor;
};

// Goes over the text twice: the shaped decode checks types and yields the cursor, then the raw
// pass picks out each tool's own text.
Result<ListPage> decodePage(const std::string& raw) {
  static const json::Shape* shape = new json::Shape(json::Shape::Record(
      "mcppackage.listResult", {{"tools", json::Shape::ArrayOf(json::Shape::Any())},
                                {"nextCursor", json::Shape::String()}}));
  ASSIGN_OR_RETURN(json::Value v, json::DecodeStrict(raw, *shape, json::Lenient()));
  ListPage page;
  page.cursor = v.is_object() ? v.value("nextCursor", std::string()) : "";
  if (v.is_object() && v.contains("tools")) {
    ASSIGN_OR_RETURN(auto members, json::RawMembers(raw));
    for (const auto& [name, text] : members) {
      if (name != "tools" || json::IsNull(text)) continue;
      page.tools.clear();  // a repeated member: the last one wins
      ASSIGN_OR_RETURN(auto elems, json::RawElements(text));
      for (std::string_view e : elems) page.tools.emplace_back(e);
    }
  }
  return page;
}

// Never fails: a result that does not decode gives empty fields, so a server's missing identity
// does not fail the smoke test.
ServerInfo decodeServerInfo(const std::string& raw) {
  static const json::Shape* shape = new json::Shape(json::Shape::Record(
      "mcppackage.initializeResult",
      {{"serverInfo",
        json::Shape::Record("mcppackage.ServerInfo", {{"name", json::Shape::String()},
                                                      {"version", json::Shape::String()}})}}));
  auto v = json::DecodeStrict(raw, *shape, json::Lenient());
  if (!v || !v->is_object() || !v->contains("serverInfo")) return {};
  const json::Value& s = (*v)["serverInfo"];
  return ServerInfo{.Name = s.value("name", std::string()),
                    .Version = s.value("version", std::string())};
}

}  // namespace

std::string ServerInfo::String() const {
  if (Version.empty()) return base::Quote(Name);
  return base::Quote(Name) + " " + Version;
}

// The order of the locals is part of the design, as they are destroyed in reverse. Once `cleanup`
// exists, each return first stops the child and joins the threads, then releases the buffers and
// pipes those threads use, and later removes the home directory.
Result<SmokeOutcome> SmokeTest(const base::Context& ctx, const std::string& executable,
                               const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               std::chrono::nanoseconds timeout) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Fail(ErrnoError("temporary directory", ec.value()));
  std::string home = (tmp / "kestrova-mcp-smoke-home-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `home` holds the real path from here on.
  if (::mkdtemp(home.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + home, errno));
  struct RemoveHome {
    std::string path;
    ~RemoveHome() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } remove_home{home};

  // The child starts in `home`, where a relative path such as bin/server would no longer lead to
  // the executable.
  const std::string exe = fs::absolute(executable, ec).string();
  if (ec) return Fail(ErrnoError("abs " + executable, ec.value()));
  // One deadline covers the launch and the whole exchange, not each request, so all pages share
  // it.
  base::ScopedContext deadline(base::WithTimeout(ctx, timeout));

  lib::proc::Command cmd{.path = exe, .dir = home};
  cmd.args.push_back(exe);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env.push_back(kSmokePath);
  cmd.env.push_back("HOME=" + home);
  for (const auto& [k, v] : env) cmd.env.push_back(k + "=" + v);
  cmd.std_in = lib::proc::Stdio::Pipe();
  cmd.std_out = lib::proc::Stdio::Pipe();
  cmd.std_err = lib::proc::Stdio::Pipe();
  // With a group of its own, a group-wide signal can reach the server's helper processes without
  // hitting this one.
  cmd.grouping = lib::proc::Grouping::kNewGroup;
  ASSIGN_OR_RETURN(std::unique_ptr<lib::proc::Process> child, lib::proc::Process::Start(cmd),
                   "start " + exe);
  UniqueFd in = std::move(child->Stdin());
  UniqueFd out = std::move(child->Stdout());
  UniqueFd err = std::move(child->Stderr());
  // writeAll depends on this. `cleanup` does not exist yet, so the failure path has to kill the
  // child itself.
  if (auto nb = lib::proc::SetNonBlocking(in.Get()); !nb) {
    (void)child->SignalTree(SIGKILL);
    return Fail(nb.error());
  }

  auto ch = std::make_shared<Channel>();
  TailBuffer tail(kStderrTail);
  // Built on the background context, not the deadline, because the child must still be waited for
  // after a timeout. Only the clean-up cancels it.
  auto [wait_ctx, cancel_wait] = base::WithCancel(base::Context::Background());
  // Reads from the start, so that the child cannot stall on a full standard error pipe.
  std::thread stderr_task([&] {
    BufReader r(err.Get(), ch->abandon);
    for (std::string_view c = r.Chunk(); !c.empty(); c = r.Chunk()) tail.Write(c);
    std::lock_guard lock(ch->mu);
    ch->stderr_done = true;
    ch->cv.notify_all();
  });
  std::thread read_task([&] {
    BufReader r(out.Get(), ch->abandon);
    readMessages(r, *ch);
    (void)child->Wait(wait_ctx);
    // `closed` is raised only after output has ended, the wait has returned and standard error has
    // settled, so that a "server exited" failure finds the last error text already in `tail`.
    std::unique_lock lock(ch->mu);
    ch->cv.wait_for(lock, kStderrSettle, [&] { return ch->stderr_done || ch->abandon.load(); });
    ch->done = true;
    ch->closed = true;
    ch->cv.notify_all();
  });
  // Order matters: `stop` frees a reader waiting on a full queue, closing input and SIGKILL end
  // the child, and the joins come last, once nothing can hold the threads for long. The joins
  // cannot be left out, as destroying a joinable std::thread terminates the process.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    {
      std::lock_guard lock(ch->mu);
      ch->stop = true;
      ch->cv.notify_all();
    }
    in.Reset();
    (void)child->SignalTree(SIGKILL);
    {
      std::unique_lock lock(ch->mu);
      ch->cv.wait_for(lock, kCleanupWait, [&] { return ch->done; });
    }
    // A surviving descendant can hold the pipes open after the child is gone, so end of input
    // might never come. The flag makes both readers give up at their next poll round.
    ch->abandon = true;
    cancel_wait();
    read_task.join();
    stderr_task.join();
  }};

  const std::string base_name = fs::path(exe).filename().string();
  // Runs before the clean-up, so it quotes what standard error has delivered so far, and leaves
  // out the heading when that is blank. The original error stays attached as a cause.
  auto wrapped = [&](std::string_view method, const Error& cause) {
    std::string text = fmt::format("{} did not answer {}: {}", base_name, method, cause.Message());
    std::string t = tail.String();
    if (t.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
      text += "\nserver stderr (last lines):\n" + IndentLines(t);
    }
    return Error::WithCauses(text, {cause});
  };

  SmokeClient client(in.Get(), ch, deadline.ctx());
  json::Value init_params = {
      {"protocolVersion", "2025-06-18"},
      {"capabilities", json::Value::object()},
      {"clientInfo", {{"name", "kestrova-local-mcp-package"}, {"version", "1"}}}};
  auto init = client.Call("initialize", init_params);
  if (!init) return Fail(wrapped("initialize", init.error()));
  SmokeOutcome outcome{.server = decodeServerInfo(*init)};
  // A notification has no id and gets no reply, hence Send and not Call. It must go out before the
  // first tools/list.
  if (auto s = client.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}); !s) {
    return Fail(wrapped("notifications/initialized", s.error()));
  }
  std::string cursor;
  for (int page = 1;; ++page) {
    json::Value params = json::Value::object();
    // The first request carries no cursor; if page 1 returns "a", page 2 is asked for with "a".
    if (page > 1) params["cursor"] = cursor;
    auto res = client.Call("tools/list", params);
    if (!res) return Fail(wrapped("tools/list", res.error()));
    auto got = decodePage(*res);
    if (!got) {
      return Fail(
          wrapped("tools/list",
                  Error::WithCauses("unexpected result: " + got.error().Message(), {got.error()})));
    }
    for (std::string& t : got->tools) outcome.tools.push_back(std::move(t));
    // Tested before the page limit, so a list of exactly 100 pages succeeds and only a 100th page
    // that still has a cursor fails.
    if (got->cursor.empty()) break;
    if (page == kMaxPages)
      return Fail(wrapped("tools/list", Error("more than 100 pages of tools")));
    cursor = got->cursor;
  }
  return outcome;
}

// All or nothing: the first tool that does not decode ends the conversion, named by its zero-based
// position across all pages. Absent members stay at their defaults, and ValidateTools judges the
// finished list.
Result<std::vector<Tool>> ConvertTools(const std::vector<std::string>& raw) {
  static const json::Shape* shape = new json::Shape(
      json::Shape::Record("mcppackage.listedTool", {{"name", json::Shape::String()},
                                                    {"description", json::Shape::String()},
                                                    {"inputSchema", json::Shape::Object()}}));
  std::vector<Tool> tools;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto v = json::DecodeStrict(raw[i], *shape, json::Lenient());
    if (!v)
      return Fail(
          Error::WithCauses(fmt::format("tool {}: {}", i, v.error().Message()), {v.error()}));
    Tool t;
    if (v->is_object()) {
      t.Name = v->value("name", std::string());
      t.Description = v->value("description", std::string());
      if (auto s = v->find("inputSchema"); s != v->end() && s->is_object()) t.InputSchema = *s;
    }
    tools.push_back(std::move(t));
  }
  RETURN_IF_ERROR(artifactpublish::ValidateTools(tools));
  return tools;
}

// Gives equal lists equal text: tools keep their order and members are written in the order set
// here. Invalid UTF-8 in a schema is replaced, where the library's default would throw. `indent`
// also adds the final newline.
Result<std::string> EncodeTools(const std::vector<Tool>& tools, bool indent) {
  json::OrderedValue list = json::OrderedValue::array();
  for (const Tool& t : tools) {
    json::OrderedValue o = json::OrderedValue::object();
    o["name"] = t.Name;
    o["description"] = t.Description;
    // Value keeps members sorted, so the schema's keys come out sorted.
    ASSIGN_OR_RETURN(o["input_schema"],
                     json::ParseOrdered(t.InputSchema.dump(-1, ' ', false,
                                                           json::Value::error_handler_t::replace)));
    list.push_back(std::move(o));
  }
  return json::Write(list, {.indent = indent, .trailing_newline = indent});
}

// Compares the encoded text, so the key order inside a schema does not matter but the order of
// tools does: "a, b" against "b, a" is reported as differing names.
Status SameTools(const std::vector<Tool>& first, const std::vector<Tool>& other) {
  ASSIGN_OR_RETURN(std::string a, EncodeTools(first, false));
  ASSIGN_OR_RETURN(std::string b, EncodeTools(other, false));
  if (a == b) return base::Ok();
  auto names = [](const std::vector<Tool>& ts) {
    std::string s;
    for (const Tool& t : ts) s += (s.empty() ? "" : ", ") + t.Name;
    return s;
  };
  std::string na = names(first), nb = names(other);
  if (na == nb) return Fail("tool names match but descriptions or input schemas differ");
  return Fail(fmt::format("tool names differ:\n  {}\n  {}", na, nb));
}

}  // namespace kestrova::mcppackage
