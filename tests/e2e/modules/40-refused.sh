# Module files the loader refuses, each with its message, leaving nothing
# loaded: cut short, a broken ELF header, another version magic, a symbol
# nobody exports, a symbol of another version, and an initialisation that
# fails after the module's exports were formed.
M=/lib/modules/$(uname -r)
# The kernel's messages from here on.
msgs() { dmesg | tail -n 20; }
check_match "cut short: invalid module format" "[Ii]nvalid module format" insmod /lib/bad/short.ko
check_match "broken ELF magic: invalid module format" "[Ii]nvalid module format" insmod /lib/bad/badmagic.ko
check_fails "section past the end refused" insmod /lib/bad/overlong.ko
check_match "section past the end: message" "Module len [0-9]+ truncated" msgs
check_fails "ktmod_vermagic refused" insmod $M/ktmod_vermagic.ko
check_match "version magic: message" "ktmod_vermagic: version magic '$(uname -r) SMP mod_unload modversions ' should be '$(uname -r) SMP preempt mod_unload modversions '" msgs
check_match "another module record layout: invalid module format" "[Ii]nvalid module format" insmod $M/ktmod_bad_layout.ko
check_match "another module record layout: message" "ktmod_bad_layout: disagrees about version of symbol module_layout" msgs
check_fails "ktmod_unknown refused" insmod $M/ktmod_unknown.ko
check_match "missing symbol: message" "ktmod_unknown: Unknown symbol ktmod_nobody_exports_this \\(err -2\\)" msgs
check "insmod ktmod_export" insmod $M/ktmod_export.ko
check_fails "ktmod_bad_crc refused" insmod $M/ktmod_bad_crc.ko
check_match "symbol version: message" "ktmod_bad_crc: disagrees about version of symbol ktmod_export_add" msgs
check_match "ktmod_export has no users" "^ktmod_export [0-9]+ 0" cat /proc/modules
check "rmmod ktmod_export" rmmod ktmod_export
check_fails "init fails: refused" insmod $M/ktmod_export.ko init_ret=-19
check_fails "init fails: nothing in /sys/module" test -e /sys/module/ktmod_export
check_fails "init fails: its exports gone" insmod $M/ktmod_use.ko
check_match "init fails: importer finds nothing" "ktmod_use: Unknown symbol ktmod_export_add \\(err -2\\)" msgs
for m in dummy ktmod_bad_layout ktmod_vermagic ktmod_unknown ktmod_bad_crc ktmod_export ktmod_use; do
	grep -q "^$m " /proc/modules && fail "$m left loaded"
done
checks_done refused
