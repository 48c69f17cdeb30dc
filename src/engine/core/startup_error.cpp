/*
 * Describes a startup error as its quoted message for Kind::Text, otherwise as the system's text
 * for its code.
 */
#include "engine/core/startup_error.hpp"

#include "engine/core/text.hpp"

namespace velmora {

std::string StartupError::describe() const {
  if (kind == Kind::Text) return debug_quote(message);
  return system_error_text(code);
}

}  // namespace velmora
