"""The app written in plain Python, for bench_frame_times.py: the same window,
frame loop, listeners, player worker and writer threads, and the same file
work of the load and the save, with wave and audioop in place of the codec and
without the kept originals. The benchmark copies it into a host folder as
apps/python/<name>/<name>.py; the host loads it as it loads the app's own file.
Plain Python 3.3; no newer syntax."""
import audioop
import configparser
import io
import os
import time
import traceback
import wave
from threading import Event, Thread

import ac
import acsys

APP_NAME = os.path.splitext(os.path.basename(__file__))[0]
VERDICTA_APP_FOLDER = "Verdicta"
PLAY_DELAY = 0.333


def _reformat_log_msg(msg_list):
    log_msg = ""
    for item in msg_list:
        if len(log_msg) > 0:
            log_msg += " - "
        log_msg += item
    return log_msg


def _write_ac_log(msg_list):
    ac.log(_reformat_log_msg(msg_list))


def _ac_log(msg_list):
    thread = Thread(target=_write_ac_log, args=(msg_list,))
    thread.daemon = True
    thread.start()


def _create_new_sounds(sound_data, sounds_level):
    try:
        reader = wave.open(io.BytesIO(sound_data), "rb")
        params = reader.getparams()
        frames = reader.readframes(params[3])
        reader.close()
        out = io.BytesIO()
        writer = wave.open(out, "wb")
        writer.setparams(params)
        writer.writeframesraw(audioop.mul(frames, params[1], sounds_level / 10.0))
        writer.close()
        return out.getvalue()
    except Exception:
        ac.log(traceback.format_exc())
        return sound_data


class Sound_File(object):
    def __init__(self, file_name, orig_data, play_data, play_path, level):
        self.file_name, self.orig_data, self.play_data = file_name, orig_data, play_data
        self.play_path, self.level = play_path, level

    def _set_new_play_data(self, new_data, level):
        with open(self.play_path, "wb") as f:
            f.write(new_data)
        self.play_data, self.level = new_data, level


class Sound_Player(object):
    def __init__(self, ac_app_name):
        self.ac_app_name = ac_app_name
        self.play_event = Event()
        self.file_path = None
        self.data = None
        self.thread = Thread(target=self._worker)
        self.thread.daemon = True
        self.thread.start()

    def _get_playing(self):
        return self.play_event.is_set()

    def _play(self, sound):
        self.file_path, self.data = sound.play_path, sound.play_data
        if self.data is not None:
            self.play_event.set()

    def _stop(self):
        self.play_event.clear()

    def _worker(self):
        while True:
            self.play_event.wait()
            try:
                import winsound
                winsound.PlaySound(self.file_path, winsound.SND_FILENAME)
            except Exception:
                ac.log(traceback.format_exc())
            time.sleep(PLAY_DELAY)
            self._stop()


