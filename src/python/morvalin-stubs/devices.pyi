"""Assembly presets for known EIP devices"""

from typing import Final

class TR62K:
    """Assembly presets for the TR62K device"""

    CONFIG_ASSEMBLY: Final[int]
    O2T_ASSEMBLY: Final[int]
    T2O_ASSEMBLY: Final[int]

class ClipX:
    """Assembly presets for the HBK ClipX device"""

    CONFIG_ASSEMBLY: Final[int]
    O2T_ASSEMBLY: Final[int]
    T2O_ASSEMBLY: Final[int]
