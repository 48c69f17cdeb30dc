/*
 * Pairs each new buffer with the budget charge that covers it. The charge is taken first and
 * travels with the samples in ChargedSamples until share() ties both to one shared pointer. An
 * early return drops the charges taken so far, so a failed step leaves nothing charged.
 */
#include "engine/tracks/charged_buffers.hpp"

#include <algorithm>

#include "engine/dsp/phase_vocoder.hpp"

namespace velmora {

std::shared_ptr<const std::vector<float>> ChargedSamples::share() && {
  return share_charged(std::move(samples), std::move(charge));
}

Result<ChargedSamples> charged_copy(const MemoryBudget& budget, const std::vector<float>& samples,
                                    std::string_view what) {
  // The charge is in bytes: 96000 samples cost 384000.
  auto charge = budget.charge(static_cast<std::uint64_t>(samples.size()) * sizeof(float), what);
  if (!charge) return err(charge.error());
  return ChargedSamples{samples, std::move(charge.value())};
}

asio::awaitable<Result<ChargedSamples>> charged_phase_vocoder(TrackContextHandle engine,
                                                              std::shared_ptr<const std::vector<float>> input,
                                                              std::uint16_t channels, std::uint32_t rate,
                                                              float stretch, float semitones, std::string what) {
  const MemoryBudget& budget = engine->loading.memory_budget;
  if (channels == 0) co_return charged_copy(budget, *input, what);  // the vocoder's copy
  const PhaseVocoderShape shape = phase_vocoder_shape(input->size(), channels, stretch, semitones);
  // An output past the vocoder's own limits is its refusal to give: it
  // refuses before it allocates anything.
  const bool within = shape.output_frames * channels <= static_cast<double>(kVocoderMaxSamples);
  // An oversized output is charged as zero bytes, so the caller gets the vocoder's own error and
  // not a budget refusal.
  const PhaseVocoderBytes bytes = within ? phase_vocoder_bytes(shape, channels) : PhaseVocoderBytes{};
  auto output = budget.charge(bytes.output, what);
  if (!output) co_return err(output.error());
  auto working = budget.charge(bytes.working, what);
  if (!working) co_return err(working.error());
  // The input is moved away here, so its size had to be read for the shape beforehand.
  Result<std::vector<float>> v = co_await phase_vocoder_process(engine->services.blocking_pool, std::move(input),
                                                                channels, rate, stretch, semitones);
  { MemoryCharge done = std::move(working.value()); }
  // On failure the output's charge is given back as this coroutine ends; on success it leaves with
  // the samples.
  if (!v.ok()) co_return err(v.error());
  co_return ChargedSamples{std::move(v.value()), std::move(output.value())};
}

}  // namespace velmora
