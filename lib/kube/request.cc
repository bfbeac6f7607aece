#include "lib/kube/request.h"

#include <fmt/core.h>

#include "lib/base/percent.h"
#include "lib/base/quote.h"

namespace kestrova::lib::kube {
namespace {

using base::Fail;

// A list of texts as "[a b c]": in brackets, separated by spaces.
std::string GoList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

Status check(std::string_view what, std::string_view value) {
  std::vector<std::string> problems = PathSegmentProblems(value);
  if (problems.empty()) return {};
  return Fail(fmt::format("invalid {} {}: {}", what, base::Quote(value), GoList(problems)));
}

}  // namespace

std::vector<std::string> PathSegmentProblems(std::string_view segment) {
  for (std::string_view bad : {".", ".."}) {
    if (segment == bad) return {fmt::format("may not be '{}'", bad)};
  }
  std::vector<std::string> problems;
  for (std::string_view bad : {"/", "%"}) {
    if (segment.find(bad) != std::string_view::npos)
      problems.push_back(fmt::format("may not contain '{}'", bad));
  }
  return problems;
}

Status ValidateName(std::string_view name) { return check("resource name", name); }
Status ValidateNamespace(std::string_view ns) { return check("namespace", ns); }

Status ValidateSubresource(std::string_view subresource) {
  // Each part of a subresource path ("a/b") is checked on its own.
  size_t start = 0;
  while (true) {
    size_t slash = subresource.find('/', start);
    std::string_view part = subresource.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || !PathSegmentProblems(part).empty())
      return Fail(fmt::format("invalid subresource {}: {}", base::Quote(subresource),
                              GoList(part.empty() ? std::vector<std::string>{"may not be empty"}
                                                  : PathSegmentProblems(part))));
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<std::string> RequestPath(const Target& t) {
  RETURN_IF_ERROR(check("resource", t.gvr.resource));
  RETURN_IF_ERROR(check("group", t.gvr.group));
  RETURN_IF_ERROR(check("version", t.gvr.version));
  if (t.gvr.version.empty() || t.gvr.resource.empty())
    return Fail("resource and version must be set");
  if (!t.namespace_.empty()) RETURN_IF_ERROR(ValidateNamespace(t.namespace_));
  if (!t.name.empty()) RETURN_IF_ERROR(ValidateName(t.name));
  if (!t.subresource.empty()) {
    RETURN_IF_ERROR(ValidateSubresource(t.subresource));
    if (t.name.empty()) return Fail("a subresource needs a resource name");
  }
  std::string path =
      t.gvr.group.empty() ? "/api/" + t.gvr.version : "/apis/" + t.gvr.group + "/" + t.gvr.version;
  if (!t.namespace_.empty()) path += "/namespaces/" + base::PathEscape(t.namespace_);
  path += "/" + base::PathEscape(t.gvr.resource);
  if (!t.name.empty()) path += "/" + base::PathEscape(t.name);
  if (!t.subresource.empty()) path += "/" + t.subresource;
  return path;
}

std::string EncodeQuery(const QueryPairs& pairs) {
  if (pairs.empty()) return "";
  return "?" + base::FormEncode(pairs);
}

}  // namespace kestrova::lib::kube
