#!/bin/sh
# Makes short H.264 and H.265 elementary streams (byte-stream, one access unit
# delimiter per frame, parameter sets repeated before every key frame).
#
#   tests/make_video_fixtures.sh OUTDIR [WIDTH HEIGHT FRAMES [PATTERN [CODECS]]]
#
# The default picture is asymmetric on purpose: a white block in the top-left
# corner of a red field, so rotation, mirroring and colour work can be seen
# after decoding. pattern "ball" gives a moving picture instead (heavier to
# decode, used by the benchmark); pattern "detail" moves fine detail over the
# whole frame at 8 Mbit/s, about what a phone's camera sends. CODECS is
# "h264", "hevc" or "both" (the default). Key frames come every 30 frames at
# 30 fps.
set -eu
out=${1:?usage: make_video_fixtures.sh OUTDIR [WIDTH HEIGHT FRAMES [PATTERN [CODECS]]]}
w=${2:-320}
h=${3:-240}
n=${4:-60}
pattern=${5:-block}
codecs=${6:-both}
case "$pattern" in
  block|ball|detail) ;;
  *) echo "make_video_fixtures.sh: unknown pattern: $pattern" >&2; exit 2 ;;
esac
mkdir -p "$out"

bw=$((w / 4)); bh=$((h / 4))
raw="video/x-raw,width=$w,height=$h,framerate=30/1"

source_desc() {
  if [ "$pattern" = ball ]; then
    echo "videotestsrc num-buffers=$n pattern=ball motion=sweep ! $raw ! videoconvert"
  elif [ "$pattern" = detail ]; then
    echo "videotestsrc num-buffers=$n pattern=zone-plate kx2=20 ky2=20 kt=1 ! $raw ! videoconvert"
  else
    echo "compositor name=c background=black sink_1::xpos=0 sink_1::ypos=0 ! $raw ! videoconvert"
  fi
}
inputs() {
  if [ "$pattern" = block ]; then
    echo "videotestsrc num-buffers=$n pattern=solid-color foreground-color=0xffc02020 ! $raw ! c." \
         "videotestsrc num-buffers=$n pattern=white ! video/x-raw,width=$bw,height=$bh,framerate=30/1 ! c."
  fi
}
# Encoder bit rate: the encoders' default, or a camera's for "detail".
rate() {
  if [ "$pattern" = detail ]; then echo "bitrate=8000"; fi
}

if [ "$codecs" != hevc ]; then
# shellcheck disable=SC2046
gst-launch-1.0 -q $(source_desc) \
  ! x264enc tune=zerolatency key-int-max=30 aud=true $(rate) \
  ! video/x-h264,stream-format=byte-stream,alignment=au,profile=baseline \
  ! filesink location="$out/$pattern-${w}x$h.h264" $(inputs)
fi

if [ "$codecs" != h264 ]; then
# shellcheck disable=SC2046
gst-launch-1.0 -q $(source_desc) \
  ! x265enc tune=zerolatency key-int-max=30 $(rate) option-string="aud=1:repeat-headers=1" \
  ! video/x-h265,stream-format=byte-stream,alignment=au \
  ! filesink location="$out/$pattern-${w}x$h.h265" $(inputs)
fi
