/*
 * Describes a start-up error as quoted text or a system message.
 */
#include "engine/app/startup_error.hpp"

#include "base/text.hpp"

namespace velmora {

std::string StartupError::describe() const {
  if (kind == Kind::Text) return debug_quote(message);
  return system_error_text(code);
}

}  // namespace velmora
