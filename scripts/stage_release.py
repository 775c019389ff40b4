"""Assembles the app folder with both builds and the release archive a player
unpacks into the host's folder, or checks an archive against that tree.

  stage_release.py build BUILD64 BUILD32 DIST   -> DIST/apps/python/<app>/ and DIST/<app>-<version>.zip
  stage_release.py check ARCHIVE                 exits non-zero unless ARCHIVE holds exactly the tree
"""
import os
import shutil
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
APP = "VerdictaExtraOptions"
PREFIX = "apps/python/%s/" % APP


def version():
    with open(os.path.join(ROOT, "VERSION")) as f:
        return f.read().strip()


def expected_tree(suffix=".so"):
    return sorted(PREFIX + p for p in [
        APP + ".py",
        "README.txt",
        "sounds/level_test_orig.wav",
        "modules/__init__.py",
        "modules/lib/__init__.py",
        "modules/lib/vd_extra_option_app" + suffix,
        "modules/lib64/__init__.py",
        "modules/lib64/vd_extra_option_app" + suffix,
        "loader/lib/vd_extra_option_main" + suffix,
        "loader/lib64/vd_extra_option_main" + suffix,
    ])


def build(build64, build32, dist):
    staged = os.path.join(dist, PREFIX)
    if os.path.exists(dist):
        shutil.rmtree(dist)
    sources = {}
    for build_dir, bits in ((build64, "lib64"), (build32, "lib")):
        stage = os.path.join(build_dir, PREFIX)
        for path in expected_tree():
            relative = path[len(PREFIX):]
            parts = relative.split("/")
            # The bitness-specific files come from their own build, the rest from the 64-bit one.
            if bits in parts or (bits == "lib64" and "lib" not in parts):
                sources[relative] = os.path.join(stage, relative)
    archive = os.path.join(dist, "%s-%s.zip" % (APP, version()))
    os.makedirs(dist)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for relative in sorted(sources):
            target = os.path.join(staged, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(sources[relative], target)
            info = zipfile.ZipInfo(PREFIX + relative, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if relative.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(target, "rb") as f:
                z.writestr(info, f.read())
    print(archive)


def check(archive):
    with zipfile.ZipFile(archive) as z:
        names = sorted(z.namelist())
    if names != expected_tree():
        missing = sorted(set(expected_tree()) - set(names))
        extra = sorted(set(names) - set(expected_tree()))
        sys.exit("%s: missing %s, unexpected %s" % (archive, missing, extra))
    print("%s holds exactly the app folder (%d files)" % (archive, len(names)))


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "build":
        build(*sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "check":
        check(sys.argv[2])
    else:
        sys.exit(__doc__)
