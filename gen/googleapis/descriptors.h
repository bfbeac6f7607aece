// The serialized FileDescriptorSet of the vendored Google API protos (each
// with its imports), made by protoc at build time; each is read
// into a DescriptorPool and its messages built as DynamicMessage, since the
// generated C++ of compute.proto would be far larger than the set.
#ifndef KESTROVA_GEN_GOOGLEAPIS_DESCRIPTORS_H_
#define KESTROVA_GEN_GOOGLEAPIS_DESCRIPTORS_H_

#include <cstddef>

namespace kestrova::gen::googleapis {

extern const unsigned char kComputeDescriptorSet[];
extern const size_t kComputeDescriptorSetSize;
// Secret Manager v1.
extern const unsigned char kSecretManagerDescriptorSet[];
extern const size_t kSecretManagerDescriptorSetSize;
// Resource Manager v3: projects, folders, organizations.
extern const unsigned char kResourceManagerDescriptorSet[];
extern const size_t kResourceManagerDescriptorSetSize;
// IAM admin v1.
extern const unsigned char kIAMDescriptorSet[];
extern const size_t kIAMDescriptorSetSize;
// Pub/Sub v1: Publisher and Subscriber.
extern const unsigned char kPubSubDescriptorSet[];
extern const size_t kPubSubDescriptorSetSize;
// Artifact Registry v1.
extern const unsigned char kArtifactRegistryDescriptorSet[];
extern const size_t kArtifactRegistryDescriptorSetSize;
// Cloud Logging v2, Cloud Monitoring v3 (metrics, alert policies), Cloud
// Trace v1 and Error Reporting v1beta1 (group stats).
extern const unsigned char kObservabilityDescriptorSet[];
extern const size_t kObservabilityDescriptorSetSize;
// Backup and DR v1 with the long-running operations it returns and the
// error details a status may carry.
extern const unsigned char kBackupDRDescriptorSet[];
extern const size_t kBackupDRDescriptorSetSize;

}  // namespace kestrova::gen::googleapis

#endif  // KESTROVA_GEN_GOOGLEAPIS_DESCRIPTORS_H_
