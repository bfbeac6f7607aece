/*
 * Builds the manifest that embedded providers share and turns it into JSON. StandardManifest
 * combines the provider's slug and name with its Tools() and fixed local values. ToJson renders
 * such a manifest and passes each tool through MarshalYAML, which asks Annotations for the
 * optional hints.
 */
#include <utility>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded {

// A tool without ReadOnly yields nothing, so MarshalYAML leaves the annotations key out instead of
// writing false hints.
std::optional<Json> ToolDef::Annotations() const {
  if (!ReadOnly) return std::nullopt;
  return Json{{"readOnlyHint", true}, {"destructiveHint", false}};
}

Json ToolDef::MarshalYAML() const {
  Json out = Json::object();
  out["name"] = Name;
  out["description"] = Description;
  // A null schema is written as an empty object, so input_schema is never null in the output.
  out["input_schema"] = InputSchema.is_null() ? Json::object() : InputSchema;
  if (auto a = Annotations()) out["annotations"] = *a;
  return out;
}

Json ToJson(const Manifest& m) {
  Json tools = Json::array();
  for (const ToolDef& t : m.Meta.CLIConfig.Tools) tools.push_back(t.MarshalYAML());
  Json out = Json::object();
  out["slug"] = m.Slug;
  out["name"] = m.Name;
  out["description"] = m.Description;
  out["url"] = m.URL;
  out["provider"] = m.Provider;
  out["protocol"] = m.Protocol;
  out["source"] = m.Source;
  out["public"] = m.Public;
  out["requires_auth"] = m.RequiresAuth;
  out["meta"] = Json{{"cli_config", Json{{"type", m.Meta.CLIConfig.Type}, {"tools", tools}}}};
  out["deployment"] = Json{{"core", m.Deployment.Core}, {"trial", m.Deployment.Trial}};
  return out;
}

embedded::Manifest BaseProvider::StandardManifest(std::string description,
                                                  std::string provider_kind,
                                                  bool requires_auth) const {
  // Core and Trial each get their own copy of this list.
  const std::vector<std::string> deployments = {"local", "ci", "dev"};
  return embedded::Manifest{
      .Slug = slug_,
      .Name = name_,
      .Description = std::move(description),
      .URL = "http://127.0.0.1:0/embedded/" + slug_,
      .Provider = std::move(provider_kind),
      .Protocol = "mcp",
      .Source = "embedded",
      .Public = true,
      .RequiresAuth = requires_auth,
      .Meta = {.CLIConfig = {.Type = "local_mcp", .Tools = Tools()}},
      .Deployment = {.Core = deployments, .Trial = deployments},
  };
}

}  // namespace kestrova::embedded
