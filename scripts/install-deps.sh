#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
set -euo pipefail
PKGS=(g++ cmake pkg-config make git libasio-dev libavformat-dev libavcodec-dev libswresample-dev
  libavutil-dev libopus-dev libsoxr-dev libfftw3-dev libebur128-dev libfluidsynth-dev
  libjack-jackd2-dev timgm6mb-soundfont libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libtomlplusplus-dev libre2-dev libicu-dev libxlsxwriter-dev libasound2-dev libgtest-dev libgmock-dev
  libbenchmark-dev pulseaudio pulseaudio-utils libasound2-plugins alsa-utils sox ffmpeg
  python3 socat libmysofa-dev clang-14 libclang-rt-14-dev fluidsynth)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
