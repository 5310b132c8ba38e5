#!/bin/sh
# /init of the ACPI boots: checks the firmware tables user space sees in
# /sys/firmware/acpi/tables (tests/user/acpi_tables.c), then powers the
# machine off with busybox's poweroff; the machine must end by itself
# through the firmware's soft-off state. The fixed register blocks are
# claimed in /proc/ioports.
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ls /sys/firmware/acpi/tables | sed 's/^/E2E: acpi table file /'
echo "E2E: acpi pm_profile $(cat /sys/firmware/acpi/pm_profile)"
acpi_tables && echo "E2E: acpi tables ok"
grep "ACPI" /proc/ioports | sed 's/^ */E2E: ioport /'
echo "E2E: acpi powering off"
poweroff -f
sleep 30
echo "E2E FAIL: still running after poweroff"
