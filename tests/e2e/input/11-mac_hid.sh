# Mouse-button emulation switched through its sysctl: a virtual mouse and a
# filter on every keyboard while on, nothing of them while off; values
# other than 0 and 1 are refused and leave the old one.
M=/proc/sys/dev/mac_hid
check_match "emulation off at start" '^0$' cat $M/mouse_button_emulation
check_match "middle-button key" '^97$' cat $M/mouse_button2_keycode
check_match "right-button key" '^100$' cat $M/mouse_button3_keycode
check_fails "2 refused" sh -c "echo 2 > $M/mouse_button_emulation"
check_match "still off after 2" '^0$' cat $M/mouse_button_emulation

check "switch on" sh -c "echo 1 > $M/mouse_button_emulation"
check "switch on twice" sh -c "echo 1 > $M/mouse_button_emulation"
check_match "one virtual mouse" '^1$' sh -c "grep -c 'Macintosh mouse button emulation' /proc/bus/input/devices"
check_match "filter handler listed" '^N: Number=[0-9]+ Name=mac-button-emul \(filter\)$' cat /proc/bus/input/handlers
check_match "keyboard filtered" '^H: Handlers=(.* )?mac-button-emul ' cat /proc/bus/input/devices
check_match "virtual mouse on the ADB bus" '^I: Bus=0017 Vendor=0001 Product=0001 Version=0100$' cat /proc/bus/input/devices

check "switch off" sh -c "echo 0 > $M/mouse_button_emulation"
check_fails "virtual mouse gone" grep -q 'Macintosh mouse button emulation' /proc/bus/input/devices
check_fails "filter handler gone" grep -q 'mac-button-emul' /proc/bus/input/handlers
checks_done mac_hid
