// The "gcloud-pubsub" provider: topics, pull subscriptions, publishing and
// pulling over Pub/Sub v1's REST interface, on the Google Cloud
// client-provider frame.
//
//   std::shared_ptr<embedded::EmbeddedProvider> p = gcloud_pubsub::New(confirm);
//   RETURN_IF_ERROR(p->Start(ctx));
//
// Every resource name is built from a project id and a short id. A pull
// waits for messages at most kPullWait: the service may hold an empty pull
// open indefinitely, and when that bound (not the caller's context) ends the
// wait the answer is an empty pull, the messages staying with the service.
// Safe from any thread, Stop included (see gcloud_frame).
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_PUBSUB_PUBSUB_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_PUBSUB_PUBSUB_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/embedded/embedded.h"
#include "lib/base/seam.h"

namespace kestrova::embedded::gcloud_pubsub {

inline constexpr std::string_view kSlug = "gcloud-pubsub";
// Topics or subscriptions a list returns at most.
inline constexpr int kListLimit = 500;
// The longest a pull waits for the first message.
inline constexpr std::chrono::milliseconds kPullWait = std::chrono::seconds(20);

// kPullWait; tests shorten it.
lib::base::Replaceable<std::function<std::chrono::milliseconds()>>& PullWaitSeam();

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::gcloud_pubsub

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_PUBSUB_PUBSUB_H_
