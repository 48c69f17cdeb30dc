// The blocking load: cache step, local files, HTTP(S) downloads through a
// loopback server, bank sounds, and the insert with its level rule.
#include "engine/loading/load_path.hpp"

#include <gtest/gtest.h>

#include "engine/loading/download_cache.hpp"
#include "engine/loading/load_test_support.hpp"

namespace velmora {
namespace {

using loadtest::LoopbackHttp;
using loadtest::TempDir;
using loadtest::write_bytes;
using loadtest::write_wav;
using test::ScopedEnv;

// Runs the blocking load against real files, a loopback HTTP server and a sound bank, then
// inspects the returned audio or error text, the decode cache, the debug log and the download
// directory. The base fixture owns the cache, the bank list and the log settings, and its requests
// share them, so within a test one load sees what an earlier one left. The HTTP and bank fixtures
// derive from it and add a server or a written bank. The plain tests call the download naming, key
// and bank lookup functions directly, without a load.
class LoadPath : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir cache_dir;
  // Must stay below cache_dir: members are built in order, and this one reads the directory's
  // path. Destruction runs the other way, so the override ends before the directory object does.
  ScopedEnv cache_env{{"VELMORA_HTTP_CACHE", cache_dir.path().string()}};
  std::shared_ptr<RwCell<DecodeCache>> cache = std::make_shared<RwCell<DecodeCache>>(DecodeCache(1 << 24));
  std::shared_ptr<BankList> banks = std::make_shared<BankList>();
  SharedCell<bool> debug_on = make_cell<bool>(true);
  // The log lives in dir and not in cache_dir, so listings of the download directory are not
  // disturbed by it.
  SharedCell<std::optional<LogTarget>> debug_path = make_cell<std::optional<LogTarget>>((dir / "debug.log").string());

