// Transcoding of google.api.http rules over embedded descriptors.
#include "internal/embedded/gcloud_frame/api.h"

#include <algorithm>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include "lib/gcp/protojson/protojson.h"

namespace kestrova::embedded::gcloud_frame {
namespace {

using base::Fail;
using base::Result;
namespace pb = google::protobuf;
namespace rest = lib::gcp::rest;

// ReadBindings matches this number against the raw unknown fields of a method's options, so no
// generated code for the annotation is needed.
constexpr int kHttpRuleField = 72295728;  // google.api.http on MethodOptions
// These double as field names of the HttpRule message, so they must stay lower case. A rule whose
// pattern is none of these gives no binding.
constexpr const char* kVerbs[] = {"get", "put", "post", "delete", "patch"};

// Expects the upper-case form that BindingOfRule stores. The verbs come from kVerbs, so the final
// return is reached only for "GET".
rest::Method MethodOf(std::string_view verb) {
  if (verb == "POST") return rest::Method::kPost;
  if (verb == "DELETE") return rest::Method::kDelete;
  if (verb == "PUT") return rest::Method::kPut;
  if (verb == "PATCH") return rest::Method::kPatch;
  return rest::Method::kGet;
}

// Reads one HttpRule by reflection, because its type exists only in the loaded pool. Nested
// additional bindings are not followed here; ReadBindings walks them and calls this for each.
std::optional<Binding> BindingOfRule(const pb::Message& rule) {
  const pb::Descriptor* d = rule.GetDescriptor();
  const pb::Reflection* r = rule.GetReflection();
  for (const char* verb : kVerbs) {
    const pb::FieldDescriptor* fd = d->FindFieldByName(verb);
    // The verbs share a oneof in HttpRule, so at most one is set and the order of kVerbs does not
    // affect the result.
    if (fd == nullptr || !r->HasField(rule, fd)) continue;
    std::string up = verb;
    std::transform(up.begin(), up.end(), up.begin(), ::toupper);
    Binding b{.verb = up, .path = r->GetString(rule, fd)};
    // An unset body reads as "", which Transcode takes to mean that the request has no body.
    if (const pb::FieldDescriptor* body = d->FindFieldByName("body"); body != nullptr)
      b.body = r->GetString(rule, body);
    return b;
  }
  return std::nullopt;
}

// The variables of a path template, in order ("secret.name").
std::vector<std::string> PathVariables(std::string_view tmpl) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = tmpl.find('{', i)) != std::string_view::npos) {
    size_t end = tmpl.find_first_of("=}", i);
    if (end == std::string_view::npos) break;
    out.emplace_back(tmpl.substr(i + 1, end - i - 1));
    i = end;
  }
  return out;
}

// Looks up by the proto name ("page_size"), not the JSON name ("pageSize"); nullptr when the
// message has no such field.
const pb::FieldDescriptor* Field(const pb::Message& m, std::string_view name) {
  return m.GetDescriptor()->FindFieldByName(std::string(name));
}

// The string at a dotted field path; "" when any step is unset.
std::string StringAtPath(const pb::Message& m, std::string_view path) {
  const pb::Message* cur = &m;
  while (true) {
    size_t dot = path.find('.');
    // For "secret.name" the dot is at 6, so head is "secret" and the next round looks up "name" in
    // that submessage. Without a dot, substr(0, npos) takes the whole rest.
    std::string_view head = path.substr(0, dot);
    const pb::FieldDescriptor* f = Field(*cur, head);
    // An unknown name, a repeated field or a last step that is not a string also yields "", so the
    // caller cannot tell these from an empty value.
    if (f == nullptr || f->is_repeated()) return "";
    if (dot == std::string_view::npos) {
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) return "";
      return cur->GetReflection()->GetString(*cur, f);
    }
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE ||
        !cur->GetReflection()->HasField(*cur, f))
      return "";
    cur = &cur->GetReflection()->GetMessage(*cur, f);
    path = path.substr(dot + 1);
  }
}

