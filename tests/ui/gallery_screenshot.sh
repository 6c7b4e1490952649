#!/usr/bin/env bash
# Screenshot test of the theme gallery; run under scripts/with-display.
# Checks that every helper and icon was laid out inside the window and that
# known places of the screenshot have their theme colours.
set -euo pipefail
gallery=$1
work=$(mktemp -d /tmp/gf-gallery-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$gallery" --layout "$work/layout.tsv" >"$work/gallery.log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  [ -f "$work/layout.tsv" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/gallery.log" >&2; fail "gallery exited"; }
  sleep 0.05
done
[ -f "$work/layout.tsv" ] || fail "gallery wrote no layout"

info=$(xwininfo -name "Glimmer Frame gallery")
ox=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$info")
oy=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$info")
ww=$(awk '/Width:/ {print $NF}' <<<"$info")
wh=$(awk '/Height:/ {print $NF}' <<<"$info")
import -window root "$work/shot.png"

# Every helper and every icon, drawn inside the window.
for helper in section_caption dot_then_label label_then_dot label label_value_row setting_row \
              divider primary_button secondary_button chip icon_button icon_chip slider \
              slider_end_labels toggle_switch segmented_control segment; do
  grep -q "^$helper	" "$work/layout.tsv" || fail "helper $helper not drawn"
done
for icon in Gear ChevronDown Mirror Bolt Dot Photo Play Plus Mic MicOff; do
  grep -q "^icon	$icon	" "$work/layout.tsv" || fail "icon $icon not drawn"
done
awk -F'\t' -v w="$ww" -v h="$wh" '$3 < 0 || $4 < 0 || $5 > w || $6 > h { print "outside the window: " $0; bad = 1 }
  END { exit bad }' "$work/layout.tsv" || fail "widgets outside the window"

# rect HELPER LABEL [N]: "minx miny maxx maxy" of the Nth (1-based) match.
rect() {
  awk -F'\t' -v h="$1" -v l="$2" -v n="${3:-1}" '$1 == h && $2 == l && ++seen == n { print $3, $4, $5, $6; exit }' \
    "$work/layout.tsv"
}
# pixel X Y (window coordinates): "r,g,b" of the screenshot.
pixel() {
  local x y
  x=$(awk -v v="$1" -v o="$ox" 'BEGIN { printf "%d", o + v }')
  y=$(awk -v v="$2" -v o="$oy" 'BEGIN { printf "%d", o + v }')
  convert "$work/shot.png" -crop "1x1+$x+$y" +repage \
    -format '%[fx:round(255*u.r)],%[fx:round(255*u.g)],%[fx:round(255*u.b)]' info:
}
# expect NAME X Y R,G,B: the pixel matches within 2 per channel.
expect() {
  local got
  got=$(pixel "$2" "$3")
  [ -n "$got" ] || fail "$1: no pixel at $2,$3"
  awk -v a="$got" -v b="$4" 'BEGIN { split(a, x, ","); split(b, y, ",");
    for (i = 1; i <= 3; i++) { d = x[i] - y[i]; if (d < -2 || d > 2) exit 1 } }' ||
    fail "$1 at $2,$3 is $got, expected $4"
  echo "ok: $1 at $2,$3 is $got"
}
# Points inside a rectangle: left inset by DX at the vertical centre, and the centre.
left_mid() { read -r x0 y0 x1 y1 <<<"$1"; awk -v a="$x0" -v b="$y0" -v d="$y1" -v dx="$2" 'BEGIN { print a + dx, (b + d) / 2 }'; }
centre() { read -r x0 y0 x1 y1 <<<"$1"; awk -v a="$x0" -v b="$y0" -v c="$x1" -v d="$y1" 'BEGIN { print (a + c) / 2, (b + d) / 2 }'; }

accent=255,200,0
ok_green=34,197,94
error_red=239,68,68
text_light=245,245,247
panel_fill=14,14,16
chip_fill=28,27,32
slider_track=59,59,59

expect "primary button fill" $(left_mid "$(rect primary_button Apply)" 4) $accent
expect "selected chip fill" $(left_mid "$(rect chip 1080p)" 4) $accent
expect "unselected chip fill" $(left_mid "$(rect chip 720p)" 4) $chip_fill
expect "switch that is on" $(left_mid "$(rect toggle_switch Mirror)" 4) $accent
expect "switch that is off" $(left_mid "$(rect toggle_switch HDR)" 30) $slider_track
expect "selected segment" $(left_mid "$(rect segment Looks)" 4) $accent
expect "green dot" $(centre "$(awk -F'\t' '$1 == "dot_then_label" && $2 == "" { print $3, $4, $5, $6; exit }' "$work/layout.tsv")") $ok_green
expect "red dot" $(centre "$(awk -F'\t' '$1 == "dot_then_label" && $2 == "" && ++n == 2 { print $3, $4, $5, $6; exit }' "$work/layout.tsv")") $error_red
expect "Dot icon" $(centre "$(rect icon Dot)") $text_light
expect "Play icon" $(left_mid "$(rect icon Play)" 20) $text_light
expect "inside the Gear's hub" $(centre "$(rect icon Gear)") $panel_fill
if [ -n "${GF_KEEP_SCREENSHOT:-}" ]; then cp "$work/shot.png" "$GF_KEEP_SCREENSHOT"; fi
echo "gallery screenshot checked"
