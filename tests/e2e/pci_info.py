#!/usr/bin/env python3
"""What the kernel shows of the PCI hierarchy against QEMU's own view.

Boots kernimg on the given machine with extra devices (a PCI-to-PCI bridge
with a device behind it, a PCI Express root port with an e1000 behind it on
q35, pci-testdev functions), lets /init (init/pci-dump.sh) print every
function's /sys/bus/pci/devices entry and /proc/bus/pci/devices, then asks
QEMU's monitor for "info pci" and compares: the same bus:device.function
list, vendor, device and class, subsystem IDs, every BAR QEMU reports
mapped (start and end, I/O or memory, 64-bit), the bridge bus numbers and
windows, the /proc/bus/pci/devices lines, and the per-function
/proc/bus/pci/BB/DD.F file reading the same bytes as sysfs "config".
The e1000's sysfs "rom", once enabled, reads the start of QEMU's ROM file.
On pc the 8250 glue binds QEMU's PCI serial card and gives it a port at its
BAR. Then a test driver module (tests/modules/pci_msi_test.cpp) binds QEMU's
edu device with one MSI vector: its interrupts arrive and are counted in
/proc/interrupts, and the vector goes with the driver; an override naming
another driver keeps it off the device. Last, every bridge and test
function is removed through sysfs and found again by a rescan, at the
same place with the same resources; the other per-function files
("boot_vga", "numa_node", "msi_bus", "d3cold_allowed", the DMA mask
widths ...) read and take what they should, and one bus is rescanned
through its pci_bus entry and through a function's own "rescan". Debian's lspci -vvv in the guest
lists the same functions, IDs, BARs and bridge buses as QEMU, and on q35
the root ports with their error-reporting capability and driver, and the
card behind rp1 in physical slot 0. On q35 the host then adds an e1000
behind the empty root port rp2 and removes it again through the monitor,
a few times: each time the guest sees it in /sys, /proc/bus/pci and
/proc/iomem, and after removal finds all three as before. Before that,
on q35, errors are injected into the root ports through the monitor: a
non-fatal one into rp1, whose e1000 has no driver to recover it, then a
non-fatal and a fatal one into the empty rp2; the kernel reports each with
its severity, layer, agent and status bits, gives up on rp1 and recovers
rp2 both times (the fatal one through a link reset). Each root port's
slot is in /sys/bus/pci/slots with its address, card presence and power,
and the empty one refuses to be powered on. The e1000 behind rp1 is reset
through its "reset" file (by its slot) and keeps its BARs and command
register; a function without a reset method has no such file. (QEMU forwards no
correctable error message to a root port, so none is injected.)

  pci_info.py --machine q35|pc [--smp N] --kernel KERNIMG --initrd IMAGE --log LOG
"""
import argparse
import hashlib
import os
import re
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_monitor import Monitor, faults, without_kernel_lines  # noqa: E402
from shell_session import report  # noqa: E402

DEVICES = {
    "q35": ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x5",
            "-device", "e1000,bus=rp1",
            "-device", "pci-bridge,id=br1,chassis_nr=2,addr=0x6",
            "-device", "pci-testdev,bus=br1,addr=0x3",
            "-device", "pci-testdev,addr=0x7",
            "-device", "edu,addr=0x8",
            "-device", "pcie-root-port,id=rp2,bus=pcie.0,chassis=3,addr=0x9",
            # Root-port hotplug through the slot registers, not firmware.
            "-global", "ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off"],
    "pc": ["-device", "pci-bridge,id=br1,chassis_nr=2,addr=0x6",
           "-device", "pci-testdev,bus=br1,addr=0x3",
           "-device", "e1000,bus=br1,addr=0x4",
           "-device", "pci-testdev,addr=0x7",
           "-device", "edu,addr=0x8",
           "-device", "pci-serial,addr=0x9"],
}