// Clears the field at a dotted path and does nothing if the path does not resolve. MutableMessage
// creates an absent submessage on the way, so Transcode runs this on its own copies and not on the
// caller's request.
void ClearAtPath(pb::Message& m, std::string_view path) {
  pb::Message* cur = &m;
  while (true) {
    size_t dot = path.find('.');
    const pb::FieldDescriptor* f = Field(*cur, path.substr(0, dot));
    if (f == nullptr) return;
    if (dot == std::string_view::npos) {
      cur->GetReflection()->ClearField(cur, f);
      return;
    }
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) return;
    cur = cur->GetReflection()->MutableMessage(cur, f);
    path = path.substr(dot + 1);
  }
}

// Renders one value as query text. An index of 0 or more picks an element of a repeated field and
// a negative one reads a singular field; the two need different reflection calls, and mixing them
// up is a fatal error in protobuf. Enums are written by value name, not number.
std::string ScalarText(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return (rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f))->name();
    default: return "";
  }
}

// Uses the default print options, so names come out in lowerCamelCase and fields without presence
// are left out when they hold their default.
Result<std::string> ToJson(const pb::Message& m) {
  std::string out;
  auto st = pb::util::MessageToJsonString(m, &out);
  if (!st.ok()) return Fail("write request: " + std::string(st.message()));
  return out;
}

}  // namespace

// What Load builds and the Api methods then read. The factory is declared after the pool it points
// to, so it is destroyed first. Messages made by the factory depend on it, so they must not
// outlive the Api that handed them out.
struct Api::Impl {
  pb::DescriptorPool pool;
  mutable pb::DynamicMessageFactory factory{&pool};  // GetPrototype is thread-safe
  // Keyed by full method name, the same form FindMethodByName takes. std::less<> lets Bindings
  // search with a string_view without building a string.
  std::map<std::string, std::vector<Binding>, std::less<>> bindings;
  // Non-empty when Load failed. New, NewRequest and Bindings test it before any lookup, and
  // Transcode and Call are covered through Bindings.
  std::string error;

  // Collects the bindings of one file's methods. It works from the FileDescriptorProto, whose
  // options still carry the raw annotation, and decodes that with the HttpRule type from the pool.
  // Without that type no bindings are recorded, and Bindings later reports the method as having
  // none.
  void ReadBindings(const pb::FileDescriptorProto& file) {
    const pb::Descriptor* rule_type = pool.FindMessageTypeByName("google.api.HttpRule");
    if (rule_type == nullptr) return;
    const pb::FieldDescriptor* additional = rule_type->FindFieldByName("additional_bindings");
    for (const auto& svc : file.service()) {
      for (const auto& m : svc.method()) {
        // The parser keeps an extension it has no generated code for among the unknown fields, as
        // a number and undecoded bytes.
        const pb::UnknownFieldSet& unknown = m.options().unknown_fields();
        for (int i = 0; i < unknown.field_count(); ++i) {
          const pb::UnknownField& f = unknown.field(i);
          if (f.number() != kHttpRuleField || f.type() != pb::UnknownField::TYPE_LENGTH_DELIMITED)
            continue;
          std::unique_ptr<pb::Message> rule(factory.GetPrototype(rule_type)->New());
          if (!rule->ParseFromString(f.length_delimited())) continue;
          // The key is package, service and method, such as
          // "google.cloud.secretmanager.v1.SecretManagerService.GetSecret". Indexing creates the
          // entry even if no binding follows, which is why Bindings also checks for an empty list.
          std::vector<Binding>& list = bindings[file.package() + "." + svc.name() + "." + m.name()];
          // The rule's own binding goes in before the additional ones; Transcode relies on this
          // order to settle ties.
          if (auto b = BindingOfRule(*rule)) list.push_back(*b);
          if (additional == nullptr) continue;
          const pb::Reflection* r = rule->GetReflection();
          for (int k = 0; k < r->FieldSize(*rule, additional); ++k) {
            if (auto b = BindingOfRule(r->GetRepeatedMessage(*rule, additional, k)))
              list.push_back(*b);
          }
        }
      }
    }
  }
};

