#!/bin/sh
# /init of the PCI boots (tests/e2e/pci_info.py): prints what the kernel
# shows of every PCI function in /sys/bus/pci/devices and
# /proc/bus/pci, for the host to compare with QEMU's own "info pci".
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /tmp
mount -t tmpfs tmpfs /tmp
for d in /sys/bus/pci/devices/*; do
	n=${d##*/}
	echo "PCI-SYS $n $(cat $d/vendor) $(cat $d/device) $(cat $d/class) $(cat $d/subsystem_vendor) $(cat $d/subsystem_device) $(cat $d/irq)"
	i=0
	while read start end flags; do
		echo "PCI-RES $n $i $start $end $flags"
		i=$((i + 1))
	done < $d/resource
	echo "PCI-CFG $n $(od -An -tx1 -N16 $d/config | tr -d '\n')"
	b=${n#0000:}
	p=/proc/bus/pci/${b%%:*}/${b#*:}
	if cmp -s $p $d/config; then echo "PCI-PROCFILE $n same"; else echo "PCI-PROCFILE $n differs"; fi
	echo "PCI-SIZE $n $(wc -c < $d/config) $(wc -c < $p)"
done
while read line; do
	echo "PCI-PROC $line"
done < /proc/bus/pci/devices
grep -i "pci" /proc/iomem | sed 's/^/PCI-IOMEM /'
grep -i "pci\|[0-9a-f]:[0-9a-f]" /proc/ioports | sed 's/^/PCI-IOPORTS /'
# Debian's lspci reads the same hierarchy through /sys; the host compares it with QEMU's view.
if [ -x /usr/bin/lspci ]; then
	/usr/bin/lspci -vvv -nn -D 2>&1 | sed 's/^/LSPCI /'
	echo "E2E: lspci status $?"
fi
echo "E2E: pci dump end"

# Writes through /proc/bus/pci and sysfs "config" reach the function: its
# interrupt line register (offset 60) is plain scratch space.
d=$(grep -l 0x0005 /sys/bus/pci/devices/*/device | head -1)
d=${d%/device}
b=${d##*/0000:}
p=/proc/bus/pci/${b%%:*}/${b#*:}
line() { od -An -tx1 -j60 -N1 $1 | tr -d ' '; }
old=$(line $d/config)
printf '\132' | dd of=$p bs=1 seek=60 conv=notrunc 2>/dev/null
[ "$(line $d/config)" = 5a ] || echo "E2E FAIL: /proc/bus/pci write not seen in config ($(line $d/config))"
printf '\245' | dd of=$d/config bs=1 seek=60 conv=notrunc 2>/dev/null
[ "$(line $p)" = a5 ] || echo "E2E FAIL: sysfs config write not seen in /proc ($(line $p))"
printf "\\$(printf %o 0x$old)" | dd of=$d/config bs=1 seek=60 conv=notrunc 2>/dev/null
[ "$(line $p)" = "$old" ] || echo "E2E FAIL: the old line $old not restored ($(line $p))"
echo "E2E: config writes checked"

# The 8250 glue binds QEMU's PCI serial card (on the pc machine) and gives it a port.
for d in /sys/bus/pci/devices/*; do
	[ "$(cat $d/vendor):$(cat $d/device)" = "0x1b36:0x0002" ] || continue
	n=${d##*/}
	[ -e /sys/bus/pci/drivers/8250_pci/$n ] || echo "E2E FAIL: 8250_pci did not bind $n"
	t=$(ls $d/tty 2>/dev/null | head -1)
	case "$t" in
	ttyS*) ;;
	*) echo "E2E FAIL: no serial port under $n" ;;
	esac
	port=$(cat /sys/class/tty/$t/port 2>/dev/null)
	start=$(head -1 $d/resource | cut -d' ' -f1)
	[ "$((port))" = "$((start))" ] || echo "E2E FAIL: $t at port $port, the card's BAR at $start"
	grep -q "8250_pci\$" /proc/bus/pci/devices || echo "E2E FAIL: /proc/bus/pci/devices names no 8250_pci"
	echo "E2E: pci serial checked $t"
done