class Extra_Options_App(object):
    def __init__(self, app_name):
        self.ac_app_name = app_name
        self.load_sound_files = True
        self.test_level_sound = None
        self.sound_files_list = []
        self.sound_player_obj = Sound_Player(app_name)
        self.sounds_dir_path = "apps/python/%s/sounds" % app_name
        self.settings_path = "apps/python/%s/settings/settings" % app_name
        self.sounds_level = 10
        config = configparser.ConfigParser()
        if config.read(self.settings_path) and config.has_option("Penalty_System", "sounds_level"):
            self.sounds_level = config.getint("Penalty_System", "sounds_level")
        self.old_test_sounds_level = self.sounds_level
        self.old_sounds_level = None
        self.app_visible = False

    def _ac_log(self, msg):
        _ac_log([self.ac_app_name, type(self).__name__, msg])

    def acMain(self, ac_version):
        w = self.ac_extra_options_app = ac.newApp("Verdicta - Extra Options")
        ac.setTitle(w, "Verdicta - Extra Options")
        ac.setSize(w, 340, 300)
        ac.addOnAppActivatedListener(w, _on_app_activated)
        ac.addOnAppDismissedListener(w, _on_app_dismissed)
        ac.addRenderCallback(w, _on_form_render)
        ac.setVisible(w, 0)
        self.close_button = ac.addButton(w, "Close")
        ac.addOnClickedListener(self.close_button, _close_settings_windows)
        s = self.penalty_system_sounds_level_spinner = ac.addSpinner(w, "Sounds level")
        ac.setRange(s, 0, 10)
        ac.setStep(s, 1)
        ac.setValue(s, self.sounds_level)
        ac.addOnValueChangeListener(s, _sounds_level_changed)
        self.sounds_level_test_button = ac.addButton(w, "Test sounds")
        ac.addOnClickedListener(self.sounds_level_test_button, _sounds_level_test)

    def acUpdate(self, deltaT):
        if self.app_visible:
            if ac.getCarState(0, acsys.CS.SpeedKMH) > 50:
                ac.setVisible(self.ac_extra_options_app, 0)
                self._save_new_settings()
                self.app_visible = False
        if self.load_sound_files:
            self._load_sound_files()
            self.load_sound_files = False

    def acShutdown(self):
        self._save_new_settings()

    def _load_sound_files(self):
        level = self.old_test_sounds_level = self.old_sounds_level = self.sounds_level
        with open(self.sounds_dir_path + "/level_test_orig.wav", "rb") as f:
            source = f.read()
        scaled = _create_new_sounds(source, level)
        path = self.sounds_dir_path + "/level_test.wav"
        with open(path, "wb") as f:
            f.write(scaled)
        self.test_level_sound = Sound_File("level_test.wav", source, scaled, path, level)
        self._ac_log("acUpdate - Test sound copied - File: cutting.wav - Level: %s" % level)
        parent = "apps/python/%s/sounds" % VERDICTA_APP_FOLDER
        if not os.path.isdir(parent):
            return
        for name in os.listdir(parent):
            file_path = parent + "/" + name
            if not os.path.isfile(file_path) or not name.endswith(".wav"):
                continue
            with open(file_path, "rb") as f:
                data = f.read()
            scaled = _create_new_sounds(data, level)
            if level < 10:
                with open(file_path, "wb") as f:
                    f.write(scaled)
            self.sound_files_list.append(Sound_File(name, data, scaled, file_path, level))
            self._ac_log("acUpdate - Verdicta sound rewritten - Path: %s - File: %s - Level: %s"
                         % (file_path, name, level))

    def _save_new_settings(self):
        if self.old_sounds_level is None:
            return
        level = int(ac.getValue(self.penalty_system_sounds_level_spinner))
        if level == self.old_sounds_level:
            return
        os.makedirs(os.path.dirname(self.settings_path), exist_ok=True)
        with open(self.settings_path, "w") as f:
            f.write("[Penalty_System]\nsounds_level = %d\n\n" % level)
        for sound in self.sound_files_list:
            sound._set_new_play_data(_create_new_sounds(sound.orig_data, level), level)
            self._ac_log("_save_new_settings - Verdicta sound rewritten - Path: %s - File: %s - Level: %s"
                         % (sound.play_path, sound.file_name, level))
        self.old_sounds_level = level

    def _sounds_level_test(self):
        if self.test_level_sound is None or self.sound_player_obj._get_playing():
            return
        self.sound_player_obj._play(self.test_level_sound)

    def _sounds_level_changed(self):
        level = int(ac.getValue(self.penalty_system_sounds_level_spinner))
        if level == self.old_test_sounds_level:
            return
        sound = self.test_level_sound
        sound._set_new_play_data(_create_new_sounds(sound.orig_data, level), level)
        self._ac_log("_sounds_level_changed - file: %s - new level: %s" % (sound.file_name, level))
        self.old_test_sounds_level = level


def _on_form_render(deltaT):
    pass


def _on_app_activated(*args):
    extra_options_app.app_visible = True


def _on_app_dismissed(*args):
    extra_options_app._save_new_settings()
    extra_options_app.app_visible = False


def _close_settings_windows(*args):
    ac.setVisible(extra_options_app.ac_extra_options_app, 0)
    extra_options_app._save_new_settings()
    extra_options_app.app_visible = False


def _sounds_level_test(*args):
    extra_options_app._sounds_level_test()


def _sounds_level_changed(*args):
    extra_options_app._sounds_level_changed()


extra_options_app = Extra_Options_App(APP_NAME)


def acMain(ac_version):
    extra_options_app.acMain(ac_version)
    return APP_NAME


def acUpdate(deltaT):
    extra_options_app.acUpdate(deltaT)


def acShutdown(*args):
    extra_options_app.acShutdown()
