// Opening the default output and create_sink with its repair, on a device
// backend in memory.
#include "engine/audio/audio_output.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "audio_fake_backend.hpp"
#include "audio_test_sources.hpp"
#include "engine/audio/output_settings.hpp"

namespace velmora {
namespace {

using audio::testing::ConstantSource;
using audio::testing::FakeBackend;
using audio::testing::FakeProbe;
using namespace std::chrono_literals;

using audio::testing::wait_until;

// Waits until the device has been given `left` on its left channel.
bool hears(const std::shared_ptr<FakeProbe>& probe, float left) {
  // The float read from the probe may change between polls, so the check is retried for up to the
  // three seconds that wait_until allows by default, and false means the value never came within
  // 1e-6.
  return wait_until([&] { return std::fabs(probe->last_left.load() - left) < 1e-6f; });
}

// Inputs for the fake backend together with what the opening must do with them. An empty
// `default_name` stands for a machine without a default device, and an empty `listed` makes the
// listing itself fail, which differs from a list with no entries.
struct OpenCase {
  const char* label;
  std::optional<std::string> default_name;
  std::map<std::string, std::string> open_errors;
  std::optional<std::vector<std::string>> listed;
  std::vector<std::string> expected_tried;
  std::string expected_device;  // opened device, or empty when opening fails
  std::string expected_error;
  // gtest finds this by argument-dependent lookup, so a failing case is reported by its label.
  friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.label; }
};

class OpenDefaultOutput : public ::testing::TestWithParam<OpenCase> {};

// Feeds one case into a fresh backend, then compares the order of attempts, the result and, on
// success, the sound that reaches the device.
TEST_P(OpenDefaultOutput, TriesTheDefaultThenTheListedDevices) {
  const OpenCase& c = GetParam();
  FakeBackend backend;
  backend.default_name = c.default_name;
  backend.open_errors = c.open_errors;
  backend.listed = c.listed;
  auto opened = open_default_output(backend, nullptr);
  // Checked before the branch on the result, so the order of attempts is held for failing openings
  // too.
  EXPECT_EQ(backend.tried, c.expected_tried);
  // The value of `opened` may only be read on success, so a case that expects an error ends here.
  if (c.expected_device.empty()) {
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.expected_error);
    return;
  }
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->stream->device_name(), c.expected_device);
  // The reported name is the default device's, whichever device opened.
  EXPECT_EQ(opened->device_name, c.default_name);
  EXPECT_FALSE(opened->stream->closed());
  // No mixer was passed in and activate() is not called, yet the sink has to be heard: an opening
  // with default arguments supplies a mixer and starts it.
  auto sink = opened->handle.create_sink();
  ASSERT_TRUE(sink.ok()) << sink.error();
  (*sink)->append(std::make_unique<ConstantSource>(0.25f));
  EXPECT_TRUE(hears(backend.probe(0), 0.25f));
}

const std::map<std::string, std::string> kDefaultBusy = {{"default", "Device or resource busy"}};

// In the fallback case "default" is busy and "a" is missing, so "b" opens and "c" is never tried.
// When everything fails, the message carries the error of the default device, not that of the last
// one tried: "a" fails with "No such device", but "Device or resource busy" is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenDefaultOutput,
    ::testing::Values(
        OpenCase{"default_opens", "default", {}, std::vector<std::string>{"b"}, {"default"}, "default", ""},
        OpenCase{"fallback_to_first_listed_that_opens",
                 "default",
                 {{"default", "Device or resource busy"}, {"a", "No such device"}},
                 std::vector<std::string>{"a", "b", "c"},
                 {"default", "a", "b"},
                 "b",
                 ""},
        OpenCase{"default_not_tried_twice",
                 "default",
                 kDefaultBusy,
                 std::vector<std::string>{"default", "b"},
                 {"default", "b"},
                 "b",
                 ""},
        OpenCase{"all_fail_reports_default_error",
                 "default",
                 {{"default", "Device or resource busy"}, {"a", "No such device"}},
                 std::vector<std::string>{"a"},
                 {"default", "a"},
                 "",
                 "failed to open default output device: Device or resource busy"},
        OpenCase{"list_fails",
                 "default",
                 kDefaultBusy,
                 std::nullopt,
                 {"default"},
                 "",
                 "failed to open default output device: Device or resource busy"},
        OpenCase{"no_default_device",
                 std::nullopt,
                 {},
                 std::vector<std::string>{"b"},
                 {},
                 "",
                 "failed to open default output device: no default output device"}),
    [](const auto& info) { return std::string(info.param.label); });