# MSI: the test driver binds QEMU's edu device, which raises its interrupts at probe.
P=/sys/module/pci_msi_test/parameters
msi_count() { awk '/pci_msi_test/ { n = 0; for (i = 2; i <= NF && $i ~ /^[0-9]+$/; i++) n += $i; print n }' /proc/interrupts; }
if insmod /lib/pci_msi_test.ko; then
	[ "$(cat $P/bound)" = 1 ] || echo "E2E FAIL: the MSI test driver did not bind edu"
	got=$(cat $P/interrupts)
	[ "$got" = "$(cat $P/raises)" ] || echo "E2E FAIL: $got of $(cat $P/raises) MSI interrupts handled"
	grep -q "PCI-MSI.*pci_msi_test" /proc/interrupts || echo "E2E FAIL: no PCI-MSI line in /proc/interrupts"
	[ "$(msi_count)" = "$got" ] || echo "E2E FAIL: /proc/interrupts counts $(msi_count), the handler $got"
	grep pci_msi_test /proc/interrupts | sed 's/^/PCI-MSI-LINE /'
	d=$(ls -d /sys/bus/pci/drivers/pci_msi_test/0000:* 2>/dev/null | head -1)
	[ -n "$d" ] || echo "E2E FAIL: no device under the driver's directory"
	# Each allocated vector is a file of the device's msi_irqs, named by its number, reading its mode.
	irq=$(awk '/pci_msi_test/ { sub(":", "", $1); print $1; exit }' /proc/interrupts)
	m=$(cat $d/msi_irqs/$irq 2>/dev/null)
	case "$m" in msi|msix) echo "PCI-MSI-IRQS $(ls $d/msi_irqs | wc -l) $m" ;; *) echo "E2E FAIL: msi_irqs/$irq reads '$m'" ;; esac
	rmmod pci_msi_test || echo "E2E FAIL: rmmod pci_msi_test"
	grep -q pci_msi_test /proc/interrupts && echo "E2E FAIL: the vector stays after removal"
	[ -d /sys/bus/pci/devices/${d##*/}/msi_irqs ] && echo "E2E FAIL: msi_irqs stays after removal"
	insmod /lib/pci_msi_test.ko || echo "E2E FAIL: second insmod"
	[ "$(cat $P/interrupts)" = "$(cat $P/raises)" ] || echo "E2E FAIL: second binding handled $(cat $P/interrupts)"
	rmmod pci_msi_test
	echo "E2E: msi checked"

	# A function the driver must not take: bound only by the name its override gives.
	e=$(grep -l 0x11e8 /sys/bus/pci/devices/*/device | head -1)
	e=${e%/device}
	echo other > $e/driver_override
	insmod /lib/pci_msi_test.ko
	[ "$(cat $P/bound)" = 0 ] || echo "E2E FAIL: bound despite an override naming another driver"
	echo > $e/driver_override
	echo ${e##*/} > /sys/bus/pci/drivers_probe
	[ "$(cat $P/bound)" = 1 ] || echo "E2E FAIL: not bound once the override was cleared"
	rmmod pci_msi_test
	echo "E2E: override checked"
else
	echo "E2E FAIL: insmod pci_msi_test"
fi

# Removal and rescan: every function removed comes back where it was, its
# BARs in /proc/iomem again; a bridge takes what is behind it along.
before=$(ls /sys/bus/pci/devices | tr '\n' ' ')
res_before=$(cat /sys/bus/pci/devices/*/resource | md5sum)
for d in /sys/bus/pci/devices/*; do sed "s|^|${d##*/} |" $d/resource; done > /tmp/res.before
iomem_before=$(grep -c "0000:" /proc/iomem)
grep "0000:" /proc/iomem > /tmp/iomem.before
for n in $(ls /sys/bus/pci/devices); do
	c=$(cat /sys/bus/pci/devices/$n/class)
	case "$c" in
	0x0604*|0x00ff*|0x00ff00) echo 1 > /sys/bus/pci/devices/$n/remove 2>/dev/null ;;
	esac
done
after_remove=$(ls /sys/bus/pci/devices | tr '\n' ' ')
[ "$after_remove" != "$before" ] || echo "E2E FAIL: nothing was removed"
for n in $(ls /sys/bus/pci/devices); do
	case "$(cat /sys/bus/pci/devices/$n/class)" in
	0x0604*|0x00ff*) echo "E2E FAIL: $n still there after removal" ;;
	esac
