"""Assembles the app folder with both bitnesses and the release archive a player
unpacks into the host's folder, or checks an archive against that tree.

  stage_release.py build [--windows] BUILD64 BUILD32 DIST
      Linux:   DIST/apps/python/<app>/ and DIST/<app>-<version>.zip
      Windows: DIST/windows/apps/python/<app>/ and DIST/<app>-<version>-windows.zip
  stage_release.py check ARCHIVE   exits non-zero unless ARCHIVE holds exactly the tree
"""
import os
import shutil
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
APP = "VerdictaExtraOptions"
PREFIX = "apps/python/%s/" % APP

# What the app folder holds beside the modules, the same on every platform,
# taken from the 64-bit build's staged folder.
APP_FILES = [
    APP + ".py",
    "README.txt",
    "sounds/level_test_orig.wav",
    "modules/__init__.py",
    "modules/lib/__init__.py",
    "modules/lib64/__init__.py",
]
# Each module once per bitness: lib/ from the 32-bit build, lib64/ from the 64-bit one.
MODULES = ["modules/%s/vd_extra_option_app", "loader/%s/vd_extra_option_main"]
# platform: (module suffix, staged folder under DIST, archive name tag)
PLATFORMS = {"linux": (".so", "", ""), "windows": (".pyd", "windows", "-windows")}


def version():
    with open(os.path.join(ROOT, "VERSION")) as f:
        return f.read().strip()


def platform_of(archive):
    return "windows" if archive.endswith(PLATFORMS["windows"][2] + ".zip") else "linux"


def sources(platform, build64, build32):
    """{path in the app folder: file to copy}"""
    suffix = PLATFORMS[platform][0]
    files = {relative: os.path.join(build64, PREFIX, relative) for relative in APP_FILES}
    for build_dir, bits in ((build64, "lib64"), (build32, "lib")):
        for module in MODULES:
            relative = module % bits + suffix
            files[relative] = os.path.join(build_dir, PREFIX, relative)
    return files


def expected_tree(platform="linux"):
    return sorted(PREFIX + relative for relative in sources(platform, "", ""))


def build(platform, build64, build32, dist):
    suffix, folder, tag = PLATFORMS[platform]
    staged_root = os.path.join(dist, folder) if folder else dist
    staged = os.path.join(staged_root, PREFIX)
    archive = os.path.join(dist, "%s-%s%s.zip" % (APP, version(), tag))
    shutil.rmtree(os.path.join(staged_root, "apps"), ignore_errors=True)
    if os.path.exists(archive):
        os.remove(archive)
    files = sources(platform, build64, build32)
    os.makedirs(dist, exist_ok=True)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for relative in sorted(files):
            target = os.path.join(staged, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(files[relative], target)
            info = zipfile.ZipInfo(PREFIX + relative, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if relative.endswith(suffix) else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(target, "rb") as f:
                z.writestr(info, f.read())
    print(archive)


def check(archive):
    expected = expected_tree(platform_of(archive))
    with zipfile.ZipFile(archive) as z:
        names = sorted(z.namelist())
    if names != expected:
        missing = sorted(set(expected) - set(names))
        extra = sorted(set(names) - set(expected))
        sys.exit("%s: missing %s, unexpected %s" % (archive, missing, extra))
    print("%s holds exactly the app folder (%d files)" % (archive, len(names)))


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) == 5 and args[:2] == ["build", "--windows"]:
        build("windows", *args[2:])
    elif len(args) == 4 and args[0] == "build":
        build("linux", *args[1:])
    elif len(args) == 2 and args[0] == "check":
        check(args[1])
    else:
        sys.exit(__doc__)
