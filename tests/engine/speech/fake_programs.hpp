#pragma once
// Fake `say` and `playerctl` programs written by the tests (Debian has no
// `say`). Each logs its argument vector, one argument a line, between
// "--" lines, to the file named by FAKE_LOG.
//
// The fake say also logs its output file's permission bits ("#mode=600")
// and then acts on its text: "fail" exits 3 with an error message, "empty"
// writes nothing, "hang" starts a child (its pid in FAKE_CHILD_PID) and
// waits for ever; otherwise it writes a 48 kHz stereo float WAV with sox: a
// sine of the first number in the text (440 Hz when none), as many seconds
// long as the second number says (else FAKE_SAY_SECONDS, else 0.3), at
// amplitude FAKE_SAY_AMP (default 0.5).
//
// The fake playerctl answers from FAKE_PC_<verb> variables: the verb is the
// third argument ("status", "metadata", "volume"...); a value "fail:<text>"
// exits 1 printing the text on standard error, "hang" sleeps, anything else
// is printed on standard output.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/velmora_test.hpp"

namespace velmora::test {

inline const char* kFakeSay = R"SH(#!/bin/sh
log="${FAKE_LOG:-/dev/null}"
echo "--" >> "$log"
out=""
prev=""
for a in "$@"; do
  printf '%s\n' "$a" >> "$log"
  if [ "$prev" = "-o" ]; then out="$a"; fi
  prev="$a"
  text="$a"
done
if [ -n "$out" ] && [ -e "$out" ]; then echo "#mode=$(stat -c %a "$out")" >> "$log"; fi
case "$text" in
  *fail*) echo "  no such voice here  " >&2; exit 3 ;;
  *empty*) exit 0 ;;
  *hang*) sleep 60 & echo $! > "${FAKE_CHILD_PID:-/dev/null}"; wait; exit 0 ;;
esac
nums=$(printf '%s' "$text" | tr -c '0-9.' ' ')
freq=$(echo $nums | awk '{print $1}')
secs=$(echo $nums | awk '{print $2}')
[ -n "$freq" ] || freq=440
[ -n "$secs" ] || secs="${FAKE_SAY_SECONDS:-0.3}"
exec sox -q -n -r 48000 -c 2 -e floating-point -b 32 -t wav "$out" synth "$secs" sine "$freq" vol "${FAKE_SAY_AMP:-0.5}"
)SH";

inline const char* kFakePlayerctl = R"SH(#!/bin/sh
log="${FAKE_LOG:-/dev/null}"
echo "--" >> "$log"
for a in "$@"; do printf '%s\n' "$a" >> "$log"; done
verb="$3"
eval "answer=\${FAKE_PC_$(printf '%s' "$verb" | tr -c 'a-z' '_')-}"
case "$answer" in
  fail:*) printf '%s\n' "${answer#fail:}" >&2; exit 1 ;;
  hang) sleep 60 ;;
  *) printf '%s\n' "$answer" ;;
esac
)SH";

// Writes an executable script `name` into `dir` and returns its path.
inline std::filesystem::path write_program(const TempDir& dir, const std::string& name, const char* body) {
  auto p = dir.write(name, body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// The runs logged in `log`, each its arguments (the program name excluded).
inline std::vector<std::vector<std::string>> logged_runs(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> runs;
  for (const auto& line : read_lines(log)) {
    if (line.rfind("#mode=", 0) == 0) continue;
    if (line == "--") {
      runs.emplace_back();
    } else if (!runs.empty()) {
      runs.back().push_back(line);
    }
  }
  return runs;
}

}  // namespace velmora::test

namespace velmora::test {
// The "#mode=" lines of the fake say, in order.
inline std::vector<std::string> logged_modes(const std::filesystem::path& log) {
  std::vector<std::string> modes;
  for (const auto& line : read_lines(log))
    if (line.rfind("#mode=", 0) == 0) modes.push_back(line.substr(6));
  return modes;
}
}  // namespace velmora::test
