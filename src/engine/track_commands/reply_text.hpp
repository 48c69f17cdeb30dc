#pragma once
// Numbers as the replies of the track commands print them.
#include <string>

namespace velmora {

// Shortest plain decimal that reads back as the same 32-bit value, never in
// exponent form: 1 -> "1", 0.25 -> "0.25", -3.5 -> "-3.5", 1e20 ->
// "100000000000000000000". Non-finite values print as "inf", "-inf", "NaN".
std::string reply_float(float value);

// Exactly `decimals` decimals, rounded ("0.400" for 0.4 with 3). Non-finite
// values print as reply_float does.
std::string reply_fixed(double value, int decimals);

}  // namespace velmora
