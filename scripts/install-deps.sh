#!/bin/sh
# Installs what building, booting and testing need (Debian packages).
set -eu
# Without recommends: qemu-system-x86 would bring the GUI front ends and ~170
# packages; booting with -kernel needs only SeaBIOS and the option ROMs of
# qemu-system-data and ipxe-qemu, which it depends on. musl-tools builds the
# user test programs (musl-gcc -static). gzip, bzip2, xz-utils, lzop and lz4
# make the decompressor tests' streams; dpkg-dev unpacks the compression
# libraries' source packages (fetch-decompress-deps.sh, below).
PKGS="cmake ninja-build g++ binutils python3 ccache qemu-system-x86 googletest libgtest-dev libbenchmark-dev zlib1g-dev seabios musl-tools gzip bzip2 xz-utils lzop lz4 dpkg-dev"
# gcc-multilib builds the 32-bit i386 and x32 test programs against Debian's C
# library (gcc -m32 / -mx32 -static; cmake/user_programs.cmake).
PKGS="$PKGS gcc-multilib"
# busybox-static and cpio make the initial RAM file system that ./run.sh and
# the end-to-end tests boot with.
PKGS="$PKGS busybox-static cpio"
# Debian's own dynamically linked programs the end-to-end tests run with their
# libraries: bash, python3 with a part of its test suite, stress-ng, the
# real-time tests (cyclictest, hackbench, pi_stress) and strace.
PKGS="$PKGS bash python3.11 libpython3.11-testsuite stress-ng rt-tests strace"
# auditctl (auditd) adds and lists audit rules in e2e.pseudofs; its daemon is
# never started there.
PKGS="$PKGS auditd"
# keyutils: keyctl and request-key work on the key service in e2e.pseudofs.
PKGS="$PKGS keyutils"
# trinity, the system call fuzzer of the soak boot e2e.soak.trinity.
PKGS="$PKGS trinity"
# iperf3 measures TCP and UDP over the loopback device in e2e.tcp_http and e2e.tcp_http_smp4.
PKGS="$PKGS iperf3"
# sfdisk and sgdisk write the partition tables the block suite copies onto its disks.
PKGS="$PKGS fdisk gdisk"
# lspci (pciutils) lists the guest's PCI functions in e2e.pci_q35 and e2e.pci_pc.
PKGS="$PKGS pciutils"
# fio drives the block layer with verified I/O through every engine in e2e.fio.
PKGS="$PKGS fio"
PKGS="$PKGS iproute2 tcpdump socat"
# i2cdetect, i2cget and i2cdump (i2c-tools) read the SMBus of q35 in e2e.i2c.
PKGS="$PKGS i2c-tools"
# swtpm, the software TPM behind QEMU's tpm-tis device in e2e.tpm and e2e.tpm12.
PKGS="$PKGS swtpm"
# "gui": QEMU's window front ends, for ./run.sh -vga.
if [ "${1:-}" = gui ]; then PKGS="$PKGS qemu-system-gui"; fi
missing=""
for p in $PKGS; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
	SUDO=""
	[ "$(id -u)" -eq 0 ] || SUDO="sudo"
	echo "Installing:$missing"
	$SUDO apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
# The sources of zlib, xz-utils, lzo2 and lz4 the kernel links, into their
# cache (nothing to do, and no network, once they are there).
sh "$(dirname "$0")/fetch-decompress-deps.sh"
