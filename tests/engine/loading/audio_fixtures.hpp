/*
 * Supplies input for decoder tests in two ways: external programs started by run_program make
 * files and reference decodes, while the Ogg and Opus functions build streams in memory.
 * ogg_opus_stream wraps opus_head, opus_tags and the packets from opus_packets in OggPageSpec
 * values, which ogg_page turns into checksummed bytes. Packets can also be damaged or regrouped by
 * hand between those steps. Failures of external programs show up as a status other than 0 or as
 * empty results, not as exceptions.
 */
#pragma once
// Test helpers for the decoders: running ffmpeg and sox, writing Ogg pages,
// and encoding Opus packets with libopus.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opus/opus.h>

#include "engine/loading/ogg_reader.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; run_program hands it to the child so that it
// inherits the environment.
extern char** environ;

namespace velmora::testing {

using velmora::test::TempDir;

// status stays -1 when the pipe or the spawn fails and also when a signal ends the child, so 0
// means a normal, successful exit.
struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a program found on the search path with an argument vector; returns
// its exit status and standard output (standard error is discarded).
inline RunResult run_program(const std::vector<std::string>& args) {
  RunResult res;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child runs these actions in the order added: standard output becomes the write end of the
  // pipe, then the read end is closed.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // argv borrows the characters of args, which must outlive the spawn call, and ends with the null
  // pointer that exec requires. args needs at least the program name, since argv[0] is what gets
  // looked up.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  // The parent's write end must be closed before the read loop, because read reports end of file
  // only once no process holds a write end open.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return res;
  }
  char buf[65536];
  // Drain the pipe before waiting for the child: one that writes more than the pipe can hold
  // blocks until somebody reads, so waiting first could deadlock.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    res.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

// Generates a test tone with ffmpeg's sine sources: a different frequency
// per channel so channel order shows.
inline bool make_tone(const std::string& out, int rate, int channels, double seconds,
                      const std::vector<std::string>& codec_args) {
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  std::string filter;
  // Each channel is an input of its own at 330, 440, 550 Hz and so on. For two channels the filter
  // grows to "[0:a][1:a]amerge=inputs=2[m]"; for mono it goes unused and ffmpeg picks the only
  // input.
  for (int c = 0; c < channels; ++c) {
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       "sine=frequency=" + std::to_string(330 + 110 * c) + ":sample_rate=" + std::to_string(rate) +
                           ":duration=" + std::to_string(seconds)});
    filter += "[" + std::to_string(c) + ":a]";
  }
  if (channels > 1) {
    a.insert(a.end(), {"-filter_complex", filter + "amerge=inputs=" + std::to_string(channels) + "[m]", "-map", "[m]"});
  }
  // ffmpeg applies options to the next file named, so the codec arguments must come after the
  // inputs and before the output.
  a.insert(a.end(), codec_args.begin(), codec_args.end());
  a.push_back(out);
  return run_program(a).status == 0;
}

