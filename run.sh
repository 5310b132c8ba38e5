#!/bin/sh
# Builds kernimg and boots it under QEMU with the serial console on this
# terminal. Extra arguments go to the kernel command line.
#   ./run.sh [-smp N] [kernel options...]
set -eu
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kernimg
SMP=1
if [ "${1:-}" = "-smp" ]; then SMP=$2; shift 2; fi
# KVM only where the processor exposes hardware virtualisation (a software
# /dev/kvm is far slower than TCG); VARNO_ACCEL=kvm|tcg overrides.
ACCEL="-accel tcg -cpu max"
if [ "${VARNO_ACCEL:-}" = kvm ] || { [ -z "${VARNO_ACCEL:-}" ] && [ -r /dev/kvm ] && [ -w /dev/kvm ] &&
	grep -qwE 'vmx|svm' /proc/cpuinfo; }; then
	ACCEL="-accel kvm -cpu host,-arch-capabilities"
fi
exec qemu-system-x86_64 $ACCEL -m 512M -smp "$SMP" -kernel build/kernimg \
	-append "earlyprintk=serial console=ttyS0 $*" -nographic -no-reboot \
	-device isa-debug-exit,iobase=0xf4,iosize=0x04
