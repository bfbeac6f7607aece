// Any bytes as a configuration file in either syntax, and as the backend
// record: the readers answer or fail, never abort or recurse without bound.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "internal/embedded/terraform/backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace tf = kestrova::embedded::terraform::internal;
  (void)tf::ReadBackendsHcl(text, "fuzz.tf");
  (void)tf::ReadBackendsJson(text, "fuzz.tf.json");
  return 0;
}
