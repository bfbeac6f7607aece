// Server is the MCP server side: a table of tools and prompts with their
// handlers, the initialize exchange with version negotiation and hooks, and
// the dispatch of one JSON-RPC message. A transport (ServeStdio) feeds it
// messages and owns one ServerSession per connection.
//
//   Server server({"Kestrova Gateway", "0.1.0"}, {.tools_list_changed = true});
//   server.AddTool(NewTool("echo", "Echo"), [](const Context&, const CallToolRequest& r) {
//     return Result<CallToolResult>(TextResult(r.arguments.dump()));
//   });
//
// Threading: every method may be called from any thread. Handlers run on the
// transport's threads (for ServeStdio, often the one reading), several at
// once; they are called without any lock of the server held, so a handler
// may change the tool table. A handler that throws fails its request with
// an internal error.
#ifndef KESTROVA_LIB_MCP_SERVER_H_
#define KESTROVA_LIB_MCP_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/types.h"

namespace kestrova::lib::mcp {

// "client does not support URL elicitation": the client did not declare
// elicitation with the url mode, or the server was built without elicitation.
extern const base::Error kErrElicitationUnsupported;
// "session closed": the connection ended before the client answered.
extern const base::Error kErrSessionClosed;

using ToolHandler =
    std::function<base::Result<CallToolResult>(const base::Context&, const CallToolRequest&)>;
using PromptHandler =
    std::function<base::Result<GetPromptResult>(const base::Context&, const GetPromptRequest&)>;
// Runs after the initialize result is made and before it is sent; may change it.
using AfterInitializeHook =
    std::function<void(const base::Context&, const InitializeRequest&, InitializeResult&)>;
// Applied to every tools/list answer, in order.
using ToolFilter = std::function<std::vector<Tool>(const base::Context&, std::vector<Tool>)>;

struct ServerTool {
  Tool tool;
  ToolHandler handler;
};

struct ServerPrompt {
  Prompt prompt;
  PromptHandler handler;
};

struct ServerOptions {
  bool tools_list_changed = false;  // announce and send tools/list_changed
  bool prompts = false;             // offer prompts/list and prompts/get
  bool prompts_list_changed = false;
  bool logging = false;      // offer logging/setLevel
  bool elicitation = false;  // allow elicitation/create toward clients
  std::string instructions;
  std::vector<AfterInitializeHook> after_initialize;
  std::vector<ToolFilter> tool_filters;
};

// One client connection. Created by a transport with the function that
// writes one message; the transport hands every response it reads to
// DeliverResponse and calls Close when the connection ends.
class ServerSession {
 public:
  using WriteFunc = std::function<base::Status(const Json&)>;
  explicit ServerSession(WriteFunc write);
  ~ServerSession();

  // What the client sent in initialize (empty before).
  InitializeRequest ClientInitialize() const;
  bool Initialized() const { return initialized_.load(); }
  bool ClientSupportsUrlElicitation() const;
  // The level last set by logging/setLevel, empty when none.
  std::string LogLevel() const;

  base::Status Notify(std::string_view method, std::optional<Json> params);
  // Sends a request to the client and waits for its answer, the context, or
  // `timeout`. A cancelled wait tells the client with notifications/cancelled.
  base::Result<Json> Request(const base::Context& ctx, std::string_view method,
                             std::optional<Json> params,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // elicitation/create in URL mode; kErrElicitationUnsupported unless the
  // client declared it and the server allows elicitation.
  base::Result<ElicitResult> ElicitUrl(
      const base::Context& ctx, const ElicitUrlRequest& req,
      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Transport side: true when `msg` answered one of our requests.
  bool DeliverResponse(const Json& msg);
  // Fails every waiting request with kErrSessionClosed.
  void Close();

 private:
  friend class Server;
  struct Pending {
    bool done = false;
    std::optional<Json> message;
  };
  WriteFunc write_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t next_id_ = 0;
  bool closed_ = false;
  InitializeRequest client_init_;
  std::string log_level_;
  bool elicitation_allowed_ = false;
  std::atomic<bool> initialized_{false};
};

class Server {
 public:
  Server(Implementation info, ServerOptions options = {});

  const Implementation& Info() const { return info_; }

  // The tool table. AddTool adds or replaces by name; SetTools replaces the
  // whole table in one step. Each change tells initialized clients
  // tools/list_changed when that was announced.
  void AddTool(Tool tool, ToolHandler handler);
  void AddTools(std::vector<ServerTool> tools);
  void DeleteTools(const std::vector<std::string>& names);
  void SetTools(std::vector<ServerTool> tools);
  // The registered tools and handlers in ascending order of name.
  std::vector<ServerTool> Tools() const;

  void AddPrompt(Prompt prompt, PromptHandler handler);
  void DeletePrompts(const std::vector<std::string>& names);
  // The registered prompts and handlers in ascending order of name.
  std::vector<ServerPrompt> Prompts() const;
  // Replaces the whole tool table and the whole prompt table in one step,
  // so no listing sees one without the other; tells clients of each change
  // that was announced.
  void SetToolsAndPrompts(std::vector<ServerTool> tools, std::vector<ServerPrompt> prompts);

  void AddToolFilter(ToolFilter filter);
  void SetInstructions(std::string instructions);
  std::string Instructions() const;

  // Transport side.
  void AttachSession(const std::shared_ptr<ServerSession>& session);
  void DetachSession(const std::shared_ptr<ServerSession>& session);
  // Handles one request or notification (not a response); returns the
  // response to send, or nullopt for a notification. Any message is
  // answered: a malformed one with a protocol error, a handler that throws
  // with an internal error. Takes the message so the handler's arguments
  // are moved out of it rather than copied.
  std::optional<Json> Handle(const base::Context& ctx,
                             const std::shared_ptr<ServerSession>& session, Json msg);

 private:
  Json Capabilities() const;
  Json HandleInitialize(const base::Context& ctx, ServerSession& session, const Json& params);
  base::Result<Json> HandleToolsList(const base::Context& ctx);
  base::Result<Json> HandleToolsCall(const base::Context& ctx,
                                     const std::shared_ptr<ServerSession>& session, Json params);
  base::Result<Json> HandlePromptsGet(const base::Context& ctx,
                                      const std::shared_ptr<ServerSession>& session,
                                      const Json& params);
  void NotifyAll(std::string_view method);

  const Implementation info_;
  const ServerOptions options_;
  mutable std::shared_mutex mu_;
  // Handlers are shared, so a call takes one without copying it.
  struct ToolEntry {
    Tool tool;
    std::shared_ptr<const ToolHandler> handler;
  };
  std::map<std::string, ToolEntry> tools_;
  std::map<std::string, std::pair<Prompt, PromptHandler>> prompts_;
  std::vector<ToolFilter> filters_;
  std::string instructions_;
  std::vector<std::weak_ptr<ServerSession>> sessions_;
};

}  // namespace kestrova::lib::mcp

#endif  // KESTROVA_LIB_MCP_SERVER_H_
