"""Typical use against a real device: a ClipX at 192.168.1.20 publishing its
T->O assembly as JSON on plc.clipx, every 10 ms.

    python examples/real_plc.py 192.168.1.20 nats://192.168.1.5:4222
"""

import sys
import time

from morvalin import Morvalin, devices

plc, url = sys.argv[1], sys.argv[2]
preset = devices.ClipX

bridge = Morvalin(
    plc, url, "plc.clipx",
    use_binary_format=False,
    config_assembly=preset.CONFIG_ASSEMBLY,
    o2t_assembly=preset.O2T_ASSEMBLY,
    t2o_assembly=preset.T2O_ASSEMBLY,
    t2o_size=64,             # the device's input assembly size in bytes
    rpi=10_000,              # 10 ms in both directions
    port=2222,               # local UDP port; give each bridge in a process its own
    connection_timeout_multiplier=2,   # time-out (4 << 2) x 10 ms = 160 ms
)

if not bridge.start():
    sys.exit("bridge did not start; see the log lines above")
try:
    while True:
        time.sleep(5)
        print(bridge)
except KeyboardInterrupt:
    pass
finally:
    bridge.stop()
