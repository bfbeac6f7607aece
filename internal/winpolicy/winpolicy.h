// Windows registry policies, the counterpart of the managed preferences.
// On this system there is no registry: the reader finds nothing.
//
//   winpolicy::Result r = winpolicy::Read({winpolicy::kHKLM, "Software\\Policies\\Kestrova"});
//   // r.Present == false, r.Key names the key
#ifndef KESTROVA_INTERNAL_WINPOLICY_WINPOLICY_H_
#define KESTROVA_INTERNAL_WINPOLICY_WINPOLICY_H_

#include <map>
#include <string>

namespace kestrova::winpolicy {

using Hive = std::string;
inline const Hive kHKLM = "HKLM";
inline const Hive kHKCU = "HKCU";

struct Key {
  winpolicy::Hive Hive;
  std::string Path;
  // The hive, a backslash and the path.
  std::string String() const { return Hive + "\\" + Path; }
};

struct Result {
  winpolicy::Key Key;
  bool Present = false;
  std::map<std::string, std::string> Values;
};

// Always an empty result naming only the key; never fails.
inline Result Read(const Key& key) { return Result{key, false, {}}; }

}  // namespace kestrova::winpolicy

#endif  // KESTROVA_INTERNAL_WINPOLICY_WINPOLICY_H_
