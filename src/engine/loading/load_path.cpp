/*
 * Turns one source text into a decoded clip that callers share, working synchronously on the
 * calling thread. load_audio_blocking asks the cache by the source text, then chooses a branch by
 * the text's form. Each branch either fails, which leaves the cache as it was, or yields a clip
 * that insert_clip levels, charges and stores. Local files are stored under the path they resolved
 * to, the other kinds under the source text. The bank branch calls insert_clip itself, while it
 * still holds the bank list's read lock.
 */
#include "engine/loading/load_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/exe_dir.hpp"
#include "base/log_sink.hpp"
#include "base/text.hpp"
#include "engine/loading/decode.hpp"
#include "engine/loading/download_cache.hpp"
#include "engine/loading/resolve.hpp"
#include "engine/loading/vwav/vwav.hpp"
#include "engine/loading/ytdlp.hpp"

namespace velmora {

namespace {

// Refers to the request and must not outlive it; fn() instead copies the shared cells, so its
// function can be kept longer.
class Log {
 public:
  explicit Log(const LoadRequest& r) : r_(r) {}
  bool on() const { return r_.debug_enabled && r_.debug_path && r_.debug_enabled->get(); }
  void operator()(const std::string& m) const {
    if (r_.debug_enabled && r_.debug_path) append_log_line(*r_.debug_enabled, *r_.debug_path, m);
  }
  std::function<void(std::string_view)> fn() const {
    if (!r_.debug_enabled || !r_.debug_path) return {};
    auto en = r_.debug_enabled;
    auto path = r_.debug_path;
    return [en, path](std::string_view m) { append_log_line(*en, *path, m); };
  }

