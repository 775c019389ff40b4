// The declared attributes of the app module's classes, one list per class:
// each makes the class's member table, its instance layout and the typed
// accessors (Class::attribute.get(o) / .set(o, v)) the C++ code uses.
#pragma once

#include "common/py/class_def.h"

namespace vd::app {

#define VD_SETTINGS_ATTRIBUTES(X) X(dir_path) X(file_path) X(config) X(config_orig) X(unreadable)
VD_PY_CLASS(Settings, VD_SETTINGS_ATTRIBUTES);

#define VD_SOUND_FILE_ATTRIBUTES(X) X(file_name) X(orig_data) X(play_data) X(play_path) X(level)
VD_PY_CLASS(SoundFile, VD_SOUND_FILE_ATTRIBUTES);

#define VD_SOUND_PLAYER_ATTRIBUTES(X) X(ac_app_name) X(play_event) X(thread) X(file_path) X(data)
VD_PY_CLASS(SoundPlayer, VD_SOUND_PLAYER_ATTRIBUTES);

#define VD_EXTRA_OPTIONS_APP_ATTRIBUTES(X)                                                                    \
    X(ac_app_name) X(load_sound_files) X(test_level_sound) X(sound_files_list) X(sound_player_obj)            \
    X(settings_obj) X(sounds_dir_path) X(old_test_sounds_level) X(old_sounds_level) X(ac_extra_options_app)  \
    X(app_visible) X(close_button) X(penalty_system_sounds_level_spinner) X(sounds_level_test_button)        \
    X(originals_dir_path) X(originals_manifest) X(originals_kept) X(originals_logged) X(sound_stamps)          \
    X(unreadable_sounds) X(save_waiting)
VD_PY_CLASS(ExtraOptionsApp, VD_EXTRA_OPTIONS_APP_ATTRIBUTES);

}  // namespace vd::app
