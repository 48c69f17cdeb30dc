#pragma once
// An error that ends start-up: a text error (shown quoted) or a system error
// (shown with its kind, number and message).
#include <string>

namespace velmora {

struct StartupError {
  enum class Kind { Text, System } kind = Kind::Text;
  std::string message;
  int code = 0;

  static StartupError text(std::string m) { return {Kind::Text, std::move(m), 0}; }
  static StartupError system(int code) { return {Kind::System, {}, code}; }
  std::string describe() const;
};

}  // namespace velmora
