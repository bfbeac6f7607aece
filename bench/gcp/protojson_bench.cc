// 1,000 instances as DynamicMessage from the embedded compute descriptors,
// written three ways. Ratios are ours over libprotobuf's (below 1 is faster).
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "gen/googleapis/descriptors.h"
#include "lib/gcp/protojson/protojson.h"
#include "lib/json/json.h"

namespace {

namespace pb = google::protobuf;
namespace protojson = kestrova::lib::gcp::protojson;

// One `items` element, repeated by Fixture. Field names are camelCase, the 64-bit `id` and
// `diskSizeGb` are quoted, and enums such as `status` are given by name, which are the forms
// protobuf's JSON mapping uses. It must stay one object with no trailing comma, because the copies
// are joined with commas.
constexpr char kInstance[] = R"({
  "id": "1234567890123", "name": "vm-1", "zone": "https://www.googleapis.com/compute/v1/projects/p/zones/us-central1-a",
  "machineType": "https://www.googleapis.com/compute/v1/projects/p/zones/us-central1-a/machineTypes/e2-medium",
  "status": "RUNNING", "creationTimestamp": "2026-01-01T00:00:00.000-08:00", "canIpForward": false,
  "labels": {"env": "prod", "team": "infra"}, "tags": {"items": ["http-server", "https-server"], "fingerprint": "abc="},
  "networkInterfaces": [{"name": "nic0", "network": "https://x/global/networks/default", "networkIP": "10.0.0.2",
    "accessConfigs": [{"name": "External NAT", "natIP": "34.1.2.3", "type": "ONE_TO_ONE_NAT"}]}],
  "disks": [{"boot": true, "autoDelete": true, "deviceName": "vm-1", "diskSizeGb": "10", "index": 0,
    "mode": "READ_WRITE", "source": "https://x/zones/us-central1-a/disks/vm-1", "type": "PERSISTENT"}],
  "scheduling": {"automaticRestart": true, "onHostMaintenance": "MIGRATE", "preemptible": false},
  "serviceAccounts": [{"email": "sa@p.iam.gserviceaccount.com", "scopes": ["https://www.googleapis.com/auth/cloud-platform"]}]
})";

// Member order matters: the message relies on the factory's prototype and the factory on the
// pool's descriptors. Members are destroyed in reverse, so `list` has to be declared last and
// `pool` first.
struct Fixture {
  pb::DescriptorPool pool;
  pb::DynamicMessageFactory factory{&pool};
  std::unique_ptr<pb::Message> list;
  Fixture() {
    pb::FileDescriptorSet set;
    set.ParseFromArray(kestrova::gen::googleapis::kComputeDescriptorSet,
                       int(kestrova::gen::googleapis::kComputeDescriptorSetSize));
    // BuildFile resolves imports against what the pool already holds, so the set has to list a
    // file after the files it imports.
    for (const auto& f : set.file()) pool.BuildFile(f);
    const pb::Descriptor* d = pool.FindMessageTypeByName("google.cloud.compute.v1.InstanceList");
    // The prototype belongs to the factory and is read-only; New() makes a mutable message of the
    // same type that the caller owns.
    list.reset(factory.GetPrototype(d)->New());
    std::string text = "{\"items\":[";
    // The first copy gets no comma, so three copies would give {"items":[A,A,A]}.
    for (int i = 0; i < 1000; ++i) text += std::string(i ? "," : "") + kInstance;
    text += "]}";
    // Stops here, since an empty or half-read list would make the timings meaningless.
    if (!protojson::ParseLenient(text, list.get())) std::abort();
  }
};

// Built on the first call and kept until the process ends, so the benchmarks share one message and
// only read it.
const Fixture& F() {
  static const Fixture* f = new Fixture();
  return *f;
}

void BM_OurCanonical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(protojson::WriteCanonical(*F().list));
}
BENCHMARK(BM_OurCanonical)->Unit(benchmark::kMillisecond);

void BM_OurPlain(benchmark::State& state) {
  for (auto _ : state) {
    // Both halves are timed: turning the message into a JSON value, then printing that value
    // indented.
    auto v = protojson::PlainValue(*F().list);
    benchmark::DoNotOptimize(kestrova::lib::json::MarshalIndent(*v));
  }
}
BENCHMARK(BM_OurPlain)->Unit(benchmark::kMillisecond);

void BM_LibprotobufMessageToJsonString(benchmark::State& state) {
  pb::util::JsonPrintOptions opts;
  // Indented output, like BM_OurPlain's, with names as in the .proto file: `machine_type`, not
  // `machineType`.
  opts.add_whitespace = true;
  opts.preserve_proto_field_names = true;
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(pb::util::MessageToJsonString(*F().list, &out, opts));
  }
}
BENCHMARK(BM_LibprotobufMessageToJsonString)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The time is per iteration in the benchmark's own unit. The three are registered in
    // milliseconds, so their quotients need no conversion. Repetitions share a name, and the last
    // one is kept.
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double peer = times_["BM_LibprotobufMessageToJsonString"];
    // A name that was filtered out reads as 0 from the map, so without the peer there is nothing
    // to divide by. With 6 ms against 12 ms the line shows 0.50.
    if (peer <= 0) return;
    std::printf("canonical / MessageToJsonString: %.2f\n", times_["BM_OurCanonical"] / peer);
    std::printf("plain / MessageToJsonString:     %.2f\n", times_["BM_OurPlain"] / peer);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the fixture before any clock runs; otherwise the first benchmark would pay for parsing
  // the 1,000 instances.
  F();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
