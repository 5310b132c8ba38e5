#!/bin/sh
# /init of the PCI boots (tests/e2e/pci_info.py): prints what the kernel
# shows of every PCI function in /sys/bus/pci/devices and
# /proc/bus/pci, for the host to compare with QEMU's own "info pci".
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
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
echo "E2E: pci dump end"
echo "E2E: end"
while :; do sleep 1000; done
