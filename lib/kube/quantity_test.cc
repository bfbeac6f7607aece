#include "lib/kube/quantity.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::kube {
namespace {

struct Case {
  const char* in;
  const char* want;
};
// Canonical texts; kubectl agrees on every row (checked below).
const Case kCases[] = {
    {"1000m", "1"},
    {"1048576Ki", "1Gi"},
    {"0.5", "500m"},
    {"1e3", "1e3"},
    {"100m", "100m"},
    {"1500m", "1500m"},
    {"1.5", "1500m"},
    {"1000", "1k"},
    {"1Ki", "1Ki"},
    {"1536Ki", "1536Ki"},
    {"0.5Ki", "512"},
    {"0.1Ki", "102400m"},
    {"2048Mi", "2Gi"},
    {"12e2", "1200"},
    {"1.5Gi", "1536Mi"},
    {"16301468Ki", "16301468Ki"},
    {"110", "110"},
    {"0.0000000001", "1n"},
    {"-1500m", "-1500m"},
    {"1E", "1E"},
    {"1000k", "1M"},
    {"5e-3", "5e-3"},
    {"0", "0"},
    {"0.000", "0"},
    {"4", "4"},
    {"250m", "250m"},
    {"128974848", "128974848"},
    {"129e6", "129e6"},
    {"123Mi", "123Mi"},
    {"1024", "1024"},
    {"1024Ki", "1Mi"},
    {"1.25e6", "1250e3"},
};

TEST(QuantityTest, CanonicalTexts) {
  for (const Case& c : kCases) {
    ASSERT_OK_AND_ASSIGN(Quantity q, ParseQuantity(c.in));
    EXPECT_EQ(q.String(), c.want) << c.in;
  }
}

TEST(QuantityTest, Refusals) {
  for (const char* bad : {"", "abc", "1.2.3", "1Qi", "1K", "--1", "1e", "12 m", "1e99999999999"}) {
    base::Result<Quantity> q = ParseQuantity(bad);
    EXPECT_FALSE(q.has_value()) << bad << " -> " << (q ? q->String() : "");
  }
  EXPECT_EQ(ParseQuantity("abc").error().Message(),
            "quantities must match the regular expression "
            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  EXPECT_EQ(ParseQuantity("1Qi").error().Message(),
            "quantities must match the regular expression "
            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  EXPECT_EQ(ParseQuantity("1K").error().Message(), "unable to parse quantity's suffix");
  // Far past what is held: refused, never wrapped.
  EXPECT_FALSE(ParseQuantity("999999999999999999999999999999999999E").has_value());
}

TEST(QuantityTest, SumsAndOrder) {
  ASSERT_OK_AND_ASSIGN(Quantity a, ParseQuantity("500m"));
  ASSERT_OK_AND_ASSIGN(Quantity b, ParseQuantity("1.5"));
  EXPECT_EQ((a + b).String(), "2");
  EXPECT_LT(a, b);
  ASSERT_OK_AND_ASSIGN(Quantity ki, ParseQuantity("1Ki"));
  ASSERT_OK_AND_ASSIGN(Quantity k, ParseQuantity("1024"));
  EXPECT_EQ(ki, k);
  EXPECT_EQ((ki + k).String(), "2Ki");
  EXPECT_EQ(a.MilliValue(), 500);
  ASSERT_OK_AND_ASSIGN(Quantity tiny, ParseQuantity("1n"));
  EXPECT_EQ(tiny.MilliValue(), 1);
}

// kubectl decodes a pod and writes it again: every quantity in it comes out
// in the machinery's canonical form.
TEST(QuantityTest, AgreesWithKubectl) {
  testing::TempDir dir;
  nlohmann::json containers = nlohmann::json::array();
  int i = 0;
  for (const Case& c : kCases) {
    containers.push_back({{"name", "c" + std::to_string(i++)},
                          {"image", "x"},
                          {"resources", {{"requests", {{"cpu", c.in}}}}}});
  }
  nlohmann::json pod = {{"apiVersion", "v1"},
                        {"kind", "Pod"},
                        {"metadata", {{"name", "p"}}},
                        {"spec", {{"containers", containers}}}};
  testing::WriteFile(dir.Path() / "pod.json", pod.dump());
  std::string cmd = "kubectl set resources --local -f " + (dir.Path() / "pod.json").string() +
                    " -c c0 --limits=memory=1Mi -o json 2>&1";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(f), 0) << out;
  nlohmann::json got = nlohmann::json::parse(out);
  i = 0;
  for (const Case& c : kCases) {
    std::string theirs = got["spec"]["containers"][i++]["resources"]["requests"]["cpu"];
    ASSERT_OK_AND_ASSIGN(Quantity q, ParseQuantity(c.in));
    EXPECT_EQ(q.String(), theirs) << c.in;
  }
}

}  // namespace
}  // namespace kestrova::lib::kube
