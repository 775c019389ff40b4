# The file the host loads for this app. It puts the loader of this
# interpreter's bitness in reach, names the app after its folder, and hands the
# host the three entry points. Only the loader's own folder goes on sys.path:
# it holds one module, with a name of its own, so it shadows no other app's.
# The loader takes the app module from this folder by its path.
import os
import sys

_app_dir = os.path.dirname(os.path.abspath(__file__))
_loader_dir = os.path.join(_app_dir, "loader", "lib64" if sys.maxsize > 2 ** 32 else "lib")
if _loader_dir not in sys.path:
    sys.path.insert(0, _loader_dir)

import vd_extra_option_main  # noqa: E402

vd_extra_option_main._set_app_name(os.path.basename(_app_dir))

from vd_extra_option_main import acMain, acUpdate, acShutdown  # noqa: E402,F401