 private:
  const LoadRequest& r_;
};

// Both sides of a bank path comparison pass through here, so letter case and the kind of slash
// make no difference.
std::string normalised(std::string_view s) {
  std::string k = unicode_lower(s);
  std::replace(k.begin(), k.end(), '\\', '/');
  return k;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Applies the level rule, charges the clip to the memory budget and stores
// it under key; the stored clip is the one every caller shares.
Result<SharedAudio> insert_clip(const LoadRequest& req, const std::string& key, DecodedAudio clip) {
  // Samples are changed before the clip is shared; afterwards other callers may be reading the
  // same buffer.
  level_check_in_place(clip.samples);
  MemoryCharge charge;
  if (req.memory) {
    // g++ 12 at -O3 reports this short literal and string joined as an overlapping copy (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    auto c = req.memory->charge(static_cast<std::uint64_t>(clip.samples.size()) * sizeof(float),
                                "'" + mask_url_userinfo(req.source) + "'");
#pragma GCC diagnostic pop
    // A refused charge ends the load here, before the clip reaches the cache.
    if (!c) return err(c.error());
    charge = std::move(c.value());
  }
  SharedAudio shared = share_charged(std::move(clip), std::move(charge));
  req.cache->write([&](DecodeCache& c) { c.insert_shared(key, shared, req.pin); });
  return shared;
}

Result<DecodedAudio> decode_by_extension(const LoadRequest& req, const std::string& path, const Log& log) {
  std::string ext;
  // An extension that is not valid UTF-8 is treated as none and goes to the general decoder;
  // "A.OPUS" takes the opus branch.
  if (auto e = path_extension(path); e && is_valid_utf8(*e)) ext = unicode_lower(*e);
  if (ext == "opus") {
    auto bytes = read_whole_file(path);
    if (!bytes) return err(bytes.error());
    return decode_opus_payload(*bytes);
  }
  if (ext == "vwav") {
    auto bytes = read_whole_file(path);
    if (!bytes) return err(bytes.error());
    return decode_vwav(*bytes, req.vwav_debug, log.fn());
  }
  return decode_audio_path(path);
}

// Sets key to the resolved path: "click" found as "click.wav" is stored under "click.wav". The key
// is made valid UTF-8, while the file is opened by its unchanged bytes.
Result<DecodedAudio> load_local(const LoadRequest& req, const Log& log, std::string& key) {
  const std::string& src = req.source;
  std::string path;
  if (path_extension(src)) {
    path = first_existing_path(src).value_or(src);
  } else if (auto p = find_with_audio_extension(src)) {
    path = *p;
  } else {
    log("load_audio_blocking: no extensionless match found for '" + src + "'");
    // With no match the source itself is tried, so the decoder's failure to open it becomes the
    // load's error.
    path = src;
  }
  key = utf8_lossy(path);
  return decode_by_extension(req, path, log);
}

Result<DecodedAudio> load_http(const LoadRequest& req, const Log& log) {
  const std::string& url = req.source;
  log("load_audio_blocking: fetching remote '" + mask_url_userinfo(url) + "'");
  auto dir = usable_http_cache_dir();
  if (!dir) return err(dir.error());
  const std::string name = http_download_name(url);
  const std::string file = join_cache_path(*dir, name);
  struct stat st {};
  // An entry already under this name is decoded without a fetch.
  if (::lstat(file.c_str(), &st) == 0) return decode_audio_path(file);
  // The body is written through the partial download's descriptor and decoded under its final name
  // only after commit, so an early return leaves no half-written file under that name.
  auto part = PartialDownload::create(*dir, name);
  if (!part) return err(part.error());
  HttpLimits limits = req.http;
  const float cap_mb = http_download_cap_mb();
  // The configured cap replaces whatever size limit the request carried; its other limits stay.
  limits.max_bytes = mb_to_bytes(cap_mb);
  if (auto r = http_get_to_fd(url, part->fd(), limits); !r) {
    if (r.error() == kDownloadTooLarge) return err(download_too_large_error(mask_url_userinfo(url), cap_mb));
    return err(r.error());
  }
  if (auto c = part->commit(); !c) return err(c.error());
  // A body that is not audio is not kept; then the cache is held to its
  // limit.
  Result<DecodedAudio> clip = decode_audio_path(file);
  if (!clip) part->remove_committed();
  // The clip is already in memory, so the trimming may remove even this file without harm to the
  // result.
  enforce_http_cache_limit_at(*dir);
  return clip;
}

}  // namespace

std::string http_download_name(const std::string& url) {
  auto ext = path_extension(url);
  // Three cases: "mp3" is kept, a missing or non-UTF-8 extension becomes "bin", and an empty one
  // stays empty, so the name ends in '.'.
  std::string e = (ext && !ext->empty() && is_valid_utf8(*ext)) ? *ext : (ext && ext->empty() ? "" : "bin");
  // An address ending in '.' has an empty extension, which is kept as is.
  return download_key(url) + "." + e;
}

LoadRequest make_load_request(const LoadContextHandle& engine, std::string source, bool pin, YtdlpSettings settings) {
  LoadRequest r;
  r.source = std::move(source);
  // Aliasing pointers: they point at one part but share ownership of the engine handle, so a job
  // that runs on after its request still finds the banks and cache alive.
  r.banks = std::shared_ptr<BankList>(engine, &engine->banks);
  r.cache = std::shared_ptr<RwCell<DecodeCache>>(engine, &engine->loading.decode_cache);
  r.pin = pin;
  r.ytdlp = std::move(settings);
  r.debug_enabled = engine->log.debug_enabled;
  r.debug_path = engine->log.debug_path;
  // Read once here, unlike the shared debug cells, whose later changes a running load still sees.
  r.vwav_debug = engine->loading.vwav_debug.get();
  r.memory = engine->loading.memory_budget;
  return r;
}

// The returned pointer goes into banks, so it may be used only while that list is held unchanged.
std::optional<BankSoundRef> resolve_bank_sound(const std::vector<Bank>& banks, std::string_view rem) {
  // Explicit form: the whole bank path, ':' and the id.
  const std::size_t colon = rem.rfind(':');
  // In "C:/sfx/shot" the last colon is at index 1 before a slash, so it belongs to a drive and the
  // path form applies.
  const bool drive_colon = colon == 1 && rem.size() >= 3 && (rem[2] == '/' || rem[2] == '\\');
  if (colon != std::string_view::npos && !drive_colon) {
    const std::string bank_part = normalised(rem.substr(0, colon));
    const std::string id = unicode_lower(rem.substr(colon + 1));
    // When no bank has this exact path the search falls through to the path form.
    for (const auto& b : banks)
      if (normalised(utf8_lossy(b.path)) == bank_part) return BankSoundRef{&b, id};
  }
  // Path form: the shortest leading run of segments that names a bank stem.
  const std::string full = normalised(rem);
  std::vector<std::string> segs;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = full.find('/', i);
    segs.push_back(full.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  // For "sfx/guns/shot" and a bank "/data/sfx/guns.vbank", d = 1 tries "sfx" and fails; d = 2
  // tries "sfx/guns", matches, and leaves "shot" as the sound.
  for (std::size_t d = 1; d <= segs.size(); ++d) {
    std::string cand, sound;
    for (std::size_t k = 0; k < d; ++k) cand += (k ? "/" : "") + segs[k];
    for (std::size_t k = d; k < segs.size(); ++k) sound += (k > d ? "/" : "") + segs[k];
    for (const auto& b : banks) {
      std::string stem = normalised(utf8_lossy(b.path));
      if (ends_with(stem, ".vbank")) stem.resize(stem.size() - 6);
      // The added '/' makes whole segments match: "guns" fits "/data/guns" but not
      // "/data/bigguns".
      if (!(ends_with(stem, "/" + cand) || stem == cand)) continue;
      if (sound.empty()) break;  // this bank, but no id: try a longer bank part
      return BankSoundRef{&b, sound};
    }
  }
  return std::nullopt;
}

Result<SharedAudio> load_audio_from_bank(const LoadRequest& req) {
  const Log log(req);
  std::string_view rem = std::string_view(req.source).substr(7);
  auto body = [&](const std::vector<Bank>& banks) -> Result<SharedAudio> {
    auto ref = resolve_bank_sound(banks, rem);
    if (!ref) return err("Bank not found");
    const Bank& bank = *ref->bank;
    log("load_audio_from_bank: bank='" + bank.path + "', sound_id='" + ref->sound_id + "'");
    auto it = bank.sounds.find(ref->sound_id);
    if (it == bank.sounds.end()) return err("Sound '" + ref->sound_id + "' not found in bank");
    const BankEntry& e = it->second;
    log("load_audio_from_bank: found entry - offset=" + std::to_string(e.offset) +
        ", length=" + std::to_string(e.length) + ", format=" + audio_format_name(e.format));
    // The entry's data must lie inside the file.
    struct stat st {};
    // Testing the offset first keeps the subtraction from wrapping, and no sum can overflow: in a
    // 1000-byte file, offset 900 and length 200 fail because only 100 bytes remain. If stat fails,
    // the read below reports the error.
    if (bank.path.find('\0') == std::string::npos && ::stat(bank.path.c_str(), &st) == 0 &&
        (e.offset > static_cast<std::uint64_t>(st.st_size) ||
         e.length > static_cast<std::uint64_t>(st.st_size) - e.offset))
      return err("failed to fill whole buffer");
    auto data = read_bank_sound(bank, e);
    if (!data) return err(data.error());
    log("load_audio_from_bank: read " + std::to_string(e.length) + " bytes from disk");
    Result<DecodedAudio> clip = err("");
    switch (e.format) {
      case AudioFormat::Opus: clip = decode_opus_payload(*data); break;
      case AudioFormat::VwavOpus: clip = decode_vwav(*data, req.vwav_debug, log.fn()); break;
      default: clip = decode_bank_payload(std::move(*data)); break;
    }
    if (!clip) return err(clip.error());
    log("load_audio_from_bank: decoded - channels=" + std::to_string(clip->channels) +
        ", sr=" + std::to_string(clip->sample_rate) + ", samples=" + std::to_string(clip->samples.size()));
    return insert_clip(req, req.source, std::move(clip.value()));
  };
  // Without a bank list the same body runs over an empty one and answers "Bank not found".
  if (!req.banks) return body(std::vector<Bank>{});
  return req.banks->read(body);
}

Result<SharedAudio> load_audio_blocking(const LoadRequest& req) {
  const Log log(req);
  // The cache is locked for the lookup alone, so a slow decode does not hold up other loads.
  SharedAudio hit = req.cache->write([&](DecodeCache& c) { return c.lookup(req.source); });
  if (hit) {
    log("load_audio_blocking: cache hit '" + mask_url_userinfo(req.source) + "'");
    return hit;
  }
  const std::string& src = req.source;
  if (src.size() >= 7 && src.compare(0, 7, "bank://") == 0) return load_audio_from_bank(req);
  std::string key = src;
  Result<DecodedAudio> clip = err("");
  // Must come before the HTTP test, which would otherwise fetch the web page as if it were an
  // audio file.
  if (is_youtube_url(src)) {
    clip = download_web_audio(src, req.ytdlp, log.fn(), req.abandoned.get());
    // Done after a failed download too, since the limit covers the directory and not just this
    // clip.
    if (auto dir = usable_http_cache_dir()) enforce_http_cache_limit_at(*dir);
  } else if (src.rfind("http://", 0) == 0 || src.rfind("https://", 0) == 0) {
    clip = load_http(req, log);
  } else {
    clip = load_local(req, log, key);
  }
  if (!clip) return err(clip.error());
  return insert_clip(req, key, std::move(clip.value()));
}

}  // namespace velmora
