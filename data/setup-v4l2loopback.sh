#!/bin/sh
# Sets up the virtual camera: loads v4l2loopback as /dev/video10 and makes
# that last across reboots. Run as root; running it again changes nothing.
set -eu

# Only system programs run here, whatever PATH the caller had.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022

# For the tests only: stand-ins for the module commands and /etc. sudo's
# default env_reset drops these.
modprobe=${GLIMMERFRAME_TEST_MODPROBE:-modprobe}
modinfo=${GLIMMERFRAME_TEST_MODINFO:-modinfo}
etc=${GLIMMERFRAME_TEST_ETC:-/etc}

label="Glimmer Frame"
options="video_nr=10 card_label=\"$label\" exclusive_caps=1"

if [ "$(id -u)" -ne 0 ]; then
    echo "This script loads a kernel module and writes to /etc, so it needs root. Run it with sudo:" >&2
    echo "  sudo $0" >&2
    exit 1
fi

if ! "$modinfo" v4l2loopback >/dev/null 2>&1; then
    echo "The v4l2loopback kernel module is not installed." >&2
    echo "On Debian or Ubuntu install the package v4l2loopback-dkms, then run this script again:" >&2
    echo "  sudo apt install v4l2loopback-dkms" >&2
    exit 1
fi

# Writes a file only when its content differs, and says which it was.
write_file() {
    file=$1
    content=$2
    if [ -f "$file" ] && [ "$(cat "$file")" = "$content" ]; then
        echo "$file is already set up."
        return
    fi
    mkdir -p "$(dirname "$file")"
    printf '%s\n' "$content" >"$file"
    echo "Wrote $file."
}

write_file "$etc/modprobe.d/glimmerframe.conf" "# Glimmer Frame's virtual camera: /dev/video10, listed by browsers as a camera.
options v4l2loopback $options"
write_file "$etc/modules-load.d/glimmerframe.conf" "# Load Glimmer Frame's virtual camera at boot.
v4l2loopback"

# An already loaded module keeps its options; modprobe then does nothing.
"$modprobe" v4l2loopback video_nr=10 card_label="$label" exclusive_caps=1
echo "Loaded v4l2loopback: modprobe v4l2loopback $options"