Api::Api(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
Api::~Api() = default;

// Never returns null: a failure is kept in Impl::error and comes back from later calls.
std::unique_ptr<const Api> Api::Load(const unsigned char* set_bytes, size_t size) {
  auto impl = std::make_unique<Impl>();
  pb::FileDescriptorSet set;
  if (!set.ParseFromArray(set_bytes, int(size))) {
    impl->error = "API descriptors unreadable";
  } else {
    for (const auto& file : set.file()) {
      // BuildFile needs a file's imports to be in the pool already, so the set must list
      // dependencies before the files that use them.
      if (impl->pool.BuildFile(file) == nullptr) {
        impl->error = "API descriptors: cannot build " + file.name();
        break;
      }
    }
    if (impl->error.empty())
      for (const auto& file : set.file()) impl->ReadBindings(file);
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<const Api>(new Api(std::move(impl)));
}

Result<std::unique_ptr<pb::Message>> Api::New(std::string_view type) const {
  if (!impl_->error.empty()) return Fail(impl_->error);
  const pb::Descriptor* d = impl_->pool.FindMessageTypeByName(std::string(type));
  if (d == nullptr) return Fail("no message type " + std::string(type));
  return std::unique_ptr<pb::Message>(impl_->factory.GetPrototype(d)->New());
}

Result<std::unique_ptr<pb::Message>> Api::NewRequest(std::string_view method) const {
  if (!impl_->error.empty()) return Fail(impl_->error);
  const pb::MethodDescriptor* md = impl_->pool.FindMethodByName(std::string(method));
  if (md == nullptr) return Fail("no method " + std::string(method));
  return std::unique_ptr<pb::Message>(impl_->factory.GetPrototype(md->input_type())->New());
}

// Hands back a copy of the list. A successful result holds at least one binding, which Transcode
// depends on.
Result<std::vector<Binding>> Api::Bindings(std::string_view method) const {
  if (!impl_->error.empty()) return Fail(impl_->error);
  auto it = impl_->bindings.find(method);
  if (it == impl_->bindings.end() || it->second.empty())
    return Fail("no HTTP binding for " + std::string(method));
  return it->second;
}

// Picks a binding, then splits the request between path, body and query so that a field used in
// the path is not sent again. The request itself is left untouched.
Result<rest::CallRequest> Api::Transcode(std::string_view method,
                                         const pb::Message& request) const {
  ASSIGN_OR_RETURN(std::vector<Binding> bindings, Bindings(method));
  // The binding that takes the most of the request's fields into its path
  // (a bare "/v1/roles" fits any request), the rule's own first on a tie.
  std::optional<base::Error> first_error;
  // Points into the local bindings vector, which must not change while this is in use.
  const Binding* chosen = nullptr;
  std::string path;
  std::vector<std::string> vars;
  for (const Binding& b : bindings) {
    std::vector<std::string> names = PathVariables(b.path);
    if (chosen != nullptr && names.size() <= vars.size()) continue;
    std::vector<std::pair<std::string, std::string>> values;
    for (const std::string& n : names) values.emplace_back(n, StringAtPath(request, n));
    auto expanded = rest::ExpandPath(b.path, values);
    if (!expanded) {
      // Not final: the error is returned only if no binding fits. A ListRoles parent of
      // "folders/1" fails the patterns that take a parent, yet "/v1/roles" fits and the parent
      // ends up in the query.
      if (!first_error) first_error = expanded.error();
      continue;
    }
    chosen = &b;
    path = std::move(*expanded);
    vars = std::move(names);
  }
  // There is at least one binding, and none is skipped by count until one is chosen, so with no
  // choice made an expansion has failed and first_error is set.
  if (chosen == nullptr) return Fail(*first_error);

  rest::CallRequest out{.method = MethodOf(chosen->verb), .path = std::move(path)};
  // With "*" whatever the path did not take belongs to the body, so this returns before the query
  // is built. For a request with name and etag where name is in the path, the body is
  // {"etag":"e"}.
  if (chosen->body == "*") {
    std::unique_ptr<pb::Message> copy(request.New());
    copy->CopyFrom(request);
    for (const std::string& v : vars) ClearAtPath(*copy, v);
    ASSIGN_OR_RETURN(out.body, ToJson(*copy));
    return out;
  }
  if (!chosen->body.empty()) {
    const pb::FieldDescriptor* f = Field(request, chosen->body);
    if (f == nullptr || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
      return Fail("bad body field " + chosen->body);
    // For an unset field GetMessage returns the default instance, so the body is then an empty
    // JSON object and not absent.
    std::unique_ptr<pb::Message> body(request.GetReflection()->GetMessage(request, f).New());
    body->CopyFrom(request.GetReflection()->GetMessage(request, f));
    for (const std::string& v : vars) {
      // A path variable may lie inside the body field. With body "secret" and variable
      // "secret.name", substr(7) leaves "name", which is cleared in the body copy; a variable such
      // as "parent" is not part of the body and is skipped.
      if (v.starts_with(chosen->body + ".")) ClearAtPath(*body, v.substr(chosen->body.size() + 1));
    }
    ASSIGN_OR_RETURN(out.body, ToJson(*body));
  }
  // Every other set scalar field goes in the query.
  std::vector<const pb::FieldDescriptor*> set;
  // ListFields gives only set fields, in order of field number, so a field without presence that
  // holds its default never reaches the query.
  request.GetReflection()->ListFields(request, &set);
  for (const pb::FieldDescriptor* f : set) {
    if (f->name() == chosen->body) continue;
    // Compares top-level names only. A dotted variable starts at a message field, which the next
    // test leaves out.
    if (std::find(vars.begin(), vars.end(), f->name()) != vars.end()) continue;
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      // A repeated field becomes one pair per element, all under the same name.
      for (int i = 0; i < request.GetReflection()->FieldSize(request, f); ++i)
        out.query.emplace_back(f->json_name(), ScalarText(request, f, i));
    } else {
      out.query.emplace_back(f->json_name(), ScalarText(request, f, -1));
    }
  }
  return out;
}

// If fill fails, its error is returned and nothing is sent.
Result<std::unique_ptr<pb::Message>> Api::Invoke(
    const base::Context& ctx, const rest::Client& client, std::string_view method,
    const std::function<base::Status(pb::Message&)>& fill) const {
  ASSIGN_OR_RETURN(std::unique_ptr<pb::Message> req, NewRequest(method));
  RETURN_IF_ERROR(fill(*req));
  return Call(ctx, client, method, *req);
}

Result<std::unique_ptr<pb::Message>> Api::Call(const base::Context& ctx, const rest::Client& client,
                                               std::string_view method,
                                               const pb::Message& request) const {
  // Names are checked before anything is sent.
  ASSIGN_OR_RETURN(rest::CallRequest req, Transcode(method, request));
  // Looked up again for its output type, since Transcode works from the bindings alone and does
  // not return the descriptor.
  const pb::MethodDescriptor* md = impl_->pool.FindMethodByName(std::string(method));
  if (md == nullptr) return Fail("no method " + std::string(method));
  ASSIGN_OR_RETURN(std::string body, client.Call(ctx, req));
  std::unique_ptr<pb::Message> reply(impl_->factory.GetPrototype(md->output_type())->New());
  // An empty response body is read as "{}", so such a reply becomes a message with no fields set
  // and not a parse error.
  RETURN_IF_ERROR(lib::gcp::protojson::ParseLenient(body.empty() ? "{}" : body, reply.get()),
                  "read reply");
  return reply;
}

namespace {

// Finds a field and checks its kind for the setters below. Protobuf reflection aborts the process
// when a call does not match the field's type or cardinality, so the check must come first to turn
// a mistake into an ordinary error.
Result<const pb::FieldDescriptor*> Typed(const pb::Message& m, std::string_view field,
                                         pb::FieldDescriptor::CppType type, bool repeated) {
  const pb::FieldDescriptor* f = Field(m, field);
  if (f == nullptr || f->cpp_type() != type || f->is_repeated() != repeated)
    return Fail("no field " + std::string(field) + " of that type in " +
                m.GetDescriptor()->full_name());
  return f;
}

}  // namespace

base::Status SetString(pb::Message& m, std::string_view field, std::string value) {
  ASSIGN_OR_RETURN(auto f, Typed(m, field, pb::FieldDescriptor::CPPTYPE_STRING, false));
  m.GetReflection()->SetString(&m, f, std::move(value));
  return {};
}

base::Status SetInt32(pb::Message& m, std::string_view field, int32_t value) {
  ASSIGN_OR_RETURN(auto f, Typed(m, field, pb::FieldDescriptor::CPPTYPE_INT32, false));
  m.GetReflection()->SetInt32(&m, f, value);
  return {};
}

base::Status SetBool(pb::Message& m, std::string_view field, bool value) {
  ASSIGN_OR_RETURN(auto f, Typed(m, field, pb::FieldDescriptor::CPPTYPE_BOOL, false));
  m.GetReflection()->SetBool(&m, f, value);
  return {};
}

base::Status AddString(pb::Message& m, std::string_view field, std::string value) {
  ASSIGN_OR_RETURN(auto f, Typed(m, field, pb::FieldDescriptor::CPPTYPE_STRING, true));
  m.GetReflection()->AddString(&m, f, std::move(value));
  return {};
}

// The returned pointer belongs to m and must not be deleted or used after m is gone.
Result<pb::Message*> Mutable(pb::Message& m, std::string_view field) {
  ASSIGN_OR_RETURN(auto f, Typed(m, field, pb::FieldDescriptor::CPPTYPE_MESSAGE, false));
  return m.GetReflection()->MutableMessage(&m, f);
}

// Reflection shows a map field as repeated entry messages with fields "key" and "value". This
// appends one without looking for an existing entry with the same key. If either side of the map
// is not a string, SetString returns the error.
base::Status PutMapString(pb::Message& m, std::string_view field, std::string key,
                          std::string value) {
  const pb::FieldDescriptor* f = Field(m, field);
  if (f == nullptr || !f->is_map()) return Fail("no map field " + std::string(field));
  pb::Message* entry = m.GetReflection()->AddMessage(&m, f);
  RETURN_IF_ERROR(SetString(*entry, "key", std::move(key)));
  return SetString(*entry, "value", std::move(value));
}

// Unlike the setters, the three readers from here on report no error: a missing name or a wrong
// type reads as "", an empty list or nullptr.
std::string GetString(const pb::Message& m, std::string_view field) {
  const pb::FieldDescriptor* f = Field(m, field);
  if (f == nullptr || f->is_repeated() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING)
    return "";
  return m.GetReflection()->GetString(m, f);
}

// The pointers refer to elements inside m, so they hold only while m lives and the field is not
// changed.
std::vector<const pb::Message*> GetRepeated(const pb::Message& m, std::string_view field) {
  std::vector<const pb::Message*> out;
  const pb::FieldDescriptor* f = Field(m, field);
  if (f == nullptr || !f->is_repeated() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
    return out;
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < r->FieldSize(m, f); ++i) out.push_back(&r->GetRepeatedMessage(m, f, i));
  return out;
}

const pb::Message* GetMessage(const pb::Message& m, std::string_view field) {
  const pb::FieldDescriptor* f = Field(m, field);
  // HasField separates an unset submessage from an empty one, as reflection would return a default
  // instance for the former.
  if (f == nullptr || f->is_repeated() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE ||
      !m.GetReflection()->HasField(m, f))
    return nullptr;
  return &m.GetReflection()->GetMessage(m, f);
}

}  // namespace kestrova::embedded::gcloud_frame
