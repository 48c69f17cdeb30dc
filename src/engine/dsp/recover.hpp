#pragma once

namespace velmora {

// What a tie does when its parent recovers.
enum class RecoverMode { None, Resume, Restart };

}  // namespace velmora