  // With with_log false both log handles keep their default state, which is a different case from
  // a handle that holds false.
  LoadRequest request(const std::string& source, bool with_log = true) {
    LoadRequest r;
    r.source = source;
    r.cache = cache;
    r.banks = banks;
    if (with_log) {
      r.debug_enabled = debug_on;
      r.debug_path = debug_path;
    }
    return r;
  }
  // If the log was not created the stream fails to open and the result is an empty string, so a
  // missing log and an empty one look the same to the tests.
  std::string log_text() {
    std::ifstream f(dir / "debug.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  DecodeCacheStatus status() {
    return cache->read([](const DecodeCache& c) { return c.status(); });
  }
  // Looks the key up through a const cache. The extensionless test calls this twice between two
  // loads and still expects two misses, so the lookup must leave the counters alone.
  bool held(const std::string& key) {
    return cache->read([&](const DecodeCache& c) { return c.find(key) != nullptr; });
  }
};

TEST_F(LoadPath, LocalFileDecodesThenHitsTheCache) {
  write_wav(dir / "a.wav", 100, 3);
  auto first = load_audio_blocking(request(dir / "a.wav"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->samples.size(), 100u);
  EXPECT_EQ((*first)->sample_rate, 8000u);
  EXPECT_EQ((*first)->channels, 1u);
  auto second = load_audio_blocking(request(dir / "a.wav"));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->samples, (*first)->samples);
  EXPECT_EQ(second->get(), first->get());  // the hit is the first load's own buffer, not a copy
  // Each load makes one counted lookup: the first finds nothing and decodes, the second finds the
  // stored buffer. That gives one hit and one miss.
  EXPECT_EQ(status().hits, 1u);
  EXPECT_EQ(status().misses, 1u);
  EXPECT_NE(log_text().find("load_audio_blocking: cache hit '" + (dir / "a.wav").string() + "'"), std::string::npos);
}

TEST_F(LoadPath, ExtensionlessNameIsStoredUnderThePathFound) {
  write_wav(dir / "sounds/beep.wav");
  ASSERT_TRUE(load_audio_blocking(request(dir / "sounds/beep")));
  // The lookup uses the name as requested, but the entry is stored under the file that the search
  // found. The two keys differ here, so the short name gains no entry of its own.
  EXPECT_TRUE(held(dir / "sounds/beep.wav"));
  EXPECT_FALSE(held(dir / "sounds/beep"));
  ASSERT_TRUE(load_audio_blocking(request(dir / "sounds/beep")));
  EXPECT_EQ(status().misses, 2u);  // the next load of the name misses again
}

TEST_F(LoadPath, MissingFilesFailWithTheSystemText) {
  // Scheme prefixes are matched exactly, with case and both slashes. A near miss such as bank:/x
  // is taken for a file path, and so fails with the system's text for a missing file instead of a
  // bank or network error.
  const std::pair<std::string, std::string> cases[] = {
      {dir / "missing.wav", "No such file or directory (os error 2)"},
      {dir / "missing", "No such file or directory (os error 2)"},
      {"HTTP://127.0.0.1:9/a.wav", "No such file or directory (os error 2)"},  // no download: a path
      {"bank:/x", "No such file or directory (os error 2)"},
      {"BANK://x", "No such file or directory (os error 2)"},
  };
  for (const auto& [src, text] : cases) {
    auto r = load_audio_blocking(request(src));
    ASSERT_FALSE(r) << src;
    EXPECT_EQ(r.error(), text) << src;
  }
  // Failed loads store nothing, so a file that appears later can still be loaded.
  EXPECT_EQ(status().entries, 0u);
  EXPECT_NE(log_text().find("no extensionless match found for '" + (dir / "missing").string() + "'"),
            std::string::npos);
}

TEST_F(LoadPath, ExtensionPicksTheDecoderIgnoringCase) {
  // A WAV image named .OPUS goes to the Opus decoder and fails there; named
  // .xyz it goes to the general decoder and succeeds.
  write_wav(dir / "clip.OPUS");
  write_wav(dir / "clip.xyz");
  write_wav(dir / "clip.VWAV");
  // The general decoder accepts these same bytes below, so this failure shows that the upper-case
  // extension did reach the specific decoder.
  EXPECT_FALSE(load_audio_blocking(request(dir / "clip.OPUS")));
  EXPECT_FALSE(load_audio_blocking(request(dir / "clip.VWAV")));
  EXPECT_TRUE(load_audio_blocking(request(dir / "clip.xyz")));
}

TEST_F(LoadPath, FreshIntegerValuedFloatClipIsScaledLikeEveryHit) {
  // The samples are whole numbers far outside -1 to 1, and the load divides them by 32768: 20000 /
  // 32768 = 0.6103515625 and -16384 / 32768 = -0.5.
  write_bytes(dir / "loud.wav", loadtest::wav_f32({20000.0f, -16384.0f, 0.0f, 1000.0f}, 8000, 1));
  auto first = load_audio_blocking(request(dir / "loud.wav"));
  ASSERT_TRUE(first) << first.error();
  auto second = load_audio_blocking(request(dir / "loud.wav"));
  ASSERT_TRUE(second);
  // The first result is a fresh decode and the second comes from the cache. If scaling were
  // applied on just one of these ways, the same file would change loudness between loads.
  EXPECT_EQ((*first)->samples, (*second)->samples);
  EXPECT_FLOAT_EQ((*first)->samples[0], 0.6103515625f);
  EXPECT_FLOAT_EQ((*first)->samples[1], -0.5f);
}

TEST_F(LoadPath, NothingLoggedWithoutTheLogHandles) {
  auto r = load_audio_blocking(request(dir / "missing", false));
  EXPECT_FALSE(r);
  EXPECT_EQ(log_text(), "");
}

TEST(HttpDownloadName, KeyAndExtension) {
  // The suffix starts at the dot in the last path segment and runs to the end of the address,
  // query included. With no dot there, as in /stream or /dir/, it becomes .bin; a trailing dot is
  // kept as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"https://host/a.mp3?x=1", ".mp3?x=1"},
      {"https://host/stream", ".bin"},
      {"https://host/dir/", ".bin"},
      {"https://host/a.", "."},
      {"http://h/x.wav", ".wav"},
  };
  for (const auto& [url, suffix] : cases) {
    const std::string name = http_download_name(url);
    EXPECT_EQ(name, download_key(url) + suffix) << url;
    // The key is a 64-bit hash written as 16 lower-case hex digits, so the first other character,
    // the dot of the suffix, stands at index 16.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u) << url;
  }
}

TEST(DownloadKey, Fnv1a64) {
  // Empty input skips the hashing loop and gives the starting value of FNV-1a. Download file names
  // are built from these keys, so a changed result would leave files from earlier runs unfound.
  EXPECT_EQ(download_key(""), "cbf29ce484222325");
  EXPECT_EQ(download_key("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(download_key("foobar"), "85944171f73967e8");
}

class LoadHttp : public LoadPath {
 protected:
  LoopbackHttp server;
  // Lists whatever is in the directory, including partial files under other names, so an exact or
  // empty expectation also catches leftovers. Sorting is needed because directory iteration has no
  // fixed order.
  std::vector<std::string> cache_files() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(cache_dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LoadHttp, DownloadsOnceAndReusesTheFile) {
  server.body("/a.wav", loadtest::wav_pcm16(loadtest::ramp(50), 8000, 1));
  const std::string url = server.url("/a.wav");
  auto r = load_audio_blocking(request(url));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->samples.size(), 50u);
  EXPECT_EQ(cache_files(), (std::vector<std::string>{download_key(url) + ".wav"}));
  EXPECT_TRUE(held(url));
  // Emptying the decode cache forces the next load past the in-memory hit and on to the downloaded
  // file. Without this step the request count would prove nothing about the file.
  cache->write([](DecodeCache& c) { c.clear(); });
  ASSERT_TRUE(load_audio_blocking(request(url)));
  EXPECT_EQ(server.requests("/a.wav"), 1);  // the file was found; no request made
  EXPECT_NE(log_text().find("load_audio_blocking: fetching remote '" + url + "'"), std::string::npos);
}

TEST_F(LoadHttp, NotFoundLeavesNothingBehind) {
  const std::string url = server.url("/nothing.wav");
  auto r = load_audio_blocking(request(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP 404 Not Found for " + url);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(LoadHttp, ServerErrorWithBodyLeavesNothingBehind) {
  // The answer carries a 4-byte body, so there is something that could be saved by mistake. The
  // status has to decide, not the presence of data.
  server.route("/err", [] { return std::string("HTTP/1.0 503 Service Unavailable\r\nContent-Length: 4\r\n\r\noops"); });
  auto r = load_audio_blocking(request(server.url("/err")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP 503 Service Unavailable for " + server.url("/err"));
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(LoadHttp, UndecodableDownloadIsNotKept) {
  server.body("/junk.wav", std::vector<std::uint8_t>(64, 'x'));
  auto first = load_audio_blocking(request(server.url("/junk.wav")));
  ASSERT_FALSE(first);
  // The transfer itself succeeded, so the file had to be removed after decoding failed. If it
  // stayed, a bad answer would be served from disk on later loads even after the server recovered.
  EXPECT_TRUE(cache_files().empty());
  auto second = load_audio_blocking(request(server.url("/junk.wav")));
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error(), second.error());
  EXPECT_EQ(server.requests("/junk.wav"), 2);  // nothing was kept to be found again
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(LoadHttp, BodyOverTheCapStopsTheDownloadAndLeavesNothing) {
  ScopedEnv cap{{"VELMORA_HTTP_MAX_DOWNLOAD_MB", "1"}};
  // 1 MB is 1048576 bytes here, so this body is one byte over the cap.
  const std::string big(1048577, 'x');
  // A declared length over the cap, and one only the bytes themselves show.
  server.route("/declared.wav", [&] { return "HTTP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n" + big; });
  // Without a Content-Length the body ends when the connection closes, so the cap can be applied
  // only by counting bytes as they arrive.
  server.route("/undeclared.wav", [&] { return "HTTP/1.0 200 OK\r\n\r\n" + big; });
  for (const char* path : {"/declared.wav", "/undeclared.wav"}) {
    auto r = load_audio_blocking(request(server.url(path)));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "Error: download of '" + server.url(path) + "' exceeds 1 MB");
    EXPECT_TRUE(cache_files().empty()) << path;
  }
  // Up to the cap is fine.
  server.body("/fits.wav", loadtest::wav_pcm16(loadtest::ramp(50), 8000, 1));
  EXPECT_TRUE(load_audio_blocking(request(server.url("/fits.wav"))));
}

TEST_F(LoadHttp, CacheLimitHoldsAfterEveryDownload) {
  ScopedEnv limit{{"VELMORA_HTTP_CACHE_LIMIT_MB", "1"}};
  // 0.6 MB each: the second download pushes the first out.
  const auto clip = loadtest::wav_pcm16(loadtest::ramp(300000), 8000, 1);
  // Each file is 44 + 300000 * 2 = 600044 bytes. One fits under the limit of 1048576, but two make
  // 1200088, so one has to go.
  server.body("/one.wav", clip);
  server.body("/two.wav", clip);
  ASSERT_TRUE(load_audio_blocking(request(server.url("/one.wav"))));
  EXPECT_EQ(cache_files().size(), 1u);
  ASSERT_TRUE(load_audio_blocking(request(server.url("/two.wav"))));
  // The older file is the one removed. Dropping the new one would also meet the limit, but would
  // lose the download just made.
  EXPECT_EQ(cache_files(), (std::vector<std::string>{download_key(server.url("/two.wav")) + ".wav"}));
}

TEST_F(LoadHttp, TruncatedTransferLeavesNothingBehind) {
  // The header promises 1000 bytes, but the connection closes after 4.
  server.route("/cut.wav", [] { return std::string("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\nRIFF"); });
  auto r = load_audio_blocking(request(server.url("/cut.wav")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(cache_files().empty()) << "a partial download must not take the final name";
}

TEST_F(LoadHttp, RedirectToAnotherSchemeIsRefused) {
  TempDir other;
  // The redirect target exists and is a valid WAV, so following the redirect would make the load
  // succeed. The failure below therefore comes from the scheme and not from a missing or bad file.
  write_wav(other / "secret.wav");
  server.route("/jump.wav", [&] {
    return "HTTP/1.0 302 Found\r\nLocation: file://" + (other / "secret.wav").string() +
           "\r\nContent-Length: 0\r\n\r\n";
  });
  server.body("/real.wav", loadtest::wav_pcm16(loadtest::ramp(10), 8000, 1));
  server.route("/hop.wav", [&] {
    return "HTTP/1.0 302 Found\r\nLocation: " + server.url("/real.wav") + "\r\nContent-Length: 0\r\n\r\n";
  });
  EXPECT_FALSE(load_audio_blocking(request(server.url("/jump.wav"))));
  EXPECT_TRUE(cache_files().empty());
  auto hop = load_audio_blocking(request(server.url("/hop.wav")));
  ASSERT_TRUE(hop) << hop.error();  // http to http is followed
  EXPECT_EQ((*hop)->samples.size(), 10u);
}

TEST_F(LoadHttp, StalledServerIsAbandonedByTheLowSpeedLimit) {
  auto& stop = server.stopping();
  // The handler waits on the server's own stop flag, which its destructor sets before joining the
  // workers. A route that waited on anything else could hang the test at the end.
  server.route("/slow.wav", [&] { return LoopbackHttp::stall_forever(stop); });
  LoadRequest req = request(server.url("/slow.wav"));
  req.http.low_speed_time = std::chrono::seconds(1);
  // The overall limit of 5 seconds is set above the 4 seconds checked below, so finishing in time
  // shows that the 1-second low-speed limit ended the load.
  req.http.overall = std::chrono::milliseconds(5000);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = load_audio_blocking(req);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_TRUE(cache_files().empty());
}

// A VBANK image with WAV sounds: ids and their payloads.
std::vector<std::uint8_t> bank_image(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& sounds,
                                     std::uint64_t extra_length = 0) {
  std::vector<std::uint8_t> b = {'V', 'B', 'A', 'N', 'K'};
  loadtest::put_le(b, 1, 4);
  loadtest::put_le(b, sounds.size(), 4);
  std::vector<std::uint8_t> data;
  std::vector<std::uint64_t> offsets;
  // The header takes 5 + 4 + 4 + 8 = 21 bytes, so the first payload starts there. Any change to
  // the header fields must change this number too.
  const std::uint64_t data_start = 21;
  for (auto& s : sounds) {
    offsets.push_back(data_start + data.size());
    data.insert(data.end(), s.second.begin(), s.second.end());
  }
  // The table of sounds comes after the payloads, and this field gives its position. With payloads
  // of 104 and 84 bytes, the sounds start at 21 and 125 and the table at 209.
  loadtest::put_le(b, data_start + data.size(), 8);
  b.insert(b.end(), data.begin(), data.end());
  for (std::size_t i = 0; i < sounds.size(); ++i) {
    loadtest::put_le(b, sounds[i].first.size(), 4);
    b.insert(b.end(), sounds[i].first.begin(), sounds[i].first.end());
    b.push_back(1);
    loadtest::put_le(b, offsets[i], 8);
    // The extra length goes to the last entry alone. It makes that entry claim more bytes than the
    // file holds while the table itself stays readable.
    loadtest::put_le(b, sounds[i].second.size() + (i + 1 == sounds.size() ? extra_length : 0), 8);
    loadtest::put_le(b, 0, 4);
    loadtest::put_le(b, 0, 2);
  }
  return b;
}

class LoadBank : public LoadPath {
 protected:
  std::string bank_path;
  void SetUp() override {
    // Directory, file and one sound id contain capitals, so the lower-case references in the table
    // below match only if case is ignored.
    bank_path = dir / "Banks/SFX.vbank";
    write_bytes(bank_path, bank_image({{"Boom", loadtest::wav_pcm16(loadtest::ramp(30), 8000, 1)},
                                       {"ui/click", loadtest::wav_pcm16(loadtest::ramp(20), 8000, 1)}}));
    ASSERT_TRUE(load_bank(*banks, bank_path, false));
  }
};

TEST_F(LoadBank, ReferencesTable) {
  std::string upper = bank_path;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string source;
    // No value means that the row must fail with the given error text.
    std::optional<std::size_t> samples;
    std::string error;
  };
  // A reference is either the full bank path, a colon and the id, or the tail of the path without
  // its extension, a slash and the id. An id may itself contain slashes: sfx/ui/click is the sound
  // ui/click in sfx. A colon after a bare bank name finds no bank.
  const Case cases[] = {
      {"bank://" + bank_path + ":Boom", 30, ""},
      {"bank://" + upper + ":BOOM", 30, ""},
      {"bank://sfx/boom", 30, ""},
      {"bank://banks/sfx/boom", 30, ""},
      {"bank://SFX/Boom", 30, ""},
      {"bank://sfx/ui/click", 20, ""},
      {"bank://sfx:boom", std::nullopt, "Bank not found"},
      {"bank://sfx/", std::nullopt, "Bank not found"},
      {"bank://", std::nullopt, "Bank not found"},
      {"bank://sfx/click", std::nullopt, "Sound 'click' not found in bank"},
  };
  for (const auto& c : cases) {
    auto r = load_audio_blocking(request(c.source));
    if (c.samples) {
      ASSERT_TRUE(r) << c.source << ": " << r.error();
      EXPECT_EQ((*r)->samples.size(), *c.samples) << c.source;
      EXPECT_TRUE(held(c.source)) << "stored under the source text exactly";
    } else {
      ASSERT_FALSE(r) << c.source;
      EXPECT_EQ(r.error(), c.error) << c.source;
    }
  }
  // The log shows the bank's path as it was loaded but the sound id in lower case, even where the
  // reference said Boom.
  EXPECT_NE(log_text().find("load_audio_from_bank: bank='" + bank_path + "', sound_id='boom'"), std::string::npos);
}

TEST_F(LoadBank, EntryPastTheEndOfTheFileFailsAndTheEngineGoesOn) {
  const std::string p = dir / "short.vbank";
  // The entry claims 64 + 100000 bytes. Loading the bank still succeeds, and the short data shows
  // only when the sound is read.
  write_bytes(p, bank_image({{"cut", loadtest::wav_pcm16(loadtest::ramp(10), 8000, 1)}}, 100000));
  ASSERT_TRUE(load_bank(*banks, p, false));
  auto r = load_audio_blocking(request("bank://short/cut"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to fill whole buffer");
  EXPECT_TRUE(load_audio_blocking(request("bank://sfx/boom")));
}

TEST(ResolveBankSound, DriveLettersAndShortestBankPart) {
  std::vector<Bank> banks(3);
  banks[0].path = "C:\\banks\\ui.vbank";
  banks[1].path = "/a/sfx.vbank";
  banks[2].path = "/b/sfx.vbank";
  // Case and slash direction are ignored, and the colon after the drive letter is not taken for
  // the one that ends the bank path. In the next reference the later colon does that job.
  auto r = resolve_bank_sound(banks, "c:/banks/ui/click");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bank, &banks[0]);
  EXPECT_EQ(r->sound_id, "click");
  r = resolve_bank_sound(banks, "C:\\banks\\ui.vbank:Click");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bank, &banks[0]);
  EXPECT_EQ(r->sound_id, "click");
  r = resolve_bank_sound(banks, "sfx/boom");
  ASSERT_TRUE(r);
  // Both sfx banks fit this reference and the first in the list wins. The longer b/sfx below
  // leaves just the second.
  EXPECT_EQ(r->bank, &banks[1]);
  r = resolve_bank_sound(banks, "b/sfx/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bank, &banks[2]);
  EXPECT_EQ(r->sound_id, "boom");
}

}  // namespace
}  // namespace velmora
