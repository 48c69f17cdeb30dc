/*
 * Loads a clip and passes a load error through unchanged, but turns an unusable clip into an error
 * too.
 */
#include "engine/capture/clip_source.hpp"

namespace velmora {

asio::awaitable<Result<ClipHandle>> load_usable_clip(ClipSource& clips, std::string source) {
  auto r = co_await clips.load(std::move(source));
  if (!r) co_return r;
  if (!*r || (*r)->channels == 0 || (*r)->sample_rate == 0) co_return err(kEmptyClipError);
  co_return r;
}

}  // namespace velmora
