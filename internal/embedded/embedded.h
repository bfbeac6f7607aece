// What every built-in tool provider is made of: the EmbeddedProvider
// contract, ToolHandler (one tool's code), ToolDef (its definition), the
// BaseProvider that registers, lists and dispatches tools and answers the
// gateway's confirmation questions, and the Manifest a provider describes
// itself with.
//
//   class Provider final : public embedded::BaseProvider {
//    public:
//     explicit Provider(std::shared_ptr<ConfirmationStore> c) : BaseProvider("shell", "Shell", c) {
//       RegisterTool({.Name = "run", .Description = "...", .Destructive = true}, handler);
//     }
//     base::Status Start(const base::Context&) override { SetStatus({"running", ""}); return
//     base::Ok(); }
//     ...
//   };
//
// Providers write their tools with toolkit.h: argument readers, results,
// schemas and the table that registers plain functions as handlers.
//
// The base never checks policy or confirmation; the gateway decides before
// it calls and asks only IsDestructive and PreviewTool. Registration happens
// in the constructor, before the provider is shared.
//
// Threading: one read-write lock per base; handlers run without it held, so
// a long call never blocks listing or status. Handlers guard their own state.
#ifndef KESTROVA_INTERNAL_EMBEDDED_EMBEDDED_H_
#define KESTROVA_INTERNAL_EMBEDDED_EMBEDDED_H_

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/embedded/confirm.h"
#include "internal/provider/provider.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/types.h"

namespace kestrova::embedded {

using provider::ProviderStatus;

class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  // `arguments` is a JSON object.
  virtual base::Result<mcp::CallToolResult> Execute(const base::Context& ctx,
                                                    const Json& arguments) = 0;
  // One line shown to the user when the call needs confirmation.
  virtual std::string Preview(const base::Context& ctx, const Json& arguments) = 0;
};

struct ToolDef {
  std::string Name;  // lower snake case, unique within the provider
  std::string Description;
  Json InputSchema;  // JSON Schema object; null means none given
  bool Destructive = false;
  bool ReadOnly = false;

  // {"readOnlyHint": true, "destructiveHint": false} for a read-only tool,
  // nullopt for every other one.
  std::optional<Json> Annotations() const;
  // The manifest entry: "name", "description", "input_schema" and, when
  // set, "annotations".
  Json MarshalYAML() const;
};

struct CLIConfig {
  std::string Type;
  std::vector<ToolDef> Tools;
};
struct Meta {
  embedded::CLIConfig CLIConfig;
};
struct Deployment {
  std::vector<std::string> Core;  // written in YAML flow style
  std::vector<std::string> Trial;
};

struct Manifest {
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string URL;
  std::string Provider;  // "custom" or "generic"
  std::string Protocol;
  std::string Source;
  bool Public = false;
  bool RequiresAuth = false;
  embedded::Meta Meta;
  embedded::Deployment Deployment;
};

// The record as JSON, keys in declared order ("slug", ..., "deployment").
Json ToJson(const Manifest& m);

// The ToolProvider operations plus Manifest. Inside a provider class the
// name Manifest is the member; write embedded::Manifest for the record.
class EmbeddedProvider : public provider::ToolProvider {
 public:
  virtual embedded::Manifest Manifest() const = 0;
};

class BaseProvider : public EmbeddedProvider,
                     public provider::NamedProvider,
                     public provider::ConfirmationInfo {
 public:
  // A base with no tools, no instructions and state "stopped".
  BaseProvider(std::string slug, std::string name, std::shared_ptr<ConfirmationStore> confirm);
  BaseProvider(const BaseProvider&) = delete;
  BaseProvider& operator=(const BaseProvider&) = delete;

  void SetInstructions(std::string text);
  std::string Slug() const override { return slug_; }
  std::string Name() const override { return name_; }
  ProviderStatus Status() const override;
  void SetStatus(ProviderStatus status);

  // A missing schema becomes {"type":"object","properties":{}}; a schema
  // without "type" gains "type":"object".
  void RegisterTool(ToolDef def, std::shared_ptr<ToolHandler> handler);
  std::vector<ToolDef> Tools() const;
  // The live map; callers only read it.
  const std::map<std::string, std::shared_ptr<ToolHandler>>& Handlers() const;
  const std::shared_ptr<ConfirmationStore>& Confirm() const { return confirm_; }

  bool IsDestructive(const std::string& tool) const override;
  std::string PreviewTool(const base::Context& ctx, const std::string& tool,
                          const Json& arguments) const override;
  // Never fails.
  base::Result<std::vector<mcp::Tool>> ListTools(const base::Context& ctx) final;
  // The same list, shared: built once after the tools or instructions
  // change, never changed in place.
  std::shared_ptr<const std::vector<mcp::Tool>> SharedTools() const override;
  // Answered from SharedTools, without copying it.
  base::Result<provider::ToolListing> FindTool(const base::Context& ctx,
                                               std::string_view name) final;
  // An unknown tool gives an error result "unknown tool: <name>", no error.
  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx,
                                             const provider::ToolCall& call) override;
  const provider::NamedProvider* AsNamedProvider() const override { return this; }
  const provider::ConfirmationInfo* AsConfirmationInfo() const override { return this; }

  // The manifest every built-in provider fills the same way: this base's
  // slug and name, the placeholder URL, protocol "mcp", source "embedded",
  // public, cli_config "local_mcp" with Tools(), deployments local/ci/dev.
  embedded::Manifest StandardManifest(std::string description, std::string provider_kind,
                                      bool requires_auth) const;

 private:
  mutable std::shared_mutex mu_;
  const std::string slug_;
  const std::string name_;
  std::string instructions_;
  std::vector<ToolDef> tools_;
  // Under mu_: what ListTools answers, or null until asked after a change.
  mutable std::shared_ptr<const std::vector<mcp::Tool>> listed_;
  std::map<std::string, std::shared_ptr<ToolHandler>> handlers_;
  const std::shared_ptr<ConfirmationStore> confirm_;
  ProviderStatus status_;
};

}  // namespace kestrova::embedded

#endif  // KESTROVA_INTERNAL_EMBEDDED_EMBEDDED_H_
