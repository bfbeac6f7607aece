// The model catalogue a governed Codex reads: the installed one, rewritten
// so that every model calls tools directly (no code mode), and cut down to
// the models the organisation allows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/codexrun/codexrun.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"

namespace kestrova::codexrun {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;
using ojson = json::OrderedValue;

constexpr std::string_view kCodeModeMarker = "functions.exec";

// An object's members in document order, each value as its exact text; a
// repeated name keeps its first place and its last value.
using Members = std::vector<std::pair<std::string, std::string>>;

Result<Members> ObjectMembers(std::string_view text) {
  ASSIGN_OR_RETURN(auto raw, json::RawMembers(text));
  Members out;
  for (auto& [name, value] : raw) {
    auto same =
        std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.first == name; });
    // {"a":1,"b":2,"a":3} becomes a:3, b:2.
    if (same != out.end()) {
      same->second = std::string(value);
    } else {
      out.emplace_back(std::move(name), std::string(value));
    }
  }
  return out;
}

// The pointer leads into the vector, so adding or erasing a member can invalidate it.
std::string* Find(Members& members, std::string_view name) {
  for (auto& [n, v] : members) {
    if (n == name) return &v;
  }
  return nullptr;
}
// Replaces in place, so a known member keeps its position; a new one goes to the end. `value` must
// already be JSON text.
void Set(Members& members, std::string_view name, std::string value) {
  if (std::string* v = Find(members, name)) {
    *v = std::move(value);
  } else {
    members.emplace_back(std::string(name), std::move(value));
  }
}
void Erase(Members& members, std::string_view name) {
  std::erase_if(members, [&](const auto& m) { return m.first == name; });
}

// Values are pasted in as they are, so each must be valid JSON text; only the names are quoted
// here.
std::string Encode(const Members& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += json::Quote(name) + ":" + value;
  }
  return out + "}";
}
std::string EncodeList(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (const std::string& e : elements) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

// The document and the texts of its models; other members and every
// number stay as written.
struct Document {
  Members members;
  // `members` still holds the old text of the list until EncodeDocument overwrites it, so changes
  // to the models belong here.
  std::vector<std::string> models;
};

Result<Document> DecodeDocument(std::string_view catalog) {
  // RestrictCodexCatalogToModels depends on this check: it later parses the model texts with calls
  // that throw on bad JSON.
  if (Status st = json::Check(catalog); !st) {
    return Fail(Error::Wrap(st.error(), "decode Codex model catalog"));
  }
  if (json::KindOf(catalog) != json::RawKind::kObject) {
    return Fail(Error::Wrap(Error("not a JSON object"), "decode Codex model catalog"));
  }
  Document doc;
  ASSIGN_OR_RETURN(doc.members, ObjectMembers(catalog), "decode Codex model catalog");
  const std::string* models = Find(doc.members, "models");
  // A missing or null list is an error here, whereas CodexLaunchCatalogModels reads it as no
  // models.
  if (models == nullptr || json::KindOf(*models) != json::RawKind::kArray) {
    return Fail(Error::Wrap(Error("models is not a list"), "decode Codex model catalog models"));
  }
  ASSIGN_OR_RETURN(auto elements, json::RawElements(*models), "decode Codex model catalog models");
  for (std::string_view m : elements) {
    if (json::KindOf(m) != json::RawKind::kObject) {
      return Fail(
          Error::Wrap(Error("a model is not an object"), "decode Codex model catalog models"));
    }
    doc.models.emplace_back(m);
  }
  return doc;
}

// The document with `models` in place of its list, compacted.
Result<std::string> EncodeDocument(Document& doc) {
  Set(doc.members, "models", EncodeList(doc.models));
  return json::Compact(Encode(doc.members));
}

// Drops the lines of a text member that send the model to code mode.
lib::base::Status DropCodeModeInstructions(Members& object, const std::string& member) {
  std::string* raw = Find(object, member);
  // An absent or null text has nothing to drop; any other value that is not a string is an error.
  if (raw == nullptr || json::IsNull(*raw)) return lib::base::Ok();
  // The lines are split in the decoded string, because raw JSON text holds a line break only as an
  // escape.
  Result<json::Value> v = json::ParseValue(*raw);
  if (!v || !v->is_string()) return Fail(Error::Wrap(Error("not a text"), "decode " + member));
  const std::string& text = v->get_ref<const std::string&>();
  std::string out;
  // A flag and not out.empty(), because the first line kept may itself be empty and still needs a
  // break after it.
  bool first = true;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.find(kCodeModeMarker) == std::string_view::npos) {
      // The break is written before a kept line, so a dropped line takes its own with it: of three
      // lines a, b and c with the marker in b, a and c remain with one break between them.
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  *raw = json::Quote(out);
  return lib::base::Ok();
}

std::string SlugOf(const ojson& m) {
  auto s = m.find("slug");
  return s != m.end() && s->is_string() ? s->get<std::string>() : std::string();
}
// A flag that is absent or not a boolean counts as unsupported.
bool SupportedInAPI(const ojson& m) {
  auto s = m.find("supported_in_api");
  return s != m.end() && s->is_boolean() && s->get<bool>();
}

}  // namespace

