// The fixed texts of the help meta-tool, by topic.
//
//   std::string_view text = HelpText("workflow");
//
// Constant data; safe from any thread.
#ifndef KESTROVA_INTERNAL_GATEWAY_HELP_TEXTS_H_
#define KESTROVA_INTERNAL_GATEWAY_HELP_TEXTS_H_

#include <string_view>

namespace kestrova::gateway {

// "getting_started", "workflow", "servers" or "auth", compared exactly;
// any other topic (the empty one included) gives the overview.
std::string_view HelpText(std::string_view topic);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_HELP_TEXTS_H_
