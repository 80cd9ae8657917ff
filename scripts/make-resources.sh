#!/bin/bash
# Regenerates the program's own icon and notification chime (both committed under resources/).
# Needs imagemagick, sox and lame.
set -euo pipefail
R=$(cd "$(dirname "$0")/../resources" && pwd)
T=$(mktemp -d); trap 'rm -rf "$T"' EXIT

# Icon: a blue rounded tile with a white viewfinder (corner brackets) around a lens ring.
draw() { # size
  local n=$1 k
  k=$(echo "$n / 256" | bc -l)
  s() { printf '%.2f' "$(echo "$1 * $k" | bc -l)"; }
  convert -size ${n}x${n} xc:none \
    -fill '#3B82F6' -draw "roundrectangle 0,0 $(s 255),$(s 255) $(s 56),$(s 56)" \
    -fill white \
    -draw "rectangle $(s 36),$(s 36) $(s 104),$(s 54)" -draw "rectangle $(s 36),$(s 36) $(s 54),$(s 104)" \
    -draw "rectangle $(s 152),$(s 36) $(s 220),$(s 54)" -draw "rectangle $(s 202),$(s 36) $(s 220),$(s 104)" \
    -draw "rectangle $(s 36),$(s 202) $(s 104),$(s 220)" -draw "rectangle $(s 36),$(s 152) $(s 54),$(s 220)" \
    -draw "rectangle $(s 152),$(s 202) $(s 220),$(s 220)" -draw "rectangle $(s 202),$(s 152) $(s 220),$(s 220)" \
    -fill none -stroke white \
    -strokewidth "$(s 18)" -draw "circle $(s 128),$(s 128) $(s 128),$(s 84)" \
    -stroke none -fill white -draw "circle $(s 128),$(s 128) $(s 128),$(s 112)" \
    "$T/icon-$n.png"
}
for n in 16 20 24 32 40 48 64 256; do draw $n; done
convert "$T"/icon-{16,20,24,32,40,48,64,256}.png "$R/orvaneshot.ico"

# Chime: two soft sine notes (E6 then A6) with a quick attack and a gentle decay, 1.44 s,
# encoded as MPEG-1 Layer III, 48 kHz, 192 kbit/s constant rate: 60 frames of 576 bytes, no tags.
sox -n -r 48000 -c 1 "$T/a.wav" synth 0.9 sine 1318.5 fade q 0.005 0.9 0.85 vol 0.45
sox -n -r 48000 -c 1 "$T/b.wav" synth 1.2 sine 1760 fade q 0.005 1.2 1.15 vol 0.4
sox "$T/a.wav" "$T/b.wav" "$T/chime.wav" splice -q 0.16,0.02
sox "$T/chime.wav" "$T/chime-cut.wav" trim 0 1.40 fade t 0 1.40 0.3
lame --quiet -t --noreplaygain -m m -b 192 --cbr --resample 48 "$T/chime-cut.wav" "$T/chime.mp3"
cp "$T/chime.mp3" "$R/notification.mp3"
ls -l "$R/orvaneshot.ico" "$R/notification.mp3"