// Starts each test with one opened output, whose device is probe 0; a repair that opens another
// makes it probe 1. The backend is shared with the cells because a repair opens devices through it
// long after SetUp has returned.
struct RepairFixture : ::testing::Test {
  void SetUp() override {
    backend = std::make_shared<FakeBackend>();
    auto opened = open_default_output(*backend, nullptr);
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can take the
    // cells as filled.
    ASSERT_TRUE(opened.ok()) << opened.error();
    cells = OutputCells(std::move(opened.value()), backend);
  }
  // The lock covers reading the pointer, not its later use. The tests dereference the result only
  // while no repair is running, and compare a pointer kept from before a repair by address alone.
  audio::OutputStream* current_stream() {
    std::lock_guard lock(cells.stream->mu);
    return cells.stream->stream.get();
  }
  std::shared_ptr<FakeBackend> backend;
  OutputCells cells;
};

TEST_F(RepairFixture, ASinkOnAWorkingOutputNeedsNoReopening) {
  auto* before = current_stream();
  auto sink = create_sink(cells);
  ASSERT_TRUE(sink.ok()) << sink.error();
  (*sink)->append(std::make_unique<ConstantSource>(0.25f));
  EXPECT_TRUE(hears(backend->probe(0), 0.25f));
  // A needless repair would show up here as a second opening, and below as a different stream.
  EXPECT_EQ(backend->open_count(), 1u);
  EXPECT_EQ(current_stream(), before);
}

TEST_F(RepairFixture, ADeviceThatFailsWhilePlayingClosesTheStream) {
  // Taken before the failure, to show that a handle already given out learns of the closing as
  // well.
  auto handle = cells.current_handle();
  backend->probe(0)->fail = true;
  // The failure is noticed while the device is being fed, not by the assignment above, so the
  // closing has to be waited for.
  ASSERT_TRUE(wait_until([&] { return current_stream()->closed(); }));
  EXPECT_EQ(current_stream()->failure(), "Input/output error");
  EXPECT_TRUE(handle.stream_closed());
  // The handle's own create_sink reports the closed stream; the free create_sink, which takes the
  // cells, is the one that repairs.
  auto sink = handle.create_sink();
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error(), "output stream is closed");
}

TEST_F(RepairFixture, RepairReopensUnderTheSameMixerSoPlayingSinksGoOn) {
  auto old_sink = create_sink(cells);
  ASSERT_TRUE(old_sink.ok());
  (*old_sink)->append(std::make_unique<ConstantSource>(0.25f));
  ASSERT_TRUE(hears(backend->probe(0), 0.25f));
  auto* old_stream = current_stream();
  // Kept for comparison after the repair: sinks belong to a mixer, so the old sink can go on only
  // if the new stream takes over this same one.
  auto mixer = cells.current_handle().mixer();

  backend->probe(0)->fail = true;
  ASSERT_TRUE(wait_until([&] { return old_stream->closed(); }));
  // Made while the device is gone: through the closed handle it fails, so the
  // repair runs.
  auto new_sink = create_sink(cells);
  // The new sink plays 0.125 against the old one's 0.25, so the 0.375 expected at the end can come
  // only from both sounding together.
  ASSERT_TRUE(new_sink.ok()) << new_sink.error();
  (*new_sink)->append(std::make_unique<ConstantSource>(0.125f));

  EXPECT_EQ(backend->open_count(), 2u);
  EXPECT_NE(current_stream(), old_stream);
  EXPECT_FALSE(current_stream()->closed());
  EXPECT_EQ(cells.current_handle().mixer(), mixer);
  EXPECT_EQ(cells.device_name(), std::optional<std::string>("default"));
  // The repair must also let go of the device that failed.
  EXPECT_TRUE(backend->probe(0)->closed);
  // The old sink is heard on the new device together with the new one.
  EXPECT_TRUE(hears(backend->probe(1), 0.375f));
}