done
echo 1 > /sys/bus/pci/rescan
after=$(ls /sys/bus/pci/devices | tr '\n' ' ')
[ "$after" = "$before" ] || echo "E2E FAIL: after rescan [$after], before [$before]"
if [ "$(cat /sys/bus/pci/devices/*/resource | md5sum)" != "$res_before" ]; then
	echo "E2E FAIL: resources differ after rescan"
	for d in /sys/bus/pci/devices/*; do sed "s|^|${d##*/} |" $d/resource; done | diff /tmp/res.before - |
		sed 's/^/RES-DIFF /'
fi
if [ "$(grep -c "0000:" /proc/iomem)" != "$iomem_before" ]; then
	echo "E2E FAIL: /proc/iomem lost or gained entries"
	grep "0000:" /proc/iomem | diff /tmp/iomem.before - | sed 's/^/IOMEM-DIFF /'
fi
insmod /lib/pci_msi_test.ko
[ "$(cat $P/interrupts)" = "$(cat $P/raises)" ] || echo "E2E FAIL: MSI after rescan handled $(cat $P/interrupts)"
rmmod pci_msi_test
echo "E2E: rescan checked"

# The other files of functions and buses: "boot_vga" on display functions
# only, the NUMA node override within its range, MSI permission of a
# function and of a bridge's bus, the D3cold and parity flags, DMA mask
# widths, and rescans of one bus: through its pci_bus entry, and through a
# function's own "rescan".
nvga=0
for d in /sys/bus/pci/devices/*; do
	case "$(cat $d/class)" in
	0x0300*) nvga=$((nvga + 1)); vga=$d ;;
	*) [ -e $d/boot_vga ] && echo "E2E FAIL: ${d##*/} has boot_vga" ;;
	esac
done
[ $nvga = 1 ] && { [ "$(cat $vga/boot_vga)" = 1 ] || echo "E2E FAIL: ${vga##*/} boot_vga reads $(cat $vga/boot_vga)"; }
t=$(grep -l 0x0005 /sys/bus/pci/devices/*/device | grep -v /0000:00: | head -1)
t=${t%/device}
old=$(cat $t/numa_node)
for v in 64 -2 x; do
	echo $v 2>/dev/null > $t/numa_node && echo "E2E FAIL: numa_node $v accepted"
done
for v in 0 -1; do
	echo $v > $t/numa_node || echo "E2E FAIL: numa_node $v refused"
	[ "$(cat $t/numa_node)" = $v ] || echo "E2E FAIL: numa_node reads $(cat $t/numa_node) after $v"
done
echo $old > $t/numa_node
[ "$(cat $t/local_cpulist)" = "$(cat /sys/devices/system/cpu/online)" ] ||
	echo "E2E FAIL: local_cpulist $(cat $t/local_cpulist), online $(cat /sys/devices/system/cpu/online)"
br=$(dirname $(readlink -f $t))
for f in $t $br; do
	for v in 0 1; do
		echo $v > $f/msi_bus || echo "E2E FAIL: ${f##*/} msi_bus $v refused"
		[ "$(cat $f/msi_bus)" = $v ] || echo "E2E FAIL: ${f##*/} msi_bus reads $(cat $f/msi_bus) after $v"
	done
done
for a in d3cold_allowed broken_parity_status; do
	was=$(cat $t/$a)
	for v in 0 1; do
		echo $v > $t/$a
		[ "$(cat $t/$a)" = $v ] || echo "E2E FAIL: $a reads $(cat $t/$a) after $v"
	done
	echo $was > $t/$a
done
[ "$(cat $t/dma_mask_bits) $(cat $t/consistent_dma_mask_bits)" = "32 32" ] ||
	echo "E2E FAIL: DMA mask bits $(cat $t/dma_mask_bits) $(cat $t/consistent_dma_mask_bits)"
