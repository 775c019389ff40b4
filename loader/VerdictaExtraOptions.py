# The file the host loads for this app. It puts the loader of this
# interpreter's bitness and the package of the app module's builds in reach,
# names the app after its folder, and hands the host the three entry points.
import os
import sys

_app_dir = os.path.dirname(os.path.abspath(__file__))
_bits = "lib64" if sys.maxsize > 2 ** 32 else "lib"
for _path in (_app_dir, os.path.join(_app_dir, "loader", _bits)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import vd_extra_option_main

vd_extra_option_main._set_app_name(os.path.basename(_app_dir))

from vd_extra_option_main import acMain, acUpdate, acShutdown  # noqa: E402,F401
