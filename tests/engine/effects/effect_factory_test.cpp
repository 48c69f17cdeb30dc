// The factory: kind names, the parameter rules, the refusals, and that every
// kind's block call gives what the per-frame call gives.
#include "engine/effects/effect_factory.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "effect_test_support.hpp"
#include "engine/dsp/effect_math.hpp"
#include "engine/effects/processors/compressor.hpp"
#include "engine/effects/processors/convolution.hpp"
#include "engine/effects/processors/delay.hpp"
#include "engine/effects/processors/early_reflections.hpp"
#include "engine/effects/processors/gate.hpp"
#include "engine/effects/processors/lowpass.hpp"
#include "engine/effects/processors/multiband_compressor.hpp"
#include "engine/effects/processors/reverb.hpp"
#include "engine/effects/processors/vocoder.hpp"
#include "engine/sequencing/transport.hpp"

namespace velmora {
namespace {

using namespace fx;

// Builds with no impulse, so the convolution cannot be made through this helper. The defaults are
// an empty command, 48 kHz and 120 bpm, which the frame counts below rely on.
EffectResult make(std::string_view kind, const Command& c = {}, std::uint32_t rate = 48000, float tempo = 120.0f) {
  return make_effect(kind, c, rate, tempo);
}

// Gives null both for a refused build and for an effect of another type. The pointer is borrowed
// from r, and the non-const reference makes callers keep the result in a named variable that
// outlives it.
template <class T>
T* as(EffectResult& r) {
  return r.ok() ? r.value()->as<T>() : nullptr;
}

TEST(EffectFactory, KindNamesInAnyCase) {
  auto lp = make("LowPass");
  EXPECT_NE(as<LowpassEffect>(lp), nullptr);
  auto lim = make("LIMITER");
  // An ASSERT, because the next line reads through the pointer. The limiter is a CompressorEffect
  // too, so its threshold is checked as well as its type.
  ASSERT_NE(as<CompressorEffect>(lim), nullptr);
  EXPECT_FLOAT_EQ(as<CompressorEffect>(lim)->threshold, 0.9f);
  auto er = make("Early_Reflections");
  EXPECT_NE(as<EarlyReflectionsEffect>(er), nullptr);
  auto ex = make("Expander");
  EXPECT_NE(as<GateEffect>(ex), nullptr);
  // Every listed name builds (the convolution needs its impulse).
  for (const auto& n : kEffectKindNames) {
    // The table lists aliases as well as main names, so this covers each spelling. VST3 is left
    // out because the factory refuses it in this build.
    if (n.kind == EffectKind::Vst3 || n.kind == EffectKind::Convolution) continue;
    EXPECT_TRUE(make(n.name).ok()) << n.name;
  }
}

TEST(EffectFactory, RefusedKinds) {
  auto phaser = make("Phaser");
  ASSERT_FALSE(phaser.ok());
  // The message repeats the name as the caller typed it, not in lower case.
  EXPECT_EQ(phaser.error(), "Error: unknown effect 'Phaser'");
  auto vst = make("VST3");
  ASSERT_FALSE(vst.ok());
  EXPECT_EQ(vst.error(), "Error: VST3 hosting disabled; rebuild with feature 'vst3_host'");
  auto zero = make("Reverb", {}, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Error: cannot build effect 'Reverb' at sample rate 0");
}

// Finite values out of range are clamped to the nearest limit, while NaN and infinity fall back to
// the parameter's default. So a mix of 1.5 becomes 1 and -0.2 becomes 0, but a NaN mix becomes 1.
TEST(EffectFactory, MixIsClampedAndNonFiniteGainsTakeTheirDefaults) {
  Command c;
  c.mix = 1.5f;
  auto wet = make("lowpass", c);
  EXPECT_EQ(as<LowpassEffect>(wet)->mix, 1.0f);
  c.mix = -0.2f;
  auto dry = make("delay", c);
  auto in = test::random_block(300, 1);
  auto out = in;
  dry.value()->process_block(out.data(), 300);
  // With the mix clamped to 0 the delay must return the dry input exactly, not just nearly.
  EXPECT_EQ(out, in);

  Command n;
  n.mix = std::nanf("");
  n.cutoff = std::numeric_limits<float>::infinity();
  auto lp = make("lp", n);
  EXPECT_EQ(as<LowpassEffect>(lp)->mix, 1.0f);
  // Compares with a filter built directly at 1200 Hz, so the test holds the default cutoff without
  // repeating the coefficient formula.
  EXPECT_EQ(as<LowpassEffect>(lp)->a, LowpassEffect(1200.0f, 48000.0f, 1.0f).a);
  Command d;
  d.comp_threshold = std::nanf("");
  d.comp_ratio = -std::numeric_limits<float>::infinity();
  d.comp_makeup = std::nanf("");
  auto comp = make("comp", d);
  EXPECT_EQ(as<CompressorEffect>(comp)->threshold, 0.9f);
  EXPECT_EQ(as<CompressorEffect>(comp)->ratio, 4.0f);
  EXPECT_EQ(as<CompressorEffect>(comp)->makeup, 1.0f);
  // One command serves two builds: the gate is checked for its floor and the multiband compressor
  // for its low cut.
  Command g;
  g.gate_floor = std::nanf("");
  g.mb_low_cut = std::nanf("");
  auto gate = make("gate", g);
  EXPECT_EQ(as<GateEffect>(gate)->floor, 0.02f);
  auto mb = make("mb_comp", g);
  // The reference is a MultibandCompressor built from default parameters, so a changed default cut
  // needs no edit here.
  EXPECT_EQ(as<MultibandCompressor>(mb)->w_lo, MultibandCompressor({}, 48000.0f).w_lo);
}

// Ratio 0.5 is raised to 1, threshold 3 is cut to 1.5 and an attack of 0 is raised to 0.0005. The
// same bands field counts reflection taps, held to 1..8, and vocoder bands, capped at 32.
TEST(EffectFactory, DynamicsAndReflectionClamps) {
  Command c;
  c.comp_ratio = 0.5f;
  c.comp_threshold = 3.0f;
  c.comp_attack = 0.0f;
  auto comp = make("compressor", c);
  EXPECT_EQ(as<CompressorEffect>(comp)->ratio, 1.0f);
  EXPECT_EQ(as<CompressorEffect>(comp)->threshold, 1.5f);
  EXPECT_EQ(as<CompressorEffect>(comp)->attack, 0.0005f);
  Command b;
  b.bands = 0;
  auto one = make("er", b);
  EXPECT_EQ(as<EarlyReflectionsEffect>(one)->tap_count, 1u);
  b.bands = 20;
  auto eight = make("er", b);
  EXPECT_EQ(as<EarlyReflectionsEffect>(eight)->tap_count, 8u);
  auto er = make("early");
  // One frame more than the longest default tap, which lies 1449 frames back.
  EXPECT_EQ(as<EarlyReflectionsEffect>(er)->ring_left.size(), 1450u);
  b.bands = 100;
  auto voc = make("vocoder", b);
  EXPECT_EQ(as<VocoderEffect>(voc)->bands.size(), 32u);
}

// A readable division wins over delay_ms, an unreadable one falls back to it, and with neither set
// the delay is 250 ms.
TEST(EffectFactory, DelayTimeFromTheNoteDivisionAtTheTempo) {
  Command c;
  c.delay_ms = 100.0f;
  // g++ 12 takes the empty optional's string for read by the assignment (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  c.delay_div = "1/4";
#pragma GCC diagnostic pop
  // The expected time comes from note_division_seconds itself, so the test checks that the factory
  // uses the division and the tempo it was given, not the conversion. The dereference needs a
  // division that parses.
  const float quarter = *note_division_seconds(90.0f, "1/4");
  auto d = make("delay", c, 48000, 90.0f);
  EXPECT_EQ(as<DelayEffect>(d)->left.size(), round_count(quarter * 48000.0f));
  c.delay_div = "sometimes";
  auto ms = make("delay", c, 48000, 90.0f);
  // "sometimes" is no division, so the 100 ms set earlier count: 0.1 x 48000 = 4800 frames.
  EXPECT_EQ(as<DelayEffect>(ms)->left.size(), 4800u);
  Command def;
  auto d250 = make("delay", def);
  EXPECT_EQ(as<DelayEffect>(d250)->left.size(), 12000u);
  def.delay_ms = 0.0f;
  auto d0 = make("delay", def);
  // A delay of 0 is raised to 1 ms, 48 frames, so the line is not empty.
  EXPECT_EQ(as<DelayEffect>(d0)->left.size(), 48u);
}

// 250 ms are 0.25 x 44100 = 11025 frames at one rate and 12000 at the other. The first comb keeps
// its time in the same way: 1557 x 48000 / 44100 = 1694.7, rounded to 1695. An effect built for
// one rate therefore must not be run at another.
TEST(EffectFactory, TheBuildRateScalesLengthsAndCoefficients) {
  auto d44 = make("delay", {}, 44100), d48 = make("delay", {}, 48000);
  EXPECT_EQ(as<DelayEffect>(d44)->left.size(), 11025u);
  EXPECT_EQ(as<DelayEffect>(d48)->left.size(), 12000u);
  auto lp44 = make("lp", {}, 44100), lp48 = make("lp", {}, 48000);
  EXPECT_NE(as<LowpassEffect>(lp44)->a, as<LowpassEffect>(lp48)->a);
  auto r44 = make("reverb", {}, 44100), r48 = make("reverb", {}, 48000);
  EXPECT_EQ(as<ReverbEffect>(r44)->left_combs[0].buffer.size(), 1557u);
  EXPECT_EQ(as<ReverbEffect>(r48)->left_combs[0].buffer.size(), 1695u);
}

// These parameters set buffer sizes, so they are refused above their limit instead of clamped, and
// NaN is refused with them. The limit itself still builds. Minus infinity also builds, since it
// lies below the range and not above it.
TEST(EffectFactory, BufferSizingCaps) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  struct Case {
    const char* kind;
    // A pointer to member lets each row name the field it sets, so one loop covers three kinds and
    // two fields.
    command_kind::f32 Command::*field;
    float value;
    const char* error;  // null: builds
  } cases[] = {
      {"delay", &Command::delay_ms, 10000.0f, nullptr},
      {"delay", &Command::delay_ms, 10000.5f, "Error: effect parameter 'delay_ms' too large (limit 10000 ms)"},
      {"delay", &Command::delay_ms, inf, "Error: effect parameter 'delay_ms' too large (limit 10000 ms)"},
      {"delay", &Command::delay_ms, nan, "Error: effect parameter 'delay_ms' too large (limit 10000 ms)"},
      {"delay", &Command::delay_ms, -inf, nullptr},
      {"er", &Command::delay_ms, 1000.0f, nullptr},
      {"er", &Command::delay_ms, 1001.0f, "Error: effect parameter 'delay_ms' too large (limit 1000 ms)"},
      {"er", &Command::delay_ms, nan, "Error: effect parameter 'delay_ms' too large (limit 1000 ms)"},
      {"reverb", &Command::reverb_predelay, 1000.0f, nullptr},
      {"reverb", &Command::reverb_predelay, 1000.1f,
       "Error: effect parameter 'reverb_predelay' too large (limit 1000 ms)"},
      {"reverb", &Command::reverb_predelay, inf, "Error: effect parameter 'reverb_predelay' too large (limit 1000 ms)"},
  };
  for (const auto& c : cases) {
    Command cmd;
    // Member access binds tighter than .*, so this reads as cmd.*(c.field).
    cmd.*c.field = c.value;
    auto r = make(c.kind, cmd);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.kind << " " << c.value;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << c.kind << " " << c.value;
    }
  }
  // The lambda is called on the spot to build the command. 10 s at 48 kHz make the 480000 frames
  // checked below.
  auto longest = make("delay", [] {
    Command c;
    c.delay_ms = 10000.0f;
    return c;
  }());
  EXPECT_EQ(as<DelayEffect>(longest)->left.size(), 480000u);
  // A division longer than 10 s at the tempo.
  Command div;
  // Twice the 16/1 used below, so 16 s at 120 bpm against a limit of 10 s. The error names
  // delay_div, the field that caused it, not delay_ms.
  div.delay_div = "32/1";
  auto r = make("delay", div);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Error: effect parameter 'delay_div' too large (limit 10000 ms)");
  div.delay_div = "16/1";  // 8 s at 120 bpm
  EXPECT_TRUE(make("delay", div).ok());
}

// The helper's context stands in for decoding: it hands back the given clip, or fails with the
// given text. The steps go in order: no path, failed load, empty clip, clip too long, and last a
// clip that builds.
TEST(EffectFactory, ConvolutionThroughTheLoader) {
  Command c;
  // No impulse text.
  auto none = test::run_sync(create_effect(test::context_with_clip(nullptr), "conv", c, 48000));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Error: convolution requires 'impulse' path");
  c.impulse = "room.wav";
  auto failed = test::run_sync(create_effect(test::context_with_clip(nullptr, "file not found"), "conv", c, 48000));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Error loading impulse 'room.wav': file not found");
  auto empty = test::run_sync(create_effect(test::context_with_clip(test::clip_of({}, 1)), "conv", c, 48000));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Error: impulse file contained no samples");
  // The decoded clip may last 60 s, not more.
  auto at_cap = test::run_sync(
      create_effect(test::context_with_clip(test::clip_of(std::vector<float>(6000, 0.1f), 1, 100)), "conv", c, 48000));
  // 6000 mono samples at 100 Hz last exactly 60 s; the low rate keeps the clip small.
  EXPECT_TRUE(at_cap.ok());
  auto over = test::run_sync(
      create_effect(test::context_with_clip(test::clip_of(std::vector<float>(6001, 0.1f), 1, 100)), "conv", c, 48000));
  // One sample more is 60.01 s, which is over.
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Error: effect parameter 'impulse' too large (limit 60 s)");
  auto half = test::run_sync(create_effect(test::context_with_clip(test::clip_of({0.5f}, 1)), "Convolution", c, 48000));
  ASSERT_TRUE(half.ok());
  auto in = test::random_block(100, 2);
  auto out = in;
  half.value()->process_block(out.data(), 100);
  // A single impulse sample of 0.5 returns the input unchanged, not at half level, so the
  // impulse's own level does not act as a gain.
  EXPECT_EQ(out, in);
  // Other kinds never load anything.
  auto lp = test::run_sync(create_effect(test::context_with_clip(nullptr, "unused"), "lp", c, 48000));
  EXPECT_TRUE(lp.ok());
}

// Effects keep the order of their templates, which is the order in which the signal will pass
// them. The chain is built whole or not at all: one unknown kind at the end gives that kind's
// error instead of the two effects before it.
TEST(EffectFactory, ChainsFromTemplatesInOrder) {
  std::vector<BusEffectTemplate> templates(2);
  templates[0].kind = "lp";
  templates[1].kind = "conv";
  templates[1].params.impulse = "ir.wav";
  auto chain =
      test::run_sync(build_effect_chain(test::context_with_clip(test::clip_of({0.25f, 0.5f}, 1)), templates, 22050));
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain.value().size(), 2u);
  EXPECT_NE(chain.value()[0]->as<LowpassEffect>(), nullptr);
  EXPECT_EQ(chain.value()[1]->as<ConvolutionEffect>()->impulse_left.size(), 2u);
  templates.push_back(BusEffectTemplate{"warp", {}});
  auto bad = test::run_sync(build_effect_chain(test::context_with_clip(test::clip_of({1.0f}, 1)), templates, 22050));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Error: unknown effect 'warp'");
}