n=${t##*/}
bus=${n%:*}
echo 1 > $t/remove
[ -e $t ] && echo "E2E FAIL: $n still there after removal"
echo 1 > /sys/class/pci_bus/$bus/rescan
[ -e /sys/bus/pci/devices/$n ] || echo "E2E FAIL: $n not found again by the rescan of bus $bus"
u=/sys/bus/pci/devices/0000:00:07.0
res=$(cat $u/resource)
echo 1 > $u/remove
[ -e $u ] && echo "E2E FAIL: 0000:00:07.0 still there after removal"
echo 1 > /sys/bus/pci/devices/0000:00:08.0/rescan
[ -e $u ] || echo "E2E FAIL: 0000:00:07.0 not found again by 0000:00:08.0's rescan"
[ "$(cat $u/resource)" = "$res" ] || echo "E2E FAIL: 0000:00:07.0 came back with other resources"
echo "E2E: attributes checked"

# After the rescan check (reading places a ROM that had no address): the
# expansion ROM through sysfs "rom": refused until a write enables it,
# then the ROM's images (QEMU's e1000 carries its boot ROM), refused again
# after "0".
for d in /sys/bus/pci/devices/*; do
	[ "$(cat $d/vendor):$(cat $d/device)" = "0x8086:0x100e" ] || continue
	n=${d##*/}
	[ -e $d/rom ] || { echo "E2E FAIL: $n has no rom file"; continue; }
	cat $d/rom > /dev/null 2>&1 && echo "E2E FAIL: $n rom read before it was enabled"
	echo 1 > $d/rom
	size=$(wc -c < $d/rom)
	sig=$(od -An -tx1 -N2 $d/rom | tr -d ' ')
	sum=$(md5sum < $d/rom | cut -d' ' -f1)
	echo 0 > $d/rom
	cat $d/rom > /dev/null 2>&1 && echo "E2E FAIL: $n rom read after it was disabled"
	set -- $(sed -n 7p $d/resource)
	echo "PCI-ROM $n $size $sig $sum $(($2 - $1 + 1))"
	[ "$sig" = 55aa ] || echo "E2E FAIL: $n rom starts $sig"
	[ "$size" -gt 0 ] && [ $((size % 512)) = 0 ] && [ "$size" -le $(($2 - $1 + 1)) ] ||
		echo "E2E FAIL: $n rom of $size bytes in a window of $(($2 - $1 + 1))"
	echo "E2E: rom checked $n"
done

# Function reset through sysfs: the e1000 alone behind a hotplug root port
# (q35) is reset through its slot; its BARs and command register come
# back and the slot does not lose it. A function without any reset method
# (pci-testdev on the root bus; pc's e1000 shares its bus) has no file.
nreset=0
for d in /sys/bus/pci/devices/*; do
	[ "$(cat $d/vendor):$(cat $d/device)" = 0x8086:0x100e ] || continue
	[ -e $d/reset ] || continue
	bars=$(od -An -tx4 -j16 -N24 $d/config | tr -d '\n')
	cmd=$(od -An -tx2 -j4 -N2 $d/config | tr -d ' \n')
	res=$(cat $d/resource)
	echo 2 2>/dev/null > $d/reset && echo "E2E FAIL: ${d##*/}: reset with 2 succeeded"
	if ! echo 1 > $d/reset; then
		echo "E2E FAIL: ${d##*/}: reset failed"
		continue
	fi
	[ -e $d ] || { echo "E2E FAIL: ${d##*/} went with the reset"; continue; }
	[ "$(od -An -tx4 -j16 -N24 $d/config | tr -d '\n')" = "$bars" ] || echo "E2E FAIL: ${d##*/}: BARs differ after the reset"
	[ "$(od -An -tx2 -j4 -N2 $d/config | tr -d ' \n')" = "$cmd" ] || echo "E2E FAIL: ${d##*/}: command differs after the reset"
	[ "$(cat $d/resource)" = "$res" ] || echo "E2E FAIL: ${d##*/}: resources differ after the reset"
	nreset=$((nreset + 1))
done
[ -e /sys/bus/pci/devices/0000:00:07.0/reset ] && echo "E2E FAIL: 0000:00:07.0 has a reset file without a reset method"
echo "E2E: reset checked $nreset"

