// Resource quantities ("100m", "1Gi", "1e3") as the API machinery reads and
// writes them: a decimal value rounded up to nano units, the format its
// suffix names (binary SI, decimal SI or decimal exponent), and the
// canonical text kubectl prints ("1000m" -> "1", "1048576Ki" -> "1Gi",
// "0.5" -> "500m").
//
//   ASSIGN_OR_RETURN(kube::Quantity q, kube::ParseQuantity("1048576Ki"));
//   q.String();   // "1Gi"
//
// Values are held in 128 bits: anything past about 1.7e29 nano units is
// refused rather than wrapped. Plain values; thread-safe.
#ifndef KESTROVA_LIB_KUBE_QUANTITY_H_
#define KESTROVA_LIB_KUBE_QUANTITY_H_

#include <compare>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::lib::kube {

enum class QuantityFormat { kDecimalExponent, kBinarySI, kDecimalSI };

class Quantity {
 public:
  Quantity() = default;  // zero, decimal SI

  // The canonical text (or the text as parsed when it already was in a
  // form the machinery keeps, as "01" and "+1" are kept).
  std::string String() const;
  QuantityFormat Format() const { return format_; }
  bool IsZero() const { return nano_ == 0; }

  // The sum keeps this quantity's format.
  Quantity operator+(const Quantity& other) const;
  std::strong_ordering operator<=>(const Quantity& other) const;
  bool operator==(const Quantity& other) const { return (*this <=> other) == 0; }

  // The value in milli units, rounded up (a CPU quantity as millicores).
  int64_t MilliValue() const;

 private:
  friend base::Result<Quantity> ParseQuantity(std::string_view text);
  __int128 nano_ = 0;  // the value in units of 10^-9
  QuantityFormat format_ = QuantityFormat::kDecimalSI;
  std::string cached_;
};

// Errors as the machinery words them: "quantities must match the regular
// expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'" and "unable to
// parse quantity's suffix".
base::Result<Quantity> ParseQuantity(std::string_view text);

// The canonical text of `text`, or `text` itself when it does not parse.
std::string CanonicalQuantity(std::string_view text);

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_QUANTITY_H_
