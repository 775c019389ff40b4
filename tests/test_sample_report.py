"""The main job's report: the window drawing and the waveforms it puts in
report.svg, which a real SVG renderer must draw."""
import os
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from support import ROOT, STAGE, vd

sys.path.insert(0, os.path.join(ROOT, "scripts"))
import sample_install  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"
EXPECTED_DRAWING = os.path.join(ROOT, "tests", "expected", "look_window.txt")


def scale_parent_sounds(host_dir, level):
    """What a run of the app does to the parent's sounds, through its own scaler."""
    folder = os.path.join(str(host_dir), sample_install.PARENT_SOUNDS)
    app = vd.Extra_Options_App.__new__(vd.Extra_Options_App)
    for name in sample_install.SOUND_SET:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            image = f.read()
        with open(path, "wb") as f:
            f.write(vd.Extra_Options_App._create_new_sounds(app, image, level))


def vertical_extent(polygon):
    ys = [float(point.split(",")[1]) for point in polygon.get("points").split()]
    return max(ys) - min(ys)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


@pytest.fixture(params=[sample_install.WAVEFORM_SOUND])
def report(tmp_path, request, monkeypatch):
    monkeypatch.setattr(sample_install, "WAVEFORM_SOUND", request.param)
    host_dir, state = tmp_path / "sample", str(tmp_path / "peaks.json")
    sample_install.layout(STAGE, str(host_dir))
    sample_install.record_peaks(str(host_dir), "before", state)
    scale_parent_sounds(host_dir, 4)
    sample_install.record_peaks(str(host_dir), "after run 1", state)
    sample_install.record_peaks(str(host_dir), "after run 2", state)
    with open(EXPECTED_DRAWING) as f:
        drawing = f.read()
    # The report takes the last drawing of the session, among the rest of what the host printed.
    stale = drawing.replace("4  >", "9  >")
    terminal = tmp_path / "terminal.txt"
    terminal.write_text("host: acMain returned None\n> look\n" + stale + "> spinner 4\n> look\n" + drawing + "> x\n")
    svg = str(tmp_path / "report.svg")
    sample_install.report(state, str(terminal), svg)
    return svg, drawing.splitlines()


def test_the_report_holds_the_window_drawing_and_waveforms_to_one_scale(report):
    svg, drawing = report
    root = ET.parse(svg).getroot()
    shown = [t.text for t in root.iter(SVG + "tspan")]
    assert shown == [line for line in drawing if line.startswith(("+", "|"))]
    assert "|  < Sounds level: 4  >  [   Test sounds    ]                        |" in shown
    polygons = dict((p.get("id"), p) for p in root.iter(SVG + "polygon") if p.get("id"))
    assert sorted(polygons) == ["run1-after", "run1-before", "run2-after", "run2-before"]
    # The tone peaks at 80% of full scale, and level 4 leaves 40% of that.
    ratio = vertical_extent(polygons["run1-after"]) / vertical_extent(polygons["run1-before"])
    assert ratio == pytest.approx(0.4, abs=0.005)
    assert vertical_extent(polygons["run2-after"]) == vertical_extent(polygons["run2-before"])
    assert vertical_extent(polygons["run1-before"]) == pytest.approx(2 * 0.8 * sample_install.PANEL_HEIGHT / 2, rel=0.01)
    # Side by side: a run that changed nothing still shows both.
    for run in ("run1", "run2"):
        assert horizontal_span(polygons[run + "-before"])[1] < horizontal_span(polygons[run + "-after"])[0]


def horizontal_span(polygon):
    xs = [float(point.split(",")[0]) for point in polygon.get("points").split()]
    return min(xs), max(xs)


def words(svg):
    root = ET.parse(svg).getroot()
    return [t.text for t in root.iter(SVG + "text") if t.text]


@pytest.mark.parametrize("report,channels", [("penalty_warning.wav", "(mono)"),
                                             ("drive_through.wav", "(stereo, left channel shown)")],
                         indirect=["report"])
def test_the_captions_say_what_is_shown_in_the_players_words(report, channels):
    svg, _ = report
    text = " ".join(words(svg))
    name = sample_install.WAVEFORM_SOUND
    assert "%s %s" % (name, channels) in text
    assert "Sounds level at 4" in text and "Before: peak 80.0%" in text and "After: peak 32.0%" in text
    for developer_words in ("main job", "stand-in", "look command", "first channel", "panel"):
        assert developer_words not in text


def test_a_real_renderer_draws_the_report(report, tmp_path):
    svg, _ = report
    renderer = shutil.which("rsvg-convert")
    assert renderer, "rsvg-convert is missing: install librsvg2-bin (scripts/ensure_deps.sh does)"
    png = str(tmp_path / "report.png")
    # The renderer is not ours: keep a sanitizer runtime preloaded for the tests out of it.
    env = dict((k, v) for k, v in os.environ.items() if k != "LD_PRELOAD")
    done = subprocess.run([renderer, "--format", "png", "--output", png, svg], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    root = ET.parse(svg).getroot()
    assert png_size(png) == (int(root.get("width")), int(root.get("height")))
    assert os.path.getsize(png) > 20000          # a drawing, not an empty page


def test_a_terminal_without_a_drawing_is_refused(tmp_path):
    terminal = tmp_path / "terminal.txt"
    terminal.write_text("> frames 5\n--- look: 0 windows shown, 1 hidden; car 0 at 0.0 km/h ---\n")
    with pytest.raises(SystemExit, match="no drawing"):
        sample_install.last_drawing(str(terminal))
