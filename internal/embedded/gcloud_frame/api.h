// A Google API described by its embedded descriptor set, called over REST
// by transcoding each method's google.api.http rule: the path from the
// request's fields (of the bindings whose patterns the values fit, the one
// that puts the most fields in the path), the body as the rule names it, and the request's
// other set scalar fields as the query. Requests and replies are
// DynamicMessage of the method's own types.
//
//   const Api& api = SharedApi<kSecretManagerDescriptorSet, kSecretManagerDescriptorSetSize>();
//   ASSIGN_OR_RETURN(auto req,
//                    api.NewRequest("google.cloud.secretmanager.v1.SecretManagerService.GetSecret"));
//   SetString(*req, "name", name);
//   ASSIGN_OR_RETURN(auto secret, api.Call(ctx, client, method, *req));
//
// A value that fits no binding is refused as `invalid resource name "v"`
// before anything is sent. An Api is immutable once loaded; safe from any
// thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_FRAME_API_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_FRAME_API_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/gcp/rest/rest.h"

namespace google::protobuf {
class Message;
class Descriptor;
}  // namespace google::protobuf

namespace kestrova::embedded::gcloud_frame {

namespace base = ::kestrova::lib::base;

struct Binding {
  std::string verb;  // "GET"
  std::string path;  // "/v1/{name=projects/*/secrets/*}"
  std::string body;  // "", "*" or a field name
};

class Api {
 public:
  // Builds the pool once; a set that cannot be read gives an Api whose
  // every call fails with that reason.
  static std::unique_ptr<const Api> Load(const unsigned char* set, size_t size);
  ~Api();

  // An empty request of the method's input type.
  base::Result<std::unique_ptr<google::protobuf::Message>> NewRequest(
      std::string_view method) const;
  // An empty message of a named type of the set.
  base::Result<std::unique_ptr<google::protobuf::Message>> New(std::string_view type) const;
  // The method's bindings, the rule's own first.
  base::Result<std::vector<Binding>> Bindings(std::string_view method) const;
  // Sends the request and reads the reply into the method's output type.
  base::Result<std::unique_ptr<google::protobuf::Message>> Call(
      const base::Context& ctx, const lib::gcp::rest::Client& client, std::string_view method,
      const google::protobuf::Message& request) const;
  // NewRequest, `fill`, then Call: the round trip every tool makes.
  base::Result<std::unique_ptr<google::protobuf::Message>> Invoke(
      const base::Context& ctx, const lib::gcp::rest::Client& client, std::string_view method,
      const std::function<base::Status(google::protobuf::Message&)>& fill) const;
  // The request as it would be sent.
  base::Result<lib::gcp::rest::CallRequest> Transcode(
      std::string_view method, const google::protobuf::Message& request) const;

 private:
  struct Impl;
  explicit Api(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Api of one embedded descriptor set, loaded on first use and kept for
// the life of the process (never destroyed, so no call made during exit finds
// it gone):
//   const Api& IamApi() { return SharedApi<kIAMDescriptorSet, kIAMDescriptorSetSize>(); }
template <const unsigned char* Set, const size_t& Size>
const Api& SharedApi() {
  static const Api* const api = Api::Load(Set, Size).release();
  return *api;
}

// Reflection helpers for building requests and reading replies by field
// name; a name the message lacks, or of another type, is a programming
// error reported as an error.
base::Status SetString(google::protobuf::Message& m, std::string_view field, std::string value);
base::Status SetInt32(google::protobuf::Message& m, std::string_view field, int32_t value);
base::Status SetBool(google::protobuf::Message& m, std::string_view field, bool value);
base::Status AddString(google::protobuf::Message& m, std::string_view field, std::string value);
// The submessage, created when absent.
base::Result<google::protobuf::Message*> Mutable(google::protobuf::Message& m,
                                                 std::string_view field);
// A map<string, string> entry.
base::Status PutMapString(google::protobuf::Message& m, std::string_view field, std::string key,
                          std::string value);
// A string or bytes field's value; "" when absent.
std::string GetString(const google::protobuf::Message& m, std::string_view field);
// The messages of a repeated message field.
std::vector<const google::protobuf::Message*> GetRepeated(const google::protobuf::Message& m,
                                                          std::string_view field);
// A submessage; nullptr when unset.
const google::protobuf::Message* GetMessage(const google::protobuf::Message& m,
                                            std::string_view field);

}  // namespace kestrova::embedded::gcloud_frame

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_FRAME_API_H_
