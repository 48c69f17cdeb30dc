// Output start-up: once the engine says it is ready its output already
// plays, so the first `play` is heard as soon as any later one is.
//
// Measured inside one recording of the engine's private null sink, started
// (and flowing) before the engine: a first track is sent right after the
// ready line, a second 300 ms later, when the output surely flows. The second
// one's onset shows the path's steady latency; the first may lag it by no
// more than one output period plus 50 ms.
#include <cmath>
#include <regex>

#include "play_e2e_support.hpp"

namespace velmora::test {
namespace {

// Power of `freq` in windows of 10 ms, one every millisecond, at 48 kHz.
std::vector<double> band_power(const std::vector<float>& x, double freq) {
  std::vector<double> out;
  const std::size_t w = 480;
  for (std::size_t i = 0; i + w <= x.size(); i += 48)
    out.push_back(goertzel_power(
        std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(i), x.begin() + static_cast<std::ptrdiff_t>(i + w)),
        48000, freq));
  return out;
}

// Seconds from the recording's start to the centre of the first window at
// or above `level`.
std::optional<double> onset(const std::vector<double>& power, double level) {
  for (std::size_t i = 0; i < power.size(); ++i)
    if (power[i] >= level) return (static_cast<double>(i) * 48.0 + 240.0) / 48000.0;
  return std::nullopt;
}

std::optional<double> meters_peak(const std::string& reply, const std::string& name) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex(name + R"(: peak=([0-9.]+))"))) return std::stod(m[1]);
  return std::nullopt;
}

TEST(OutputStartup, AFirstPlayRightAfterReadyIsHeardAtOnce) {
  if (!pulse_available()) GTEST_SKIP() << "no PulseAudio server reachable (run inside scripts/test.sh)";
  TempDir dir("velmora-start");
  PrivateSink sink;
  if (!sink.ok()) GTEST_SKIP() << "could not load a private null sink";
  auto tone = [&](const std::string& name, double freq) {
    const auto mono = sine(freq, 48000, 3.0, 0.5);
    std::vector<float> lr(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) lr[2 * i] = lr[2 * i + 1] = mono[i];
    write_wav(dir / name, lr, 48000, 2);
    return (dir / name).string();
  };
  const std::string first = tone("first.wav", 700.0), second = tone("second.wav", 1500.0);

  const auto wav = dir / "rec.wav";
  MonitorRecorder rec;
  ASSERT_TRUE(rec.start(wav, sink.monitor()));
  const auto until = std::chrono::steady_clock::now() + 8s;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < until &&
         !(std::filesystem::exists(wav, ec) && std::filesystem::file_size(wav, ec) > 96000))
    std::this_thread::sleep_for(10ms);

  EngineOptions o;
  o.set_env["PULSE_SINK"] = sink.name();
  EngineProcess engine(o);
  VELMORA_START_ENGINE(engine);
  auto c = LineClient::connect(engine);
  ASSERT_TRUE(c);
  const auto sent_first = std::chrono::steady_clock::now();
  ASSERT_EQ(c->request("{\"action\":\"play\",\"name\":\"first\",\"file\":\"" + first + "\"}"),
            "OK: play 'first' started");
  // The meters show the first track's peak within 200 ms.
  std::optional<double> meter_ms;
  auto m = LineClient::connect(engine);
  ASSERT_TRUE(m);
  while (std::chrono::steady_clock::now() - sent_first < 280ms) {
    auto r = m->request("{\"action\":\"meters\"}");
    const auto p = r ? meters_peak(*r, "first") : std::nullopt;
    if (p && *p > 0.1) {
      meter_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent_first).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_until(sent_first + 300ms);
  const auto sent_second = std::chrono::steady_clock::now();
  ASSERT_EQ(c->request("{\"action\":\"play\",\"name\":\"second\",\"file\":\"" + second + "\"}"),
            "OK: play 'second' started");
  std::this_thread::sleep_for(700ms);
  rec.stop();

  ASSERT_TRUE(meter_ms) << "meters showed no peak for the first track within 280 ms";
  EXPECT_LE(*meter_ms, 200.0);

  std::string error;
  auto rec_wav = read_wav(wav, &error);
  ASSERT_TRUE(rec_wav) << error;
  const auto left = rec_wav->channel(0);
  // A sine of amplitude 0.5 gives a power of about 0.125.
  const auto on_first = onset(band_power(left, 700.0), 0.03);
  const auto on_second = onset(band_power(left, 1500.0), 0.03);
  ASSERT_TRUE(on_first && on_second) << "a track was not heard";
  const double sent_gap = std::chrono::duration<double>(sent_second - sent_first).count();
  const double heard_gap = *on_second - *on_first;
  const double period = 256.0 / 48000.0;
  // How much later the first track came than the path's latency.
  const double lag = sent_gap - heard_gap;
  EXPECT_LE(lag, period + 0.050) << "sent " << sent_gap << " s apart, heard " << heard_gap << " s apart";
  std::cout << "first play: meters after " << *meter_ms << " ms; heard " << lag * 1000.0
            << " ms later than a play sent 300 ms after it\n";
}

}  // namespace
}  // namespace velmora::test
