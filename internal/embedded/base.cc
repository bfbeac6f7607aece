#include "internal/embedded/embedded.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace kestrova::embedded {

BaseProvider::BaseProvider(std::string slug, std::string name,
                           std::shared_ptr<ConfirmationStore> confirm)
    : slug_(std::move(slug)), name_(std::move(name)), confirm_(std::move(confirm)) {}

void BaseProvider::SetInstructions(std::string text) {
  std::unique_lock lock(mu_);
  instructions_ = std::move(text);
  listed_.reset();
}

ProviderStatus BaseProvider::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

void BaseProvider::SetStatus(ProviderStatus status) {
  std::unique_lock lock(mu_);
  status_ = std::move(status);
}

void BaseProvider::RegisterTool(ToolDef def, std::shared_ptr<ToolHandler> handler) {
  std::unique_lock lock(mu_);
  if (!def.InputSchema.is_object()) {
    def.InputSchema = Json{{"type", "object"}, {"properties", Json::object()}};
  } else if (!def.InputSchema.contains("type")) {
    def.InputSchema["type"] = "object";
  }
  handlers_[def.Name] = std::move(handler);
  tools_.push_back(std::move(def));
  listed_.reset();
}

std::vector<ToolDef> BaseProvider::Tools() const {
  std::shared_lock lock(mu_);
  return tools_;
}

const std::map<std::string, std::shared_ptr<ToolHandler>>& BaseProvider::Handlers() const {
  std::shared_lock lock(mu_);
  return handlers_;
}

bool BaseProvider::IsDestructive(const std::string& tool) const {
  std::shared_lock lock(mu_);
  for (const ToolDef& d : tools_) {
    if (d.Name == tool) return d.Destructive;
  }
  return false;
}

std::string BaseProvider::PreviewTool(const base::Context& ctx, const std::string& tool,
                                      const Json& arguments) const {
  std::shared_ptr<ToolHandler> h;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(tool);
    if (it == handlers_.end()) return "";
    h = it->second;
  }
  return h ? h->Preview(ctx, arguments) : "";
}

namespace {

std::vector<mcp::Tool> BuildList(const std::vector<ToolDef>& defs,
                                 const std::string& instructions) {
  std::vector<mcp::Tool> out;
  out.reserve(defs.size());
  for (const ToolDef& d : defs) {
    mcp::Tool t;
    t.name = d.Name;
    t.description = instructions.empty() ? d.Description : instructions + " " + d.Description;
    Json schema = Json::object();
    schema["type"] = "object";
    if (auto it = d.InputSchema.find("properties"); it != d.InputSchema.end() && it->is_object()) {
      schema["properties"] = *it;
    }
    if (auto it = d.InputSchema.find("required"); it != d.InputSchema.end() && it->is_array()) {
      Json req = Json::array();
      for (const Json& r : *it) {
        if (r.is_string()) req.push_back(r);
      }
      schema["required"] = std::move(req);
    }
    t.input_schema = std::move(schema);
    if (d.Destructive) {
      t.annotations = mcp::ToolAnnotations{
          .read_only_hint = false, .destructive_hint = true, .open_world_hint = true};
    } else if (d.ReadOnly) {
      t.annotations = mcp::ToolAnnotations{
          .read_only_hint = true, .destructive_hint = false, .open_world_hint = true};
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::shared_ptr<const std::vector<mcp::Tool>> BaseProvider::SharedTools() const {
  {
    std::shared_lock lock(mu_);
    if (listed_) return listed_;
  }
  std::unique_lock lock(mu_);
  // Built under the writer's lock, so a registration cannot slip between
  // the build and the store and be left out of the kept list.
  if (!listed_)
    listed_ = std::make_shared<const std::vector<mcp::Tool>>(BuildList(tools_, instructions_));
  return listed_;
}

base::Result<std::vector<mcp::Tool>> BaseProvider::ListTools(const base::Context&) {
  return *SharedTools();
}

base::Result<provider::ToolListing> BaseProvider::FindTool(const base::Context&,
                                                           std::string_view name) {
  std::shared_ptr<const std::vector<mcp::Tool>> tools = SharedTools();
  if (tools->empty()) return provider::ToolListing::kEmpty;
  for (const mcp::Tool& t : *tools) {
    if (t.name == name) return provider::ToolListing::kListed;
  }
  return provider::ToolListing::kAbsent;
}

base::Result<mcp::CallToolResult> BaseProvider::CallTool(const base::Context& ctx,
                                                         const provider::ToolCall& call) {
  std::shared_ptr<ToolHandler> h;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(call.name);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) return mcp::ErrorResult("unknown tool: " + call.name);
  return h->Execute(ctx, call.arguments);
}

}  // namespace kestrova::embedded
