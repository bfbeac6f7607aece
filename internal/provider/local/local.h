// LocalMcpProvider makes one local MCP server a ToolProvider: a child
// process that speaks MCP on its standard streams, or serves it over
// streamable HTTP or SSE. It is created stopped, offers the synced tools
// until the server runs, starts the child on the first call, keeps one
// session, records the child's death, retries failed starts after a growing
// delay, refuses for good when the configuration can never work, and stops
// the child's whole process group in stages.
//
//   auto p = NewLocalMcpProvider(ctx, nullptr, cfg, {WithStartupLogDir(dir)});
//   ASSIGN_OR_RETURN(mcp::CallToolResult r, p->CallTool(ctx, {.name = "echo", .arguments = args}));
//   RETURN_IF_ERROR(p->Stop(ctx));
//
// Threading: every method may be called from any thread. One lock guards the
// state and is never held across a start, a stop, a session close or a call.
// Ending the construction context stops the provider (8 seconds) and refuses
// every later start. Every thread the provider starts is its own: destroying
// it stops the child and joins them all (bounded by the stop's deadlines),
// so it must not be destroyed from within its stderr writer.
#ifndef KESTROVA_INTERNAL_PROVIDER_LOCAL_LOCAL_H_
#define KESTROVA_INTERNAL_PROVIDER_LOCAL_LOCAL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/provider.h"
#include "internal/store/store.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"

namespace kestrova::cache {
struct ServerDef;
struct ToolDef;
}  // namespace kestrova::cache

namespace kestrova::provider::local {

// Receives bytes (the server's redacted standard error).
using Writer = std::function<void(std::string_view)>;

// The payload of a start failure that carries the server's output: As<StartupError>().
struct StartupError {
  base::Error Err;
  std::string Output;   // cleaned excerpt of the server's stderr; may be empty
  std::string LogPath;  // the start-up log, empty when none was written
  // "; last N lines of the server's stderr ...:\n  | ..." or
  // "; the server wrote nothing to stderr", then "\nfull server output: <path>".
  std::string Diagnostic() const;
};

class LocalMcpProvider;
using LocalMcpOption = std::function<void(LocalMcpProvider&)>;
// Where start-up failure logs go (one per server, 0600); none when empty.
LocalMcpOption WithStartupLogDir(std::string dir);

namespace internal {
struct LocalState;
}

class LocalMcpProvider final : public ToolProvider,
                               public NamedProvider,
                               public StagedStopper,
                               public std::enable_shared_from_this<LocalMcpProvider> {
 public:
  ~LocalMcpProvider() override;

  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx,
                                             const ToolCall& call) override;
  // The server's tools while it runs (the list FindTool keeps, while kept),
  // else the cached ones; never starts it.
  base::Result<std::vector<mcp::Tool>> ListTools(const base::Context& ctx) override;
  // From the list last asked while the server runs over stdio and declared
  // tools.listChanged, until it says the list changed; live otherwise and
  // on a miss.
  base::Result<ToolListing> FindTool(const base::Context& ctx, std::string_view name) override;
  std::string Slug() const override;
  std::string Name() const override;
  base::Status Start(const base::Context& ctx) override;
  ProviderStatus Status() const override;
  base::Status Stop(const base::Context& ctx) override;
  StopWaiter InitiateStop() override;
  const NamedProvider* AsNamedProvider() const override { return this; }
  StagedStopper* AsStagedStopper() override { return this; }

  // Seams, set before first use.
  void SetClock(const base::Clock* clock);
  void SetRetryDelay(std::function<std::chrono::nanoseconds(int)> delay);
  void SetStartupLogDir(std::string dir);

 private:
  friend std::shared_ptr<LocalMcpProvider> NewLocalMcpProviderWithTools(
      const base::Context&, Writer, store::ServerConfig, std::vector<mcp::Tool>,
      std::vector<LocalMcpOption>);
  LocalMcpProvider();
  // ListTools; without `use_kept` a running server is always asked.
  base::Result<std::vector<mcp::Tool>> listTools(const base::Context& ctx, bool use_kept);
  std::shared_ptr<internal::LocalState> s_;
};

// 250ms doubling per failure, at most 5s.
std::chrono::nanoseconds LocalRetryDelay(int failures);

std::shared_ptr<LocalMcpProvider> NewLocalMcpProvider(const base::Context& ctx,
                                                      Writer stderr_writer,
                                                      store::ServerConfig config,
                                                      std::vector<LocalMcpOption> options = {});
// As NewLocalMcpProvider with `tools` offered until the server runs.
std::shared_ptr<LocalMcpProvider> NewLocalMcpProviderWithTools(
    const base::Context& ctx, Writer stderr_writer, store::ServerConfig config,
    std::vector<mcp::Tool> tools, std::vector<LocalMcpOption> options = {});
// The provider of a synced local server: slug, name, description and
// transport from the definition (working folder the current one), its synced
// tools offered until the server runs.
std::shared_ptr<LocalMcpProvider> NewLocalMcpProviderFromCache(
    const base::Context& ctx, Writer stderr_writer, const cache::ServerDef& def,
    std::vector<LocalMcpOption> options = {});
// Synced tool definitions as MCP tools: the library's default hints (the
// synced annotations are not carried over) and the synced schema, when there
// is one that encodes, written as it stands.
std::vector<mcp::Tool> ToolsFromCache(const std::vector<cache::ToolDef>& defs);

}  // namespace kestrova::provider::local

#endif  // KESTROVA_INTERNAL_PROVIDER_LOCAL_LOCAL_H_