// The ffmpeg command line's own decode of a file as 32-bit floats.
inline std::vector<float> ffmpeg_f32(const std::string& path) {
  auto r = run_program(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", path, "-f", "f32le", "-"});
  // Whole floats only: up to three trailing bytes are dropped. The copy keeps the byte order, so
  // the values are right on a little-endian host.
  std::vector<float> v(r.out.size() / 4);
  std::memcpy(v.data(), r.out.data(), v.size() * 4);
  return v;
}

// "rate,channels" of the first audio stream, from ffprobe.
inline std::string ffprobe_rate_channels(const std::string& path) {
  // p=0 drops the section name, so a 48 kHz stereo file gives "48000,2" once the line end is
  // stripped.
  auto r = run_program({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                        "stream=sample_rate,channels", "-of", "csv=p=0", path});
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces earlier content; the stream closes on return, so a reader opened afterwards sees the
// data.
inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One Ogg page: its packets (the last may be left open by `open_end`), the
// granule, flags and serial.
struct OggPageSpec {
  std::vector<std::vector<std::uint8_t>> packets;
  std::uint64_t granule = 0;
  std::uint8_t flags = 0;  // 1 continued, 2 first, 4 last
  std::uint32_t serial = 0x1234;
  bool open_end = false;  // last packet continues on the next page
};

// The segment count is a single byte, so the packets of one page may need at most 255 lacing
// values in total.
inline std::vector<std::uint8_t> ogg_page(const OggPageSpec& spec, std::uint32_t seq) {
  std::vector<std::uint8_t> lacing, body;
  for (std::size_t i = 0; i < spec.packets.size(); ++i) {
    const auto& p = spec.packets[i];
    std::size_t n = p.size();
    const bool open = spec.open_end && i + 1 == spec.packets.size();
    // A length is written as a run of 255s plus one smaller value: 600 bytes give 255, 255, 90.
    // Exactly 255 bytes give 255, 0, where the zero marks the end of the packet.
    while (n >= 255) {
      lacing.push_back(255);
      n -= 255;
    }
    // Without the closing value the packet runs on into the next page. An open packet should
    // therefore have a multiple of 255 bytes, as a remainder would be in the body but not in the
    // lacing table.
    if (!open) lacing.push_back(static_cast<std::uint8_t>(n));
    body.insert(body.end(), p.begin(), p.end());
  }
  std::vector<std::uint8_t> page = {'O', 'g', 'g', 'S', 0, spec.flags};
  for (int i = 0; i < 8; ++i) page.push_back(static_cast<std::uint8_t>(spec.granule >> (8 * i)));
  for (int i = 0; i < 4; ++i) page.push_back(static_cast<std::uint8_t>(spec.serial >> (8 * i)));
  for (int i = 0; i < 4; ++i) page.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  // The checksum is computed with its own field at zero, then stored at offset 22, which is 6 + 8
  // + 4 + 4 bytes into the page.
  for (int i = 0; i < 4; ++i) page.push_back(0);
  page.push_back(static_cast<std::uint8_t>(lacing.size()));
  page.insert(page.end(), lacing.begin(), lacing.end());
  page.insert(page.end(), body.begin(), body.end());
  const std::uint32_t crc = ogg_crc32(page);
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return page;
}

// Fields are little-endian: a pre-skip of 312 becomes 0x38, 0x01. The gain is in 1/256 dB, and a
// negative one keeps its two's complement bits, so -256 becomes 0x00, 0xff. The final 0 is the
// channel mapping family, which allows one or two channels.
inline std::vector<std::uint8_t> opus_head(int channels, int pre_skip, int gain_q8 = 0) {
  std::vector<std::uint8_t> h = {'O',
                                 'p',
                                 'u',
                                 's',
                                 'H',
                                 'e',
                                 'a',
                                 'd',
                                 1,
                                 static_cast<std::uint8_t>(channels),
                                 static_cast<std::uint8_t>(pre_skip & 0xff),
                                 static_cast<std::uint8_t>(pre_skip >> 8),
                                 0x80,
                                 0xbb,
                                 0,
                                 0,  // 48000
                                 static_cast<std::uint8_t>(gain_q8 & 0xff),
                                 static_cast<std::uint8_t>((gain_q8 >> 8) & 0xff),
                                 0};
  return h;
}

// The smallest valid comment header: a vendor string of length 4, "test", and a count of zero
// comments.
inline std::vector<std::uint8_t> opus_tags() {
  std::vector<std::uint8_t> t = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 4, 0, 0, 0, 't', 'e', 's', 't', 0, 0, 0, 0};
  return t;
}

// Encodes a sine tone into 20 ms Opus packets at 48 kHz.
inline std::vector<std::vector<std::uint8_t>> opus_packets(int channels, int packets, float freq = 440.0f) {
  int e = 0;
  OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &e);
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::int16_t> pcm(960 * channels);
  // t runs on across packets, so the sine has no phase jump at packet borders.
  std::size_t t = 0;
  for (int p = 0; p < packets; ++p) {
    for (int i = 0; i < 960; ++i, ++t) {
      for (int c = 0; c < channels; ++c) {
        pcm[i * channels + c] =
            static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * (freq + 110 * c) * static_cast<double>(t) / 48000));
      }
    }
    std::vector<std::uint8_t> buf(4000);
    int n = opus_encode(enc, pcm.data(), 960, buf.data(), static_cast<opus_int32>(buf.size()));
    // A failed encode leaves an empty packet in the list, keeping the number of packets as
    // requested.
    buf.resize(n > 0 ? n : 0);
    out.push_back(std::move(buf));
  }
  opus_encoder_destroy(enc);
  return out;
}

// A whole Ogg Opus stream: ID and comment header pages, then `per_page`
// audio packets per page; the granule of each page counts 960 frames per
// packet plus the pre-skip, unless `final_granule` replaces the last one.
inline std::vector<std::uint8_t> ogg_opus_stream(int channels, int pre_skip,
                                                 const std::vector<std::vector<std::uint8_t>>& packets,
                                                 std::size_t per_page = 10, long long final_granule = -1,
                                                 int gain_q8 = 0) {
  std::vector<std::uint8_t> out;
  std::uint32_t seq = 0;
  auto add = [&](const OggPageSpec& s) {
    auto p = ogg_page(s, seq++);
    out.insert(out.end(), p.begin(), p.end());
  };
  // Each header sits alone on a page with granule 0, as Ogg Opus demands, and flag 2 marks the
  // start of the stream.
  add({{opus_head(channels, pre_skip, gain_q8)}, 0, 2});
  add({{opus_tags()}, 0, 0});
  std::uint64_t frames = static_cast<std::uint64_t>(pre_skip);
  // per_page must not be 0, or i would never advance. With no packets the loop is skipped and no
  // page carries the last flag.
  for (std::size_t i = 0; i < packets.size(); i += per_page) {
    OggPageSpec s;
    for (std::size_t k = i; k < std::min(packets.size(), i + per_page); ++k) {
      s.packets.push_back(packets[k]);
      // An empty packet is counted as 5760 frames, 120 ms at 48 kHz and the longest an Opus packet
      // can last. Ordinary packets add 960, so a pre-skip of 312 with ten per page gives granules
      // 9912, 19512 and so on.
      frames += packets[k].empty() ? 5760 : 960;
    }
    s.granule = frames;
    const bool last = i + per_page >= packets.size();
    if (last) {
      s.flags = 4;
      if (final_granule >= 0) s.granule = static_cast<std::uint64_t>(final_granule);
    }
    add(s);
  }
  return out;
}

}  // namespace velmora::testing
