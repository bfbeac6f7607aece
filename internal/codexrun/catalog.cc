// The model catalogue a governed Codex reads: the installed one, rewritten
// so that every model calls tools directly (no code mode), and cut down to
// the models the organisation allows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/codexrun/codexrun.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::codexrun {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using ojson = json::OrderedValue;

constexpr std::string_view kCodeModeMarker = "functions.exec";

Result<ojson> DecodeDocument(std::string_view catalog) {
  ojson doc = ojson::parse(catalog, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Error::Wrap(Error("not a JSON object"), "decode Codex model catalog"));
  }
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) {
    return Fail(Error::Wrap(Error("models is not a list"), "decode Codex model catalog models"));
  }
  for (const ojson& m : *models) {
    if (!m.is_object()) {
      return Fail(
          Error::Wrap(Error("a model is not an object"), "decode Codex model catalog models"));
    }
  }
  return doc;
}

// Drops the lines of a text member that send the model to code mode.
lib::base::Status DropCodeModeInstructions(ojson& object, const std::string& member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return lib::base::Ok();
  if (!it->is_string()) return Fail(Error::Wrap(Error("not a text"), "decode " + member));
  const std::string text = it->get<std::string>();
  std::string out;
  bool first = true;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.find(kCodeModeMarker) == std::string_view::npos) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  *it = out;
  return lib::base::Ok();
}

std::string SlugOf(const ojson& m) {
  auto s = m.find("slug");
  return s != m.end() && s->is_string() ? s->get<std::string>() : std::string();
}
bool SupportedInAPI(const ojson& m) {
  auto s = m.find("supported_in_api");
  return s != m.end() && s->is_boolean() && s->get<bool>();
}

}  // namespace

Result<std::vector<std::string>> CodexLaunchCatalogModels(std::string_view catalog) {
  ojson doc = ojson::parse(catalog, nullptr, false);
  auto bad = [](std::string why) {
    return Fail(Error::Wrap(Error(std::move(why)), "decode installed Codex model catalog"));
  };
  if (doc.is_discarded() || !doc.is_object()) return bad("not a JSON object");
  std::vector<std::string> out;
  auto models = doc.find("models");
  if (models == doc.end() || models->is_null()) return out;
  if (!models->is_array()) return bad("models is not a list");
  for (const ojson& m : *models) {
    if (!m.is_object()) return bad("a model is not an object");
    std::string slug = SlugOf(m);
    if (SupportedInAPI(m) && !slug.empty()) out.push_back(std::move(slug));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> CodexCatalogRequestFields(
    const lib::base::Context& ctx, const std::string& codex) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return {};
  std::string home = (tmp / "kestrova-codex-catalog-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return {};
  std::vector<std::pair<std::string, std::string>> fields;
  if (auto catalog = ReadInstalledCodexCatalog(ctx, codex, home)) {
    if (auto slugs = CodexLaunchCatalogModels(*catalog); slugs && !slugs->empty()) {
      fields = {{"codex_catalog_models", json::Value(*slugs).dump()},
                {"codex_custom_names", "true"}};
    }
  }
  fs::remove_all(home, ec);
  return fields;
}

Result<DirectToolCatalog> DirectToolCodexCatalog(std::string_view catalog) {
  ASSIGN_OR_RETURN(ojson doc, DecodeDocument(catalog));
  ojson& models = doc["models"];
  if (models.empty()) return Fail("the Codex model catalog has no models");
  DirectToolCatalog out;
  for (ojson& m : models) {
    if (auto mode = m.find("tool_mode"); mode != m.end()) {
      const bool code_mode = !mode->is_null();
      m.erase(mode);
      if (code_mode) {
        m["supports_search_tool"] = false;
        ++out.switched;
      }
    }
    RETURN_IF_ERROR(DropCodeModeInstructions(m, "base_instructions"));
    if (auto msgs = m.find("model_messages"); msgs != m.end() && !msgs->is_null()) {
      if (!msgs->is_object()) {
        return Fail(Error::Wrap(Error("not an object"), "decode model_messages"));
      }
      RETURN_IF_ERROR(DropCodeModeInstructions(*msgs, "instructions_template"));
    }
  }
  out.text = doc.dump();
  return out;
}

Result<std::string> RestrictCodexCatalogToModels(std::string_view catalog,
                                                 const std::vector<std::string>& models,
                                                 const std::string& pinned) {
  ASSIGN_OR_RETURN(ojson doc, DecodeDocument(catalog));
  std::vector<std::string> wanted{pinned};
  for (const std::string& m : models) {
    if (std::find(wanted.begin(), wanted.end(), m) == wanted.end()) wanted.push_back(m);
  }
  ojson kept = ojson::array();
  bool pinned_found = false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    for (const ojson& m : doc["models"]) {
      if (SlugOf(m) != wanted[i] || !SupportedInAPI(m)) continue;
      kept.push_back(m);
      if (i == 0) pinned_found = true;
      break;
    }
  }
  if (!pinned_found) {
    return Fail(
        fmt::format("Codex model {} is not a supported model in the installed Codex catalog",
                    lib::base::Quote(pinned)));
  }
  doc["models"] = std::move(kept);
  return doc.dump();
}

Result<WrittenCatalog> WriteDirectToolCodexCatalog(std::string_view catalog,
                                                   const std::string& dir) {
  ASSIGN_OR_RETURN(DirectToolCatalog direct, DirectToolCodexCatalog(catalog));
  WrittenCatalog out{
      .path = (fs::path(dir) / fmt::format("codex-model-catalog-{}.json", ::getpid())).string(),
      .switched = direct.switched};
  auto fail = [](int err) {
    return Fail(Error::Wrap(Error(std::strerror(err)), "write Codex model catalog"));
  };
  int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  // An existing file keeps its mode through O_CREAT; the catalogue is ours alone.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  const std::string& text = direct.text;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno);
  return out;
}

}  // namespace kestrova::codexrun