IORESOURCE_IO = 0x100
IORESOURCE_MEM = 0x200
IORESOURCE_MEM_64 = 0x100000
NO_ADDRESS = 0xffffffffffffffff
IORESOURCE_ROM_SHADOW = 0x2
IORESOURCE_PCI_FIXED = 0x10
# The ports of the two channels of an IDE controller in compatibility mode, by BAR.
LEGACY_IDE = {0: (0x1f0, 0x1f7), 1: (0x3f6, 0x3f6), 2: (0x170, 0x177), 3: (0x376, 0x376)}
# Where QEMU finds the e1000's boot ROM ("efi-e1000.rom").
ROM_FILES = ["/usr/lib/ipxe/qemu/efi-e1000.rom", "/usr/share/qemu/efi-e1000.rom"]
# Cards added behind the empty root port rp2 and removed again, on q35 (the
# guest's loop in init/pci-dump.sh runs as many). Each removal waits out the
# slot's 5 s attention-button grace and 1 s of power-off settling.
HOTPLUG_CYCLES = 3
# Errors injected on q35 (monitor command, after which guest or kernel line).
AER_STEPS = [
    (b"E2E: aer ready", "pcie_aer_inject_error rp1 0x100000"),   # unsupported request, non-fatal
    (b"AER: Device recovery failed", "pcie_aer_inject_error rp2 0x1000"),  # poisoned TLP, non-fatal
    (b"AER: Device recovery successful", "pcie_aer_inject_error rp2 0x40000"),  # malformed TLP, fatal
]
# What the kernel must print for them: (text, times).
AER_LINES = [
    (b"0000:00:05.0: AER: Uncorrected (Non-Fatal) error received: id=0028", 1),
    (b"0000:00:05.0: PCIe Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer, "
     b"id=0028(Requester ID)", 1),
    (b"0000:00:05.0:    [20] Unsupported Request", 1),
    (b"0000:00:05.0: AER: Device recovery failed", 1),
    (b"0000:00:09.0: AER: Uncorrected (Non-Fatal) error received: id=0048", 1),
    (b"0000:00:09.0: PCIe Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer, "
     b"id=0048(Receiver ID)", 1),
    (b"0000:00:09.0:    [12] Poisoned TLP", 1),
    (b"0000:00:09.0: AER: Uncorrected (Fatal) error received: id=0048", 1),
    (b"0000:00:09.0: PCIe Bus Error: severity=Uncorrected (Fatal), type=Transaction Layer, "
     b"id=0048(Receiver ID)", 1),
    (b"0000:00:09.0:    [18] Malformed TLP", 1),
    (b"0000:00:09.0: AER: Device recovery successful", 2),
]


