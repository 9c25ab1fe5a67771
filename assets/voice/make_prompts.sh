#!/usr/bin/env bash
# Regenerates the five voice prompts (needs espeak-ng and sox; not needed to build).
# BUSY, RING, WAIT: PCM 11025 Hz 8-bit mono; NCMD, WELC: IMA ADPCM 8000 Hz mono, 256-byte blocks.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# word, file, sample rate, exact sample count, sox encoding options
make_prompt() {
  espeak-ng -v ru -s 170 -w "$tmp/raw.wav" "$1"
  sox -R "$tmp/raw.wav" "$tmp/trim.wav" silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse
  local len tempo lead
  len=$(soxi -D "$tmp/trim.wav")
  tempo=$(python3 -c "print(max(1.0, $len / ($4 / $3 * 0.92)))")
  sox -R "$tmp/trim.wav" -r "$3" -c 1 -b 16 "$tmp/mid.wav" tempo "$tempo" norm -1
  lead=$(python3 -c "print(max(0, ($4 - $(soxi -s "$tmp/mid.wav")) // 4))")
  # shellcheck disable=SC2086
  sox -R "$tmp/mid.wav" $5 --comment "" "$2.wav" pad "${lead}s" 2 trim 0 "${4}s"
}

make_prompt "занято"     busy 11025 4366  "-b 8 -e unsigned-integer"
make_prompt "звонок"     ring 11025 9708  "-b 8 -e unsigned-integer"
make_prompt "ждите"      wait 11025 12504 "-b 8 -e unsigned-integer"
make_prompt "нет записи" ncmd 8000  11200 "-e ima-adpcm"
make_prompt "привет"     welc 8000  14559 "-e ima-adpcm"