// Every kind, built twice: one instance runs blocks of uneven sizes, the
// other runs frame by frame; the outputs match bit for bit.
TEST(EffectFactory, BlocksEqualFramesForEveryKind) {
  auto impulse = test::clip_of(test::random_block(300, 99), 2);
  // Kinds already run, since the table lists some under several names; the first name of a kind
  // stands for the rest.
  std::vector<EffectKind> seen;
  for (const auto& n : kEffectKindNames) {
    if (n.kind == EffectKind::Vst3) continue;
    if (std::find(seen.begin(), seen.end(), n.kind) != seen.end()) continue;
    seen.push_back(n.kind);
    Command c;
    // A partial mix sends both the dry and the wet path to the output, so a difference in either
    // one shows.
    c.mix = 0.7f;
    c.delay_ms = 3.0f;  // short lines, so their echoes show inside the run
    auto a = make_effect(n.name, c, 48000, 120.0f, impulse.get());
    auto b = make_effect(n.name, c, 48000, 120.0f, impulse.get());
    ASSERT_TRUE(a.ok() && b.ok()) << n.name;
    const std::size_t frames = 6000;
    auto in = test::random_block(frames, 1234);
    auto x = in, y = in;
    // Block sizes run 1, 4, 13, 40, 121, 364, 71 and so on, never above 511. The uneven cuts fall
    // at changing places in the delay lines, so state that is not carried correctly from block to
    // block would show.
    for (std::size_t done = 0, step = 1; done < frames; done += step, step = step * 3 % 511 + 1)
      a.value()->process_block(x.data() + 2 * done, std::min(step, frames - done));
    for (std::size_t i = 0; i < frames; ++i) b.value()->process(y[2 * i], y[2 * i + 1]);
    // memcmp compares bits, so it is stricter than ==: 0 and -0 count as different.
    EXPECT_EQ(0, std::memcmp(x.data(), y.data(), x.size() * sizeof(float))) << n.name;
    // Without this, two instances that both passed the input through would count as a match.
    EXPECT_NE(x, in) << n.name << " changed nothing";
    // A fresh instance starts over: it gives the first output again.
    auto fresh = a.value()->fresh_instance();
    // Instance a has already run the whole signal, so state copied into the fresh instance would
    // change this output. It is compared with the first run of b.
    auto z = in;
    for (std::size_t i = 0; i < frames; ++i) fresh->process(z[2 * i], z[2 * i + 1]);
    EXPECT_EQ(0, std::memcmp(z.data(), y.data(), z.size() * sizeof(float))) << n.name;
  }
  // A kind added to the table changes this count, so the number has to be updated with it.
  EXPECT_EQ(seen.size(), 12u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// How long each effect can stay silent and still answer: the stretch a tail
// through it must stay quiet for, beyond the rule's 100 ms, before it ends.
TEST(EffectFactory, EveryEffectReportsTheLengthOfItsMemory) {
  // 700 stereo frames, the memory expected of the convolution.
  auto impulse = test::clip_of(std::vector<float>(2 * 700, 0.1f), 2);
  struct Case {
    const char* kind;
    // An empty optional leaves the command's field unset, so that row tests the effect's default.
    std::optional<float> delay_ms, predelay_ms, release_ms;
    std::uint64_t frames;
  };
  // The longest comb at 48 kHz: (1617 + 23) x 48000 / 44100, rounded.
  const std::uint64_t comb = 1785;
  // The reverb's predelay and comb follow one another, so their lengths add up: 960 + 1785 frames
  // by default. Times convert at 48 frames per millisecond: the vocoder's 80 ms release is 3840
  // and 500 ms is 24000.
  const std::vector<Case> cases = {
      {"delay", std::nullopt, std::nullopt, std::nullopt, 12000},  // the default 250 ms
      {"delay", 1000.0f, std::nullopt, std::nullopt, 48000},
      {"reverb", std::nullopt, std::nullopt, std::nullopt, 960 + comb},  // 20 ms predelay
      {"reverb", std::nullopt, 1000.0f, std::nullopt, 48000 + comb},
      // Taps at 12 ms spacing: 576, 864, 1155 and 1449 frames.
      {"er", std::nullopt, std::nullopt, std::nullopt, 1449},
      {"conv", std::nullopt, std::nullopt, std::nullopt, 700},
      {"vocoder", std::nullopt, std::nullopt, std::nullopt, 3840},  // its 80 ms release
      {"vocoder", std::nullopt, std::nullopt, 500.0f, 24000},
      {"lowpass", std::nullopt, std::nullopt, std::nullopt, 0},
      {"comp", std::nullopt, std::nullopt, std::nullopt, 0},
      {"gate", std::nullopt, std::nullopt, std::nullopt, 0},
      {"drive", std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const Case& k : cases) {
    Command c;
    c.delay_ms = k.delay_ms;
    c.reverb_predelay = k.predelay_ms;
    c.release = k.release_ms;
    // The impulse goes to each kind alike; in the rows, the convolution's length alone comes from
    // it.
    auto e = make_effect(k.kind, c, 48000, 120.0f, impulse.get());
    ASSERT_TRUE(e.ok()) << k.kind;
    EXPECT_EQ(e.value()->memory_frames(), k.frames) << k.kind;
    // has_memory has to agree with the length: true exactly when it is above 0.
    EXPECT_EQ(e.value()->has_memory(), k.frames > 0) << k.kind;
    EXPECT_EQ(e.value()->fresh_instance()->memory_frames(), k.frames) << k.kind << ": a fresh instance alike";
  }
  EffectChain chain;
  for (const char* kind : {"lowpass", "delay", "reverb"}) chain.push_back(make_effect(kind, Command{}, 48000, 120.0f, nullptr).value());
  // The lengths are 0, 12000 and 2745 frames. The chain takes the largest, 12000, not the sum of
  // 14745.
  EXPECT_EQ(chain_memory_frames(chain), 12000u) << "a chain's is its longest";
}

}  // namespace
}  // namespace velmora
