# The engine, from the build for the instruction level this processor runs (see _mervane_simd).
import sys

import _mervane_simd

sys.modules[__name__] = _mervane_simd.load(__name__, "_engine")