TEST_F(RepairFixture, AFailedReopeningReturnsItsErrorAndLeavesTheCells) {
  backend->probe(0)->fail = true;
  auto* old_stream = current_stream();
  ASSERT_TRUE(wait_until([&] { return old_stream->closed(); }));
  {
    // `mu` guards the backend's settings once a stream has been opened from it. The empty list
    // leaves no device to fall back to, so the error of the default is what comes back.
    std::lock_guard lock(backend->mu);
    backend->open_errors["default"] = "Connection refused";
    backend->listed = std::vector<std::string>{};
  }
  auto sink = create_sink(cells);
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error(), "failed to open default output device: Connection refused");
  // The closed stream stays in its cell and the handle stays closed, which is what lets the next
  // create_sink see that a repair is still due.
  EXPECT_EQ(current_stream(), old_stream);
  EXPECT_TRUE(cells.current_handle().stream_closed());

  // Once the device is back, the next command repairs.
  {
    std::lock_guard lock(backend->mu);
    backend->open_errors.clear();
  }
  auto again = create_sink(cells);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(current_stream(), old_stream);
}

// Two names are in play after a fallback: the stream knows the device it really opened, while the
// cells keep reporting the default.
TEST_F(RepairFixture, RepairOntoAListedDeviceKeepsTheDefaultName) {
  backend->probe(0)->fail = true;
  ASSERT_TRUE(wait_until([&] { return current_stream()->closed(); }));
  {
    std::lock_guard lock(backend->mu);
    backend->open_errors["default"] = "Device or resource busy";
    backend->listed = std::vector<std::string>{"hw:1,0"};
  }
  auto sink = create_sink(cells);
  ASSERT_TRUE(sink.ok()) << sink.error();
  EXPECT_EQ(current_stream()->device_name(), "hw:1,0");
  EXPECT_EQ(cells.device_name(), std::optional<std::string>("default"));
}

TEST_F(RepairFixture, TwoCommandsRepairingAtOnceLeaveOnePlayingStream) {
  auto old_sink = create_sink(cells);
  ASSERT_TRUE(old_sink.ok());
  (*old_sink)->append(std::make_unique<ConstantSource>(0.5f));
  backend->probe(0)->fail = true;
  ASSERT_TRUE(wait_until([&] { return current_stream()->closed(); }));

  constexpr int kCommands = 4;
  // Each slot starts as an error, so a command that stored nothing would fail the check below.
  // Every thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<Result<std::shared_ptr<audio::Sink>>> results(kCommands, err("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCommands; ++i) threads.emplace_back([&, i] { results[i] = create_sink(cells); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error();
    (*r)->append(std::make_unique<ConstantSource>(0.0625f));
  }
  EXPECT_FALSE(current_stream()->closed());
  // Every reopened device but the one in the cell was closed again.
  std::size_t open_devices = 0;
  std::shared_ptr<FakeProbe> live;
  // The number of openings is not fixed, since several commands may each open a device before one
  // of them wins. What must hold is how many are still open.
  for (std::size_t i = 0; i < backend->open_count(); ++i)
    if (!backend->probe(i)->closed) ++open_devices, live = backend->probe(i);
  // This must come before `live` is used, which is null when no device stayed open. The final
  // level is 0.5 + 4 * 0.0625 = 0.75.
  ASSERT_EQ(open_devices, 1u);
  EXPECT_EQ(live->name, current_stream()->device_name());
  // The live device plays the old sink and every new one.
  EXPECT_TRUE(hears(live, 0.5f + kCommands * 0.0625f));
}

TEST(OutputCells, EmptyCellsOpenAnOutputOnTheFirstSink) {
  auto backend = std::make_shared<FakeBackend>();
  // Cells without a stream count as closed, so the first create_sink takes the repair path; for
  // that the backend has to be set by hand.
  OutputCells cells;
  cells.backend = backend;
  EXPECT_TRUE(cells.current_handle().stream_closed());
  auto sink = create_sink(cells);
  ASSERT_TRUE(sink.ok()) << sink.error();
  EXPECT_EQ(backend->open_count(), 1u);
  (*sink)->append(std::make_unique<ConstantSource>(0.25f));
  EXPECT_TRUE(hears(backend->probe(0), 0.25f));
}

TEST(OutputCells, CopiesShareTheCells) {
  auto backend = std::make_shared<FakeBackend>();
  auto opened = open_default_output(*backend, nullptr);
  ASSERT_TRUE(opened.ok());
  OutputCells a(std::move(opened.value()), backend);
  // The copy refers to the same cells, so the stream put in place through `b` is seen through `a`,
  // with one reopening for both.
  OutputCells b = a;
  backend->probe(0)->fail = true;
  ASSERT_TRUE(wait_until([&] { return a.current_handle().stream_closed(); }));
  ASSERT_TRUE(create_sink(b).ok());  // repaired through the copy
  EXPECT_FALSE(a.current_handle().stream_closed());
  EXPECT_EQ(backend->open_count(), 2u);
}

