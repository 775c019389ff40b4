#!/usr/bin/env bash
# The app's main job, end to end: builds what is needed, lays out a sample host
# install (the staged app and a generated sound set for the parent app), runs
# a scripted session in the stand-in host (open the window, move the spinner
# to 4, test the sound, close), then starts the host again so that the second
# run reads the stored level, and shows the host log, the settings file and
# each parent sound's peak level before and after each run. sample/report.svg
# shows the window as the app laid it out and one parent sound's waveform
# before and after each run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure_deps.sh
vd_ensure_packages

root=$PWD
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVD_PYTHON="$VD_PYTHON" >/dev/null
cmake --build build -j"$VD_JOBS" >/dev/null

host_dir=$root/sample
state=$host_dir/peaks.json
app=VerdictaExtraOptions
"$VD_PYTHON" scripts/sample_install.py layout "build/apps/python/$app" "$host_dir"
"$VD_PYTHON" scripts/sample_install.py peaks "$host_dir" "before" "$state"

cat > "$host_dir/session1.txt" <<'SESSION'
# First run: the driver opens the settings, lowers the sounds, listens, closes.
frames 5
show
spinner 4
look
click Test sounds
wait 2
click Close
frames 5
shutdown
SESSION
cat > "$host_dir/session2.txt" <<'SESSION'
# Second run: the stored level is read at start; the first frame takes over the sounds.
frames 10
shutdown
SESSION

cd "$host_dir"
for run in 1 2; do
    echo
    echo "=== run $run of the stand-in host (session: session$run.txt)"
    mkdir -p logs
    "$root/build/host/standin_host" --app "$app" --script "session$run.txt" --log "logs/host_log_run$run.txt" |
        tee "logs/terminal_run$run.txt"
    "$VD_PYTHON" "$root/scripts/sample_install.py" peaks "$host_dir" "after run $run" "$state"
done

echo
echo "=== settings file: apps/python/$app/settings/settings"
cat "apps/python/$app/settings/settings"
echo "=== host logs and terminal output: $host_dir/logs/"
ls logs
echo
"$VD_PYTHON" "$root/scripts/sample_install.py" table "$state"
echo
echo "=== report of the window and the waveforms: $host_dir/report.svg"
"$VD_PYTHON" "$root/scripts/sample_install.py" report "$state" logs/terminal_run1.txt report.svg >/dev/null
