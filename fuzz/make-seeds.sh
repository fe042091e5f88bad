#!/usr/bin/env bash
# Writes small seed inputs for the fuzz targets into DIR/detector and DIR/sonagram:
# silence, full-scale noise, DC at both rails, a 50 kHz tone, odd lengths.
set -euo pipefail
dir=${1:?usage: make-seeds.sh DIR}
mkdir -p "$dir/detector" "$dir/sonagram"
python3 - "$dir" <<'PY'
import math, os, random, struct, sys
d = sys.argv[1]
random.seed(1)
settings_default = bytes(75)  # 15 selectors "absent"
def block(samples):
    return struct.pack('<%dh' % len(samples), *samples)
n = 6000
seeds = {
    'silence': [0] * n,
    'noise': [random.randint(-32768, 32767) for _ in range(n)],
    'rail_hi': [32767] * n,
    'rail_lo': [-32768] * n,
    'tone': [int(9000 * math.sin(2 * math.pi * i / 10)) if 1000 <= i < 3000 else 0 for i in range(n)],
}
for name, s in seeds.items():
    open(os.path.join(d, 'detector', name), 'wb').write(settings_default + block(s))
open(os.path.join(d, 'detector', 'odd'), 'wb').write(settings_default + block(seeds['tone'])[:-1])
open(os.path.join(d, 'detector', 'empty'), 'wb').write(b'')
odd_settings = bytes([6, 0x90, 1, 0, 0] * 15)
open(os.path.join(d, 'detector', 'odd_settings'), 'wb').write(odd_settings + block(seeds['tone']))
for name, ov in [('ov0', 0.0), ('ov15', 15.0), ('ov1497', 14.97), ('inf', float('inf'))]:
    head = struct.pack('<d', ov) + struct.pack('<hBB', 512, 6, 0)
    body = struct.pack('<%df' % 3000, *[math.sin(i * 0.3) for i in range(3000)])
    open(os.path.join(d, 'sonagram', name), 'wb').write(head + body)
PY
