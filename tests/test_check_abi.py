"""The ABI check catches each fault on a small module made to break its rules,
as a Linux .so and as a Windows x64 .pyd."""
import os
import shutil
import subprocess
import sys

import pytest

from support import BUILD, ROOT

ABI_LIST = os.environ.get("VD_STABLE_ABI_LIST",
                          os.path.join(ROOT, "cmake", "windows", "python3.3-stable-abi.txt"))
MINGW = "x86_64-w64-mingw32"

FIXTURE = r"""
#ifdef _WIN32
#define EXPORT __declspec(dllexport)
__declspec(dllimport) int __stdcall MessageBeep(unsigned kind);
#else
#define EXPORT __attribute__((visibility("default")))
#endif
void PyUnicode_GetLength(void);  /* declared by later headers, not exported by 3.3 */
void PyExc_TypeError(void);      /* a data symbol, called */
EXPORT int stray_export;
EXPORT void* PyInit_fixture(void) {
#ifdef _WIN64
    __asm__ volatile("vmovaps %%ymm0, 32(%%rsp)" ::: "memory");
#endif
#ifdef _WIN32
    MessageBeep(0);
#endif
    PyUnicode_GetLength();
    PyExc_TypeError();
    return 0;
}
"""

COMMON_FAULTS = ["imports names that 3.3 does not export: PyUnicode_GetLength",
                 "calls data symbols: PyExc_TypeError",
                 "exports ['PyInit_fixture', 'stray_export'], not exactly PyInit_fixture",
                 "a 64-bit %s in lib/"]


def build_linux(folder):
    module = str(folder / "fixture.so")
    subprocess.run(["gcc", "-shared", "-fPIC", "-fvisibility=hidden", "-o", module, str(folder / "fixture.c")],
                   check=True)
    return ["ELF"]


def build_windows(folder):
    if not shutil.which(MINGW + "-gcc-posix"):
        pytest.skip("no MinGW-w64 compiler")
    (folder / "python33.def").write_text("LIBRARY python33.dll\nEXPORTS\n  PyUnicode_GetLength\n  PyExc_TypeError\n")
    subprocess.run([MINGW + "-dlltool", "--input-def", str(folder / "python33.def"),
                    "--output-lib", str(folder / "libpython33.a")], check=True)
    subprocess.run([MINGW + "-gcc-posix", "-shared", "-s", "-o", str(folder / "fixture.pyd"),
                    str(folder / "fixture.c"), str(folder / "libpython33.a"), "-luser32"], check=True)
    return ["PE", "imports from KERNEL32.dll, USER32.dll, msvcrt.dll, python33.dll",
            "aligned ymm access to the stack: "]


@pytest.mark.parametrize("build", [build_linux, build_windows], ids=["linux", "windows-x64"])
def test_each_broken_rule_is_reported(build, tmp_path):
    folder = tmp_path / "lib"  # the 32-bit folder, for a 64-bit module
    folder.mkdir()
    (folder / "fixture.c").write_text(FIXTURE)
    kind, *faults = build(folder)
    result = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "check_abi.py"), ABI_LIST, str(tmp_path)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert result.returncode == 1, result.stdout
    for fault in COMMON_FAULTS[:3] + [COMMON_FAULTS[3] % kind] + faults:
        assert fault in result.stdout


def test_a_path_without_modules_fails_the_check(tmp_path):
    (tmp_path / "empty").mkdir()
    built = os.path.join(BUILD, "apps")
    for missing in (tmp_path / "empty", tmp_path / "not-there"):
        result = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "check_abi.py"), ABI_LIST, built,
                                 str(missing)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True)
        assert result.returncode != 0 and "no module found in %s" % missing in result.stdout, result.stdout
