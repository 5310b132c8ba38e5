# The boot loader's setup_data as the kernel found it: QEMU's -dtb file is
# the one record, of type 2, with the file's bytes (a copy is in the image).
mkdir -p /sys
mount -t sysfs sysfs /sys 2>/dev/null
sd=/sys/kernel/boot_params/setup_data
n=$(ls "$sd" 2>/dev/null | wc -l)
type=$(cat "$sd/0/type" 2>/dev/null)
if [ "$n" = 1 ] && [ "$type" = 0x2 ] && cmp -s "$sd/0/data" /etc/setup-data.txt; then
	echo "E2E: setup_data intact"
else
	echo "E2E FAIL: setup_data: $n records, first of type [$type], data $(wc -c <"$sd/0/data" 2>/dev/null) bytes"
fi