def parse_info_pci(text):
    """{(bus, dev, fn): record} from the monitor's "info pci"."""
    funcs = {}
    cur = None
    for line in text.splitlines():
        m = re.match(r"\s*Bus\s+(\d+), device\s+(\d+), function (\d+):", line)
        if m:
            cur = {"bars": {}, "ids": None, "subsys": None, "windows": {}}
            funcs[tuple(int(x) for x in m.groups())] = cur
            continue
        if cur is None:
            continue
        m = re.search(r"(?:PCI device|Class \w+: PCI device) ([0-9a-f]{4}):([0-9a-f]{4})", line)
        if m and cur["ids"] is None:
            cur["ids"] = (int(m.group(1), 16), int(m.group(2), 16))
            continue
        m = re.search(r"PCI subsystem ([0-9a-f]{4}):([0-9a-f]{4})", line)
        if m:
            cur["subsys"] = (int(m.group(1), 16), int(m.group(2), 16))
            continue
        m = re.search(r"BAR(\d+): (I/O|32 bit|64 bit)(?: prefetchable)? (?:memory )?at (0x[0-9a-f]+) \[(0x[0-9a-f]+)\]",
                      line)
        if m:
            cur["bars"][int(m.group(1))] = (m.group(2), int(m.group(3), 16), int(m.group(4), 16))
            continue
        m = re.search(r"(secondary|subordinate) bus (\d+)", line)
        if m:
            cur[m.group(1)] = int(m.group(2))
            continue
        m = re.search(r"(IO|memory|prefetchable memory) range \[(0x[0-9a-f]+), (0x[0-9a-f]+)\]", line)
        if m:
            cur["windows"][m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
    return funcs


def parse_guest(buf):
    """The records /init printed: sysfs identity, resources, config heads, proc lines."""
    text = without_kernel_lines(buf).decode(errors="replace")
    sysfs, res, cfg, procfile, sizes, proc = {}, {}, {}, {}, {}, []
    for line in text.splitlines():
        f = line.split()
        if not f:
            continue
        if f[0] == "PCI-SYS" and len(f) == 8:
            sysfs[f[1]] = [int(x, 0) for x in f[2:]]
        elif f[0] == "PCI-RES" and len(f) == 6:
            res.setdefault(f[1], {})[int(f[2])] = tuple(int(x, 16) for x in f[3:])
        elif f[0] == "PCI-CFG":
            cfg[f[1]] = bytes(int(x, 16) for x in f[2:])
        elif f[0] == "PCI-PROCFILE" and len(f) == 3:
            procfile[f[1]] = f[2]
        elif f[0] == "PCI-SIZE" and len(f) == 4:
            sizes[f[1]] = (int(f[2]), int(f[3]))
        elif f[0] == "PCI-PROC":
            proc.append(f[1:])
    return sysfs, res, cfg, procfile, sizes, proc


def name_of(key):
    return "0000:%02x:%02x.%d" % key


def compare(qemu, guest):
    sysfs, res, cfg, procfile, sizes, proc = guest
    failures = []
    qnames = {name_of(k): k for k in qemu}
    if set(qnames) != set(sysfs):
        failures.append(f"functions differ: QEMU {sorted(qnames)}, /sys {sorted(sysfs)}")
    for name, key in sorted(qnames.items()):
        q = qemu[key]
        if name not in sysfs:
            continue
        vendor, device, class_, subvendor, subdevice, _irq = sysfs[name]
        if q["ids"] != (vendor, device):
            failures.append(f"{name}: IDs {vendor:04x}:{device:04x}, QEMU {q['ids']}")
        if q["subsys"] and class_ >> 8 != 0x0604 and q["subsys"] != (subvendor, subdevice):
            failures.append(f"{name}: subsystem {subvendor:04x}:{subdevice:04x}, QEMU {q['subsys']}")
        head = cfg.get(name, b"")
        if len(head) < 16 or int.from_bytes(head[0:2], "little") != vendor or \
                int.from_bytes(head[9:12], "little") != class_:
            failures.append(f"{name}: config file head {head.hex()} does not give its IDs and class")
        if procfile.get(name) != "same":
            failures.append(f"{name}: /proc/bus/pci file {procfile.get(name)} from sysfs config")
        rs = res.get(name, {})
        for bar, (kind, start, end) in q["bars"].items():
            if start == NO_ADDRESS:
                continue
            got = rs.get(bar)
            if not got:
                failures.append(f"{name}: BAR{bar} missing from sysfs resource")
                continue
            gstart, gend, flags = got
            want_flag = IORESOURCE_IO if kind == "I/O" else IORESOURCE_MEM
            if (gstart, gend) != (start, end) or not flags & want_flag or \
                    bool(flags & IORESOURCE_MEM_64) != (kind == "64 bit"):
                failures.append(f"{name}: BAR{bar} {gstart:#x}-{gend:#x} flags {flags:#x}, "
                                f"QEMU {kind} {start:#x}-{end:#x}")
        for bar, (gstart, gend, flags) in rs.items():
            if bar == 6 and flags & IORESOURCE_ROM_SHADOW and class_ >> 8 == 0x0300:
                continue  # the boot display's ROM is the firmware's copy at 0xc0000
            if class_ >> 8 == 0x0101 and LEGACY_IDE.get(bar) == (gstart, gend) and flags & IORESOURCE_PCI_FIXED \
                    and not class_ & (1 if bar < 2 else 4):
                continue  # an IDE channel in compatibility mode decodes the legacy ports, whatever its BARs say
            if bar <= 6 and flags and gstart and bar not in q["bars"]:
                failures.append(f"{name}: BAR{bar} {gstart:#x}-{gend:#x} that QEMU does not have")
        # Bridge windows: resources 13 (I/O), 14 (memory), 15 (prefetchable).
        for idx, kind in ((13, "IO"), (14, "memory"), (15, "prefetchable memory")):
            w = q["windows"].get(kind)
            if w and w[0] <= w[1]:
                got = rs.get(idx)
                if not got or (got[0], got[1]) != w:
                    failures.append(f"{name}: bridge window {kind} {got}, QEMU {w[0]:#x}-{w[1]:#x}")
    # /proc/bus/pci/devices: one line per function, agreeing with sysfs.
    seen = set()
    for f in proc:
        if len(f) < 17:
            failures.append(f"short /proc/bus/pci/devices line {f}")
            continue
        bus, devfn = int(f[0][:2], 16), int(f[0][2:], 16)
        name = "0000:%02x:%02x.%d" % (bus, devfn >> 3, devfn & 7)
        seen.add(name)
        if name not in sysfs:
            failures.append(f"/proc/bus/pci/devices names {name}, which /sys does not")
            continue
        vendor, device = sysfs[name][0], sysfs[name][1]
        if int(f[1], 16) != (vendor << 16 | device):
            failures.append(f"/proc/bus/pci/devices {name}: IDs {f[1]}")
        for bar in range(7):
            start, end, flags = res.get(name, {}).get(bar, (0, 0, 0))
            want_start = (start | (flags & 0xf)) if flags else (flags & 0xf)
            want_size = end - start + 1 if flags and start < end else 0
            if int(f[3 + bar], 16) != want_start or int(f[10 + bar], 16) != want_size:
                failures.append(f"/proc/bus/pci/devices {name}: BAR{bar} {f[3 + bar]} {f[10 + bar]}, "
                                f"sysfs {start:#x}-{end:#x}")
    if seen != set(sysfs):
        failures.append(f"/proc/bus/pci/devices lists {sorted(seen)}, /sys {sorted(sysfs)}")
    return failures


SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def parse_lspci(buf):
    """{name: record} from the guest's "lspci -vvv -nn -D" (lines marked LSPCI)."""
    text = without_kernel_lines(buf).decode(errors="replace")
    funcs = {}
    cur = None
    for line in text.splitlines():
        if not line.startswith("LSPCI "):
            continue
        line = line[6:]
        m = re.match(r"([0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.\d) .*\[([0-9a-f]{4})\]: .*\[([0-9a-f]{4}):([0-9a-f]{4})\]",
                     line)
        if m:
            cur = {"class": int(m.group(2), 16), "ids": (int(m.group(3), 16), int(m.group(4), 16)),
                   "regions": {}, "caps": [], "driver": None, "slot": None}
            funcs[m.group(1)] = cur
            continue
        if cur is None:
            continue
        m = re.match(r"\s+Region (\d): (Memory|I/O ports) at ([0-9a-f]+) (?:\((64|32)-bit[^)]*\) )?\[size=(\d+)([KMG]?)\]",
                     line)
        if m:
            cur["regions"][int(m.group(1))] = (m.group(2), int(m.group(3), 16),
                                              int(m.group(5)) * SIZE_UNITS[m.group(6)], m.group(4))
            continue
        m = re.match(r"\s+Bus: primary=([0-9a-f]+), secondary=([0-9a-f]+), subordinate=([0-9a-f]+)", line)
        if m:
            cur["secondary"], cur["subordinate"] = int(m.group(2), 16), int(m.group(3), 16)
            continue
        m = re.match(r"\s+Capabilities: \[[0-9a-f]+(?: v\d+)?\] (.*)", line)
        if m:
            cur["caps"].append(m.group(1))
            continue
        m = re.match(r"\s+Kernel driver in use: (\S+)", line)
        if m:
            cur["driver"] = m.group(1)
            continue
        m = re.match(r"\s+Physical Slot: (\S+)", line)
        if m:
            cur["slot"] = m.group(1)
    return funcs


def compare_lspci(qemu, lspci, machine):
    """lspci's functions, IDs, BARs and bridge buses against QEMU's; the services of q35's root ports."""
    failures = []
    qnames = {name_of(k): k for k in qemu}
    if set(qnames) != set(lspci):
        return [f"lspci lists {sorted(lspci)}, QEMU {sorted(qnames)}"]
    for name, key in sorted(qnames.items()):
        q, g = qemu[key], lspci[name]
        if q["ids"] != g["ids"]:
            failures.append(f"lspci {name}: IDs {g['ids']}, QEMU {q['ids']}")
        for bar, (kind, start, end) in q["bars"].items():
            if start == NO_ADDRESS:
                continue
            got = g["regions"].get(bar)
            want_kind = "I/O ports" if kind == "I/O" else "Memory"
            if not got or (got[0], got[1], got[2]) != (want_kind, start, end - start + 1) or \
                    (kind == "64 bit") != (got[3] == "64"):
                failures.append(f"lspci {name}: region {bar} {got}, QEMU {kind} {start:#x}-{end:#x}")
        for kind in ("secondary", "subordinate"):
            if kind in q and g.get(kind) != q[kind]:
                failures.append(f"lspci {name}: {kind} bus {g.get(kind)}, QEMU {q[kind]}")
        if machine == "q35" and g["class"] == 0x0604 and g["ids"] == (0x1b36, 0x000c):
            if not any(c.startswith("Advanced Error Reporting") for c in g["caps"]):
                failures.append(f"lspci {name}: no error-reporting capability in {g['caps']}")
            if g["driver"] != "pcieport":
                failures.append(f"lspci {name}: driver {g['driver']}, not pcieport")
    if machine == "q35":
        behind = [n for n, g in lspci.items() if n.startswith("0000:01:00.")]
        if not behind or lspci[behind[0]]["slot"] != "0":
            failures.append(f"lspci: the card behind rp1 shows physical slot "
                            f"{lspci[behind[0]]['slot'] if behind else None}, not 0")
    return failures


def check_roms(buf):
    """The e1000's ROM read through sysfs is the start of QEMU's ROM file for it."""
    text = without_kernel_lines(buf).decode(errors="replace")
    roms = [line.split() for line in text.splitlines() if line.startswith("PCI-ROM ")]
    if not roms:
        return ["the ROM checks did not run"]
    failures = []
    image = next((p for p in ROM_FILES if os.path.exists(p)), None)
    for f in roms:
        if len(f) != 6:
            failures.append(f"short ROM line {f}")
            continue
        size = int(f[2])
        if image:
            with open(image, "rb") as rom:
                data = rom.read()
            if size > len(data) or hashlib.md5(data[:size]).hexdigest() != f[4]:
                failures.append(f"{f[1]}: {size} ROM bytes read are not the start of {image} ({len(data)} bytes)")
    return failures


def wait_slot_free(m):
    """The guest sees a card go before the slot is powered off and QEMU lets go of it: wait for QEMU."""
    until = time.time() + 15
    while re.search(r'id "hp\d+"', m.cmd("info pci")) and time.time() < until:
        time.sleep(0.2)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--machine", choices=sorted(DEVICES), required=True)
    ap.add_argument("--smp", type=int, default=1)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=int, default=200)
    ap.add_argument("--append", default="", help="further kernel options")
    args = ap.parse_args()

    mon = os.path.join(tempfile.mkdtemp(prefix="varno-pci-"), "monitor.sock")
    cmd = ["qemu-system-x86_64", "-M", args.machine, "-m", "512M", "-smp", str(args.smp), "-accel", "tcg",
           "-cpu", "max", "-display", "none", "-no-reboot", "-serial", "stdio",
           "-monitor", f"unix:{mon},server=on,wait=off",
           "-kernel", args.kernel, "-initrd", args.initrd,
           "-append", ("earlyprintk=serial console=ttyS0 panic=-1 " + args.append).strip()] + DEVICES[args.machine]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    buf = b""
    info = ""
    deadline = time.time() + args.timeout
    # The next monitor command of the hotplug cycles, once the guest printed what it waits after.
    steps = list(AER_STEPS) if args.machine == "q35" else []
    for n in range(1, HOTPLUG_CYCLES + 1):
        steps.append((b"E2E: hotplug ready" if n == 1 else b"E2E: hp removed %d" % (n - 1),
                      "device_add e1000,bus=rp2,id=hp%d" % n))
        steps.append((b"E2E: hp added %d" % n, "device_del hp%d" % n))
    try:
        while time.time() < deadline and b"E2E: end" not in buf:
            r, _, _ = select.select([proc.stdout], [], [], 0.5)
            if r:
                data = os.read(proc.stdout.fileno(), 65536)
                if not data:
                    break
                buf += data
            while steps and steps[0][0] in buf:
                with Monitor(mon) as m:
                    if steps[0][1].startswith("device_add"):
                        wait_slot_free(m)
                    answer = m.cmd(steps[0][1])
                if "rror" in answer.replace("pcie_aer_inject_error", ""):
                    buf += b"\nE2E FAIL: monitor " + steps[0][1].encode() + b": " + answer.encode() + b"\n"
                steps.pop(0)
        if b"E2E: pci dump end" in buf:
            with Monitor(mon) as m:
                wait_slot_free(m)
                info = m.cmd("info pci")
    finally:
        proc.kill()
        proc.wait()
        os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)
        with open(args.log, "wb") as f:
            f.write(buf)
            f.write(b"\n===== info pci =====\n" + info.encode())

    failures = []
    if b"E2E: pci dump end" not in buf:
        failures.append("the guest never finished its listing")
    else:
        qemu = parse_info_pci(info)
        if not qemu:
            failures.append("no function in QEMU's info pci")
        failures += compare(qemu, parse_guest(buf))
        if b"E2E: lspci status" in buf:
            if b"E2E: lspci status 0" not in buf:
                failures.append("lspci failed")
            failures += compare_lspci(qemu, parse_lspci(buf), args.machine)
        elif os.path.exists("/usr/bin/lspci"):
            failures.append("the guest has no lspci although the build machine has")
    if b"E2E: msi checked" not in buf:
        failures.append("the MSI checks did not run")
    failures += check_roms(buf)
    for step in (b"config writes", b"override", b"rescan", b"attributes"):
        if b"E2E: " + step + b" checked" not in buf:
            failures.append(f"the {step.decode()} checks did not run")
    if args.machine == "q35" and b"E2E: hotplug checked %d" % HOTPLUG_CYCLES not in buf:
        failures.append(f"the hotplug checks did not run {HOTPLUG_CYCLES} cycles")
    if args.machine == "q35":
        if b"E2E: aer checked" not in buf:
            failures.append("the error-reporting checks did not run")
        if b"E2E: slots checked" not in buf:
            failures.append("the slot checks did not run")
        # Both root ports have physical slot number 0: the second slot's name is made unique.
        names = sorted(m.decode() for m in re.findall(rb"PCI-SLOT (\S+) ", without_kernel_lines(buf)))
        if names != ["0", "0-1"]:
            failures.append(f"slot names {names}, not ['0', '0-1']")
        for text, times in AER_LINES:
            if buf.count(text) != times:
                failures.append(f"{text.decode()!r} printed {buf.count(text)} times, not {times}")
    if "pciehp.pciehp_poll_mode=1" in args.append and b"E2E: pciehp polls" not in buf:
        failures.append("pciehp is not in polling mode")
    want_resets = 1 if args.machine == "q35" else 0
    if b"E2E: reset checked %d" % want_resets not in buf:
        failures.append(f"the reset checks did not reset {want_resets} function(s)")
    if args.machine == "pc" and b"E2E: pci serial checked ttyS" not in buf:
        failures.append("the PCI serial card was not checked")
    failures += [line.decode(errors="replace") for line in re.findall(rb"E2E FAIL[^\r\n]*", buf)]
    failures += faults(buf)
    return report(failures, args.log)


if __name__ == "__main__":
    sys.exit(main())
