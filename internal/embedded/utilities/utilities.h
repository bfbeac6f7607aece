// The built-in provider "utilities": seven stateless tools that read only
// their arguments (JWT decoding, base64 and URL encoding and decoding, JSON
// formatting, hashing). No files, network, processes or credentials.
//
//   auto p = utilities::New(confirm_store);
//   auto r = p->CallTool(ctx, {.name = "hash", .arguments = {{"input", "abc"}, {"algorithm",
//   "md5"}}});
//
// Handlers share nothing; calls may run concurrently.
#ifndef KESTROVA_INTERNAL_EMBEDDED_UTILITIES_UTILITIES_H_
#define KESTROVA_INTERNAL_EMBEDDED_UTILITIES_UTILITIES_H_

#include <chrono>
#include <functional>
#include <memory>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::utilities {

// The time jwt_decode compares "exp" with.
using NowFunc = std::function<std::chrono::system_clock::time_point()>;

class Provider final : public BaseProvider {
 public:
  explicit Provider(std::shared_ptr<ConfirmationStore> confirm, NowFunc now = nullptr);

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;
};

std::shared_ptr<Provider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::utilities

#endif  // KESTROVA_INTERNAL_EMBEDDED_UTILITIES_UTILITIES_H_