# Error reporting (q35's root ports): every port with the capability has
# its "aer" service bound (and its PME service "pcie_pme"); then the host injects errors into the root
# ports through QEMU's monitor (a non-fatal one into the port whose card
# has no driver, a non-fatal and a fatal one into the empty port) and the
# guest waits for the three recoveries and sees the ports' interrupts
# counted. The host reads the reports.
aer_irqs() { awk '/aerdrv/ { for (i = 2; i <= NF && $i ~ /^[0-9]+$/; i++) s += $i } END { print s + 0 }' /proc/interrupts; }
if ls /sys/bus/pci_express/devices 2>/dev/null | grep -q ':pcie002$'; then
	for s in /sys/bus/pci_express/devices/*:pcie002; do
		[ "$(basename $(readlink $s/driver) 2>/dev/null)" = aer ] || echo "E2E FAIL: ${s##*/} not bound to aer"
	done
	for s in /sys/bus/pci_express/devices/*:pcie001; do
		[ "$(basename $(readlink $s/driver) 2>/dev/null)" = pcie_pme ] || echo "E2E FAIL: ${s##*/} not bound to pcie_pme"
	done
	grep -q aerdrv /proc/interrupts || echo "E2E FAIL: no aerdrv line in /proc/interrupts"
	aer_before=$(aer_irqs)
	echo "E2E: aer ready"
	t=0
	while [ $t -lt 300 ] && [ "$(dmesg | grep -c 'AER: Device recovery')" -lt 3 ]; do
		sleep 0.1
		t=$((t + 1))
	done
	[ "$(aer_irqs)" -ge $((aer_before + 3)) ] || echo "E2E FAIL: aerdrv counted $(aer_irqs) interrupts, $aer_before before 3 errors"
	echo "E2E: aer checked"
fi

# Slots (q35's root ports): each hotplug port's slot is in
# /sys/bus/pci/slots with the address of the port's secondary bus, shows a
# card in it when the bus has functions, and an empty slot cannot be
# powered on from user space.
if ls /sys/bus/pci_express/devices 2>/dev/null | grep -q ':pcie004$'; then
	for p in /sys/bus/pci_express/devices/*:pcie004; do
		port=${p##*/}
		port=${port%:pcie*}
		sec=$(od -An -tx1 -j25 -N1 /sys/bus/pci/devices/$port/config | tr -d ' ')
		slot=""
		for s in /sys/bus/pci/slots/*; do
			[ "$(cat $s/address 2>/dev/null)" = "0000:$sec:00" ] && slot=$s
		done
		if [ -z "$slot" ]; then
			echo "E2E FAIL: no slot for $port (bus $sec)"
			continue
		fi
		n=$(ls /sys/bus/pci/devices | grep -c "^0000:$sec:")
		want=0
		[ "$n" -gt 0 ] && want=1
		echo "PCI-SLOT ${slot##*/} $(cat $slot/address) adapter $(cat $slot/adapter) power $(cat $slot/power) attention $(cat $slot/attention) $(cat $slot/cur_bus_speed)"
		[ "$(cat $slot/adapter)" = $want ] || echo "E2E FAIL: slot ${slot##*/} adapter $(cat $slot/adapter) with $n functions"
		[ "$(cat $slot/power)" = $want ] || echo "E2E FAIL: slot ${slot##*/} power $(cat $slot/power) with $n functions"
		if [ $want = 0 ] && echo 1 2>/dev/null > $slot/power; then
			echo "E2E FAIL: powering the empty slot ${slot##*/} succeeded"
		fi
	done
	echo "E2E: slots checked"
fi