TEST(OutputHandle, OfNoStreamCannotMakeSinks) {
  audio::OutputHandle handle;
  auto sink = handle.create_sink();
  ASSERT_FALSE(sink.ok());
  // A handle that never had a stream gives a different error from one whose stream was closed.
  EXPECT_EQ(sink.error(), "no output stream");
}

TEST(OutputStream, ActivationRunsTheMixerAtTheDeviceRate) {
  FakeBackend backend;
  backend.config.sample_rate = 44100;
  // The mixer starts at a rate that differs from the device's, so 44100 below can only come from
  // the activation.
  auto mixer = std::make_shared<audio::Mixer>(48000);
  auto opened = open_default_output(backend, mixer);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->handle.mixer(), mixer);
  EXPECT_EQ(mixer->sample_rate(), 44100u);
  EXPECT_EQ(opened->stream->config().sample_rate, 44100u);
}

TEST(OutputStream, PlaysSilenceUntilActivated) {
  FakeBackend backend;
  auto opened = open_default_output(backend, nullptr, /*activate=*/false);
  ASSERT_TRUE(opened.ok());
  auto sink = opened->handle.create_sink();
  ASSERT_TRUE(sink.ok());
  (*sink)->append(std::make_unique<ConstantSource>(0.25f));
  auto probe = backend.probe(0);
  // Waiting for more than 2048 frames proves that the device is being fed while the sink already
  // holds a source, so the zero is the silence of an inactive stream and not a device that has yet
  // to start.
  ASSERT_TRUE(wait_until([&] { return probe->frames > 2048; }));
  EXPECT_EQ(probe->last_left.load(), 0.0f);
  opened->stream->activate();
  EXPECT_TRUE(hears(probe, 0.25f));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The period settings reach the device as asked, clamped into their ranges,
// and a repair asks the reopened device for the same.
TEST(OutputRequest, SettingsAreClampedAndEveryOpeningAsksThem) {
  // `1ull << 40` has no bits in its low 32, so narrowing it before clamping would give 0 and end
  // at the minimum period instead of the maximum.
  struct Case {
    std::uint64_t period, periods;
    std::size_t want_period;
    unsigned want_periods;
  };
  const Case cases[] = {{256, 4, 256, 4},
                        {1, 1, kMinOutputPeriodFrames, kMinOutputPeriods},
                        {1ull << 40, 1000, kMaxOutputPeriodFrames, kMaxOutputPeriods},
                        {480, 3, 480, 3}};
  for (const Case& c : cases) {
    const audio::StreamRequest r = output_request(c.period, c.periods);
    EXPECT_EQ(r.period_frames, c.want_period) << c.period;
    EXPECT_EQ(r.periods, c.want_periods) << c.periods;
    EXPECT_EQ(r.sample_rate, 48000u);
    EXPECT_EQ(r.channels, 2u);
  }
  // Read before anything is set here, so this expects the defaults and relies on other tests
  // leaving the setting alone.
  EXPECT_EQ(output_request_setting().period_frames, kDefaultOutputPeriodFrames);
  EXPECT_EQ(output_request_setting().periods, kDefaultOutputPeriods);

  // The setting is shared by the whole process and no opening below is passed a request, so each
  // has to pick up 512 and 3 from it.
  set_output_request(output_request(512, 3));
  auto backend = std::make_shared<audio::testing::FakeBackend>();
  auto opened = open_default_output(*backend, nullptr);
  ASSERT_TRUE(opened) << opened.error();
  OutputCells cells(std::move(opened.value()), backend);
  cells.stream->stream->close();  // the device went away: the next sink repairs
  EXPECT_TRUE(create_sink(cells));
  // Puts the defaults back for later tests, ahead of the ASSERT that could leave this one early.
  set_output_request(output_request(kDefaultOutputPeriodFrames, kDefaultOutputPeriods));
  std::lock_guard lock(backend->mu);
  // One request from the first opening and one from the repair.
  ASSERT_EQ(backend->requests.size(), 2u);
  for (const auto& r : backend->requests) {
    EXPECT_EQ(r.period_frames, 512u);
    EXPECT_EQ(r.periods, 3u);
  }
}

}  // namespace
}  // namespace velmora
