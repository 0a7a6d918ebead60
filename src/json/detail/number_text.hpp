#pragma once

#include <string>

namespace norvo_json::detail {

/// The shortest digits that read back as `d`, laid out with a decimal point or exponent as
/// JSON writers commonly do: 1.0, 0.001, 1e20, 1.5e-7.
std::string json_double(double d);

/// The shortest digits that read back as `d`, written out in full without an exponent and
/// always with a fractional part: 1.0, 18446744073709552000.0, 0.0000001.
std::string plain_decimal(double d);

}  // namespace norvo_json::detail