# Native hotplug (q35's root ports): every hotplug-capable port has its
# hotplug service bound to pciehp; then the host adds and removes a card
# behind an empty root port through QEMU's monitor, and each time the card
# shows in /sys and /proc with its BARs in /proc/iomem, and on removal all
# of it goes and /proc/iomem is as before the first insertion.
wait_devices() { # $1: "same" or "changed" against $hp_before; up to 20 s
	t=0
	while [ $t -lt 200 ]; do
		now=$(ls /sys/bus/pci/devices | tr '\n' ' ')
		if [ "$1" = same ] && [ "$now" = "$hp_before" ]; then return 0; fi
		if [ "$1" = changed ] && [ "$now" != "$hp_before" ]; then return 0; fi
		sleep 0.1
		t=$((t + 1))
	done
	return 1
}
if ls /sys/bus/pci_express/devices 2>/dev/null | grep -q ':pcie004$'; then
	for s in /sys/bus/pci_express/devices/*:pcie004; do
		[ "$(basename $(readlink $s/driver) 2>/dev/null)" = pciehp ] || echo "E2E FAIL: ${s##*/} not bound to pciehp"
	done
	for s in /sys/bus/pci_express/devices/*; do
		p=${s##*/}
		p=/sys/bus/pci/devices/${p%:pcie*}
		[ "$(basename $(readlink $p/driver) 2>/dev/null)" = pcieport ] || echo "E2E FAIL: ${p##*/} has port services but no pcieport"
	done
	# Polling mode: events come from the timer; no port service asked for an interrupt.
	if [ "$(cat /sys/module/pciehp/parameters/pciehp_poll_mode 2>/dev/null)" = Y ]; then
		grep -q pciehp /proc/interrupts && echo "E2E FAIL: pciehp requested an interrupt in polling mode"
		echo "E2E: pciehp polls"
	fi
	hp_before=$(ls /sys/bus/pci/devices | tr '\n' ' ')
	grep "0000:" /proc/iomem > /tmp/iomem.hp
	proc_lines=$(wc -l < /proc/bus/pci/devices)
	echo "E2E: hotplug ready"
	# As many cycles as the host runs (pci_info.py HOTPLUG_CYCLES).
	i=1
	for n in 1 2 3; do
		if ! wait_devices changed; then echo "E2E FAIL: hotplug $n: no device appeared"; break; fi
		new=""
		for d in $(ls /sys/bus/pci/devices); do
			case " $hp_before " in *" $d "*) ;; *) new=$d ;; esac
		done
		[ "$(cat /sys/bus/pci/devices/$new/vendor) $(cat /sys/bus/pci/devices/$new/device)" = "0x8086 0x100e" ] ||
			echo "E2E FAIL: hotplug $n: $new is not the e1000"
		b=${new#0000:}
		bus=${b%%:*}
		# The device is in sysfs as soon as it is added; its /proc entry comes
		# a moment later, when the bus adds it: up to 2 s.
		t=0
		while [ $t -lt 20 ] && ! [ -e /proc/bus/pci/$bus/${b#*:} ]; do
			sleep 0.1
			t=$((t + 1))
		done
		[ -e /proc/bus/pci/$bus/${b#*:} ] || echo "E2E FAIL: hotplug $n: no /proc/bus/pci/$bus/${b#*:}"
		grep -q "^$bus" /proc/bus/pci/devices || echo "E2E FAIL: hotplug $n: $new missing from /proc/bus/pci/devices"
		read start end flags < /sys/bus/pci/devices/$new/resource
		[ "$((start))" != 0 ] && grep -q "$(printf %x $((start)))-.*: $new" /proc/iomem ||
			echo "E2E FAIL: hotplug $n: BAR0 $start of $new not in /proc/iomem"
		echo "E2E: hp added $n"
		if ! wait_devices same; then echo "E2E FAIL: hotplug $n: $new never went"; break; fi
		grep "0000:" /proc/iomem | cmp -s - /tmp/iomem.hp || {
			echo "E2E FAIL: hotplug $n: /proc/iomem differs after removal"
			grep "0000:" /proc/iomem | diff /tmp/iomem.hp - | sed 's/^/IOMEM-DIFF /'
		}
		[ "$(wc -l < /proc/bus/pci/devices)" = "$proc_lines" ] || echo "E2E FAIL: hotplug $n: /proc/bus/pci/devices kept a line"
		[ -e /proc/bus/pci/$bus/${b#*:} ] && echo "E2E FAIL: hotplug $n: /proc/bus/pci/$bus/${b#*:} stayed"
		echo "E2E: hp removed $n"
		i=$((i + 1))
	done
	echo "E2E: hotplug checked $((i - 1))"
fi
echo "E2E: end"
while :; do sleep 1000; done
