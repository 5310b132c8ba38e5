# The PC's keyboard controller seen from user space: the i8042's two serio
# ports with their identity, the AT keyboard and the PS/2 mouse bound to
# them, the binding controls and the keyboard's attributes.
S=/sys/bus/serio/devices

# The bus binds in its worker: wait for both drivers.
for i in $(seq 1 50); do
	[ -e $S/serio0/driver ] && [ -e $S/serio1/driver ] && break
	sleep 0.1
done

check "serio bus" test -d /sys/bus/serio
check_match "KBD port" '^i8042 KBD port$' cat $S/serio0/description
check_match "AUX port" '^i8042 AUX port$' cat $S/serio1/description
check_match "KBD port translates" '^06$' cat $S/serio0/id/type
check_match "AUX port is a plain 8042 port" '^01$' cat $S/serio1/id/type
check_match "KBD modalias" '^serio:ty06pr00id00ex00$' cat $S/serio0/modalias
check_match "KBD port hangs below the controller" '/devices/platform/i8042/serio0$' readlink -f $S/serio0
check_match "keyboard driver bound" '/atkbd$' readlink $S/serio0/driver
check_match "mouse driver bound" '/psmouse$' readlink $S/serio1/driver
check_match "driver description" '^AT and PS/2 keyboard driver$' cat /sys/bus/serio/drivers/atkbd/description
check_match "driver binds automatically" '^auto$' cat /sys/bus/serio/drivers/atkbd/bind_mode
check_match "keyboard's input device" '^AT Translated Set 2 keyboard$' sh -c "cat $S/serio0/input/input*/name"
check_match "mouse's input device" 'PS/2 .*Mouse$' sh -c "cat $S/serio1/input/input*/name"

# Keyword writes compare over the length of the write: a trailing newline matches nothing.
check_match "port binds automatically" '^auto$' cat $S/serio1/bind_mode
check_fails "bind_mode with a newline" sh -c "echo manual > $S/serio1/bind_mode"
check "bind_mode manual" sh -c "printf manual > $S/serio1/bind_mode"
check_match "bind_mode reads manual" '^manual$' cat $S/serio1/bind_mode
check "bind_mode auto" sh -c "printf auto > $S/serio1/bind_mode"
check_fails "bind_mode junk" sh -c "printf sometimes > $S/serio1/bind_mode"

# drvctl: "rescan" with a newline is looked up as a driver name and refused.
check_fails "drvctl rescan with a newline" sh -c "echo rescan > $S/serio1/drvctl"
check_fails "drvctl unknown driver" sh -c "printf nosuchdriver > $S/serio1/drvctl"
check "drvctl none" sh -c "printf none > $S/serio1/drvctl"
check_fails "port unbound after none" test -e $S/serio1/driver
check "drvctl by driver name" sh -c "printf psmouse > $S/serio1/drvctl"
check_match "bound by name" '/psmouse$' readlink $S/serio1/driver
check "drvctl rescan" sh -c "printf rescan > $S/serio1/drvctl"
check_match "bound again after rescan" '/psmouse$' readlink $S/serio1/driver
check "drvctl reconnect" sh -c "printf reconnect > $S/serio1/drvctl"
check_match "still bound after reconnect" '/psmouse$' readlink $S/serio1/driver
# A prefix selects the keyword: "re" is reconnect.
check "drvctl prefix" sh -c "printf re > $S/serio1/drvctl"
check_match "still bound after a prefix" '/psmouse$' readlink $S/serio1/driver

# The AT keyboard's attributes.
check_match "scancode set" '^2$' cat $S/serio0/set
check_match "softraw by default" '^1$' cat $S/serio0/softraw
check_match "hardware repeat by default" '^0$' cat $S/serio0/softrepeat
check_match "no errors" '^0$' cat $S/serio0/err_count
check_match "Hanja and Hangeul are forced releases" '^369-370$' cat $S/serio0/force_release
check_fails "set 4 refused" sh -c "echo 4 > $S/serio0/set"
check_fails "err_count read-only" sh -c "echo 1 > $S/serio0/err_count"
check "force_release list" sh -c "echo 1,3-5,369-370 > $S/serio0/force_release"
check_match "force_release reads back" '^1,3-5,369-370$' cat $S/serio0/force_release
check_fails "force_release out of range" sh -c "echo 600 > $S/serio0/force_release"
check "force_release restored" sh -c "echo 369-370 > $S/serio0/force_release"

checks_done serio
