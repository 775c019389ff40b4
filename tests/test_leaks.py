"""The leak hunt (tests/leak_hunt.py): no callable of the modules may leave
references, memory blocks or gc-tracked objects behind, call after call.

It needs the debug interpreter, whose reference total counts every change of
a reference count, and a build of the modules that counts its own as well
(compiled with Py_REF_DEBUG; the release build's changes are not counted, so
the total would drift with every reference the modules hand over)."""
import json
import os
import subprocess
import sys

import pytest

from support import APP_NAME, BITS, ROOT, STANDIN

REF_DEBUG_BUILD = os.environ.get("VD_REFDEBUG_BUILD")
HUNT = os.path.join(ROOT, "tests", "leak_hunt.py")

pytestmark = [
    pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                       reason="the leak hunt needs a debug interpreter (sys.gettotalrefcount), such as python3.11-dbg"),
    pytest.mark.skipif(not REF_DEBUG_BUILD,
                       reason="the leak hunt needs the modules built with Py_REF_DEBUG: set VD_REFDEBUG_BUILD "
                              "(scripts/test.sh builds build-refdebug/)"),
]


def hunt(cwd):
    stage = os.path.join(REF_DEBUG_BUILD, "apps", "python", APP_NAME)
    out = subprocess.run([sys.executable, "-X", "dev", HUNT, stage, STANDIN, BITS], cwd=str(cwd),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=600)
    assert out.returncode == 0 and out.stdout.strip(), out.stdout + out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_no_callable_leaks(tmp_path):
    report = hunt(tmp_path)
    assert report["cases"] > 100
    assert not report["problems"], "\n".join(report["problems"])
    if report["leaks"]:
        pytest.fail("grew at every call:\n" + "\n".join(
            "  %s: %s %+.2f per call (runs: %s)" % (leak["callable"], leak["figure"], leak["per_call"],
                                                     ", ".join("%+d" % d for d in leak["runs"]))
            for leak in report["leaks"]), pytrace=False)