Result<std::vector<std::string>> CodexLaunchCatalogModels(std::string_view catalog) {
  // The last argument turns exceptions off; bad JSON gives a discarded value, which is tested
  // below.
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

// Failure is not reported: without a temporary directory, a readable catalogue or a usable model,
// the result is just empty. The installed catalogue is read with a throwaway home directory.
std::vector<std::pair<std::string, std::string>> CodexCatalogRequestFields(
    const lib::base::Context& ctx, const std::string& codex) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return {};
  // mkdtemp needs the six X characters at the end and writes the real name over them in this
  // string.
  std::string home = (tmp / "kestrova-codex-catalog-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return {};
  std::vector<std::pair<std::string, std::string>> fields;
  if (auto catalog = ReadInstalledCodexCatalog(ctx, codex, home)) {
    if (auto slugs = CodexLaunchCatalogModels(*catalog); slugs && !slugs->empty()) {
      fields = {{"codex_catalog_models", json::Value(*slugs).dump()},
                {"codex_custom_names", "true"}};
    }
  }
  // Reached whether or not the catalogue could be read. Passing `ec` keeps a failed removal from
  // throwing.
  fs::remove_all(home, ec);
  return fields;
}

Result<DirectToolCatalog> DirectToolCodexCatalog(std::string_view catalog) {
  ASSIGN_OR_RETURN(Document doc, DecodeDocument(catalog));
  if (doc.models.empty()) return Fail("the Codex model catalog has no models");
  DirectToolCatalog out;
  for (std::string& text : doc.models) {
    ASSIGN_OR_RETURN(Members m, ObjectMembers(text), "decode Codex model catalog models");
    if (const std::string* mode = Find(m, "tool_mode")) {
      // Must be read before Erase, which invalidates `mode`. A null tool_mode is removed as well,
      // but only a non-null one turns supports_search_tool off and counts as switched.
      const bool code_mode = !json::IsNull(*mode);
      Erase(m, "tool_mode");
      if (code_mode) {
        Set(m, "supports_search_tool", "false");
        ++out.switched;
      }
    }
    // Done for every model, including those without a tool_mode.
    RETURN_IF_ERROR(DropCodeModeInstructions(m, "base_instructions"));
    if (std::string* msgs = Find(m, "model_messages"); msgs && !json::IsNull(*msgs)) {
      if (json::KindOf(*msgs) != json::RawKind::kObject) {
        return Fail(Error::Wrap(Error("not an object"), "decode model_messages"));
      }
      // `msgs` points into `m`, so `m` must not gain or lose members until the result is written
      // back through it.
      ASSIGN_OR_RETURN(Members inner, ObjectMembers(*msgs), "decode model_messages");
      RETURN_IF_ERROR(DropCodeModeInstructions(inner, "instructions_template"));
      *msgs = Encode(inner);
    }
    text = Encode(m);
  }
  ASSIGN_OR_RETURN(out.text, EncodeDocument(doc));
  return out;
}

// The result follows the wanted order, not the catalogue's: pinned p with models b, p, b gives p,
// b. Other names that are unknown or unsupported are left out silently; only a missing pinned
// model is an error.
Result<std::string> RestrictCodexCatalogToModels(std::string_view catalog,
                                                 const std::vector<std::string>& models,
                                                 const std::string& pinned) {
  ASSIGN_OR_RETURN(Document doc, DecodeDocument(catalog));
  std::vector<std::string> wanted{pinned};
  for (const std::string& m : models) {
    if (std::find(wanted.begin(), wanted.end(), m) == wanted.end()) wanted.push_back(m);
  }
  std::vector<ojson> decoded;
  // Index j means the same model in both lists. The decoded form serves only to read the slug and
  // the flag; the exact text is what is kept.
  for (const std::string& text : doc.models) decoded.push_back(ojson::parse(text));
  std::vector<std::string> kept;
  bool pinned_found = false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    for (size_t j = 0; j < decoded.size(); ++j) {
      // A slug that occurs twice contributes its first supported entry, because of the break
      // below.
      if (SlugOf(decoded[j]) != wanted[i] || !SupportedInAPI(decoded[j])) continue;
      kept.push_back(doc.models[j]);
      // Index 0 is the pinned model, which was put into `wanted` first.
      if (i == 0) pinned_found = true;
      break;
    }
  }
  if (!pinned_found) {
    return Fail(
        fmt::format("Codex model {} is not a supported model in the installed Codex catalog",
                    lib::base::Quote(pinned)));
  }
  doc.models = std::move(kept);
  return EncodeDocument(doc);
}

Result<WrittenCatalog> WriteDirectToolCodexCatalog(std::string_view catalog,
                                                   const std::string& dir) {
  ASSIGN_OR_RETURN(DirectToolCatalog direct, DirectToolCodexCatalog(catalog));
  // The process id keeps concurrent runs that share a directory from writing to the same file.
  WrittenCatalog out{
      .path = (fs::path(dir) / fmt::format("codex-model-catalog-{}.json", ::getpid())).string(),
      .switched = direct.switched};
  auto fail = [](int err) {
    return Fail(Error::Wrap(Error(std::strerror(err)), "write Codex model catalog"));
  };
  // O_TRUNC clears what an earlier process with the same id may have left, and O_NOFOLLOW makes
  // the call fail if the name is a symbolic link.
  int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  // An existing file keeps its mode through O_CREAT; the catalogue is ours alone.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  const std::string& text = direct.text;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted before a byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    // write may take fewer bytes than asked for; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  // close can report a write error that came late, so its result counts too.
  if (::close(fd) != 0) return fail(errno);
  return out;
}

}  // namespace kestrova::codexrun
