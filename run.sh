#!/bin/sh
# Builds kernimg and the busybox initramfs (build/initramfs.img) and boots
# them under QEMU with the serial console on this terminal: the kernel runs
# the initramfs's /init, which gives the console a busybox shell. Extra
# arguments go to the kernel command line.
#   ./run.sh [-smp N] [-vga] [kernel options...]
# -vga opens QEMU's window as well: the PC's screen, where the kernel log and
# a busybox shell on each of tty1 and tty2 show (Alt+F1, Alt+F2 switch), and
# the keyboard typed into the window reaches them; the serial shell stays on
# this terminal. It needs a desktop session and installs Debian's
# qemu-system-gui (GTK) for the window.
# The production image has no in-kernel tests: with "kbench", "kbench=..." or "ktest=..."
# among the options it builds and boots the test image (kernimg-test) instead.
set -eu
cd "$(dirname "$0")"
SMP=1 GUI=
while :; do
	case "${1:-}" in
	-smp) SMP=$2; shift 2 ;;
	-vga) GUI=1; shift ;;
	*) break ;;
	esac
done
if [ -n "$GUI" ]; then
	scripts/install-deps.sh gui
	# Kernel messages on both; /dev/console (the last one named) stays the serial line.
	SCREEN="-serial mon:stdio" CONSOLES="console=tty0 console=ttyS0"
else
	scripts/install-deps.sh
	SCREEN="-nographic" CONSOLES="console=ttyS0"
fi
TARGET=kernimg IMAGE=build/kernimg
case " $* " in
*" kbench "* | *" kbench="* | *" ktest="*) TARGET=kernimg_test IMAGE=build/kernimg-test ;;
esac
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target "$TARGET" initramfs
# KVM only where the processor exposes hardware virtualisation (a software
# /dev/kvm is far slower than TCG); VARNO_ACCEL=kvm|tcg overrides.
# Under TCG without the fast-strings bit: the emulator runs a byte string
# move or store (rep movsb/stosb) one byte per step, seven times slower than
# the quadword form, and without the bit the kernel and the C library use
# the quadword forms and plain loops (start-up to the shell 0.5 s sooner).
ACCEL="-accel tcg -cpu max,-erms,-fsrm"
if [ "${VARNO_ACCEL:-}" = kvm ] || { [ -z "${VARNO_ACCEL:-}" ] && [ -r /dev/kvm ] && [ -w /dev/kvm ] &&
	grep -qwE 'vmx|svm' /proc/cpuinfo; }; then
	ACCEL="-accel kvm -cpu host,-arch-capabilities"
fi
exec qemu-system-x86_64 $ACCEL -m 512M -smp "$SMP" -kernel "$IMAGE" -initrd build/initramfs.img \
	-append "earlyprintk=serial $CONSOLES $*" $SCREEN -no-reboot \
	-device isa-debug-exit,iobase=0xf4,iosize=0x04
