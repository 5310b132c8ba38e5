# Hostile machines and command lines. Each boot either goes on with what the
# machine has or stops with a message that says why; none may hang, so the
# time-outs are short. A refusal before the kernel runs halts the machine for
# good: those runs end once "Stopped." is in the log.
set(_hostile_done "Kernel panic - not syncing: No working init found.")

# Processors without no-execute: no page-table entry may carry the bit (it is
# reserved there), from the memory map up to the page-table suites.
foreach(cpu qemu64 Nehalem)
  varno_qemu_test(NAME hostile.nonx.${cpu} QEMU_ARGS "-cpu ${cpu},-nx" TIMEOUT 60
    APPEND "ktest=mm_pgtable,mm_protect,mm_cpa,mm_vmalloc" KTEST
    EXPECT "Notice: NX \\(Execute Disable\\) protection missing in CPU!")
endforeach()

# Processors without the 16-byte compare-and-exchange (CMPXCHG16B): the slab
# fast path runs its emulation, start-up reaches its end and the slab suite
# passes.
foreach(cpu Conroe Opteron_G1)
  varno_qemu_test(NAME hostile.nocx16.${cpu} QEMU_ARGS "-cpu ${cpu}" TIMEOUT 60 APPEND "ktest=slab" KTEST)
endforeach()

# A processor without a local APIC on a machine of two (QEMU keeps an APIC
# behind it, hidden from its features, whose LINT0 the 8259 must pass): one
# processor, the tick through the 8259, and start-up reaches its end.
varno_qemu_test(NAME hostile.noapic.smp2 SMP 2 QEMU_ARGS "-cpu qemu64,-apic" TIMEOUT 60 ALLOW panic
  EXPECT "smpboot: Local APIC not detected. Using dummy APIC emulation."
         "smpboot: Total of 1 processors activated" "${_hostile_done}")

# Processors that cannot run the kernel: the real-mode set-up names what is
# missing on the serial console the command line asks for.
set(_lacks "This processor cannot run this kernel, which needs a 64-bit x86 processor. It lacks:")
foreach(case "qemu32| long mode" "486| msr pae cx8 cmov fxsr sse sse2 long mode"
             "qemu64,-sse2| sse2")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 cpu)
  list(GET case 1 lacks)
  string(REPLACE "," "_" name "${cpu}")
  varno_qemu_test(NAME hostile.cpu.${name} QEMU_ARGS "-cpu ${cpu}" TIMEOUT 60 STOP_ON "Stopped\\."
    EXPECT "^${_lacks}${lacks}\\.")
endforeach()

# Too little memory for the kernel at 16 MiB: the set-up says so before the
# boot stage copies it there. 96 MiB is enough to boot (the test image, which
# carries every suite and the test programs, needs 66 and grows with them).
foreach(mem 8 16 17 19)
  varno_qemu_test(NAME hostile.mem.${mem}M MEM ${mem}M TIMEOUT 60 STOP_ON "Stopped\\."
    EXPECT "^Not enough memory to boot: this kernel needs [0-9]+ MiB of RAM, this machine has [0-9]+ MiB\\.")
endforeach()
varno_qemu_test(NAME hostile.mem.96M MEM 96M TIMEOUT 60 ALLOW panic EXPECT "${_hostile_done}")

# "mem=" far below the RAM size (above the test image's end, which the
# limit cannot cut), with the loader's RAM disk near the top of RAM, beyond
# what the direct mapping then covers: the disk is moved below the limit,
# read through the early mapping windows, and the ACPI tables it carries
# still check out.
varno_qemu_test(NAME hostile.mem_initrd.96M MEM 256M APPEND "mem=96M" TIMEOUT 60 ALLOW panic
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/acpi_upgrade.cpio
  EXPECT "Move RAMDISK from \\[mem 0x0[0-9a-f]{7}-0x0[0-9a-f]{7}\\] to \\[mem 0x0[0-5][0-9a-f]{6}-0x0[0-9a-f]{7}\\]"
         "ACPI: Table Upgrade: install \\[SSDT-VARNO -TESTSSDT\\]$" "${_hostile_done}")

# Early consoles at addresses no UART can have are refused with a message
# (port I/O past the port space would be cut to 16 bits and poll another
# device for ever; memory beyond the physical address space or registers
# across the one mapped page would fault), and a sane one after a refused
# one still works.
foreach(case "io|earlycon=uart,io,0xffffffff,0|earlycon: I/O port 0xffffffff: the UART's registers do not fit below port 0xffff, not used"
             "mmio|earlycon=uart,mmio,0xfffffffffffff000,115200 earlycon=uart,io,0x3f8,115200|earlycon: MMIO address 0xfffffffffffff000 is beyond the physical address space \\(it ends at 0x[0-9a-f]+\\), not used|earlycon: uart0 at I/O port 0x3f8 \\(options '115200'\\)"
             "mmio32_page_end|earlycon=uart,mmio32,0xfed00ff0|earlycon: MMIO address 0xfed00ff0: the UART's registers cross a page boundary, not used")
  string(REPLACE "|" ";" case "${case}")
  list(POP_FRONT case name option)
  varno_qemu_test(NAME hostile.earlycon.${name} TIMEOUT 60 APPEND "${option}" ALLOW panic
    EXPECT ${case} "${_hostile_done}")
endforeach()

# A panic before start-up first enabled interrupts keeps them off: the
# firmware's 8259 still delivers its timer on an exception vector, which
# would end the log with an early exception report instead of the panic.
varno_qemu_test(NAME hostile.early_panic TIMEOUT 60 APPEND "memmap=exactmap panic=0" ALLOW panic
  STOP_ON "end Kernel panic - not syncing: Invalid user supplied memory map"
  EXPECT "Kernel panic - not syncing: Invalid user supplied memory map"
  REJECT "early exception")

# Malformed "memmap=" pieces are reported and change nothing; RAM the firmware
# does not know of is not added.
foreach(case "garbage|memmap=garbage ignored: no size"
             "k|memmap=k ignored: no size"
             "Mfoo|memmap=Mfoo ignored: no size"
             "0|memmap=0 ignored: a limit of 0 leaves no RAM"
             "64M%0x1000000|memmap=64M%0x1000000 ignored: '%' is none of @ # \\$ !"
             "1G@|memmap=1G@ ignored: no start address after '@'"
             "1G@8G|memmap=: \\[mem 0x0000000200000000-0x000000023fffffff\\] is not in the firmware map, not added as RAM"
             "99999G@0|memmap=: \\[mem 0x[0-9a-f]{16}-0x000061a7bfffffff\\] is not in the firmware map, not added as RAM")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 value)
  list(GET case 1 said)
  string(MAKE_C_IDENTIFIER "${value}" name)
  varno_qemu_test(NAME hostile.memmap.${name} TIMEOUT 60 APPEND "memmap=${value}" ALLOW panic
    EXPECT "e820: ${said}$" "${_hostile_done}"
    REJECT "alloc_low_pages: ran out of memory")
endforeach()

# A "memmap=" range that runs past the top of the address space ends there:
# the map stays valid (no "Invalid user supplied memory map") and start-up
# reaches its end with the range reserved.
varno_qemu_test(NAME hostile.memmap.past_top TIMEOUT 60 APPEND "memmap=0xffffffffffffffff\$4G" ALLOW panic
  EXPECT "user: \\[mem 0x[0-9a-f]{16}-0xfffffffffffffffe\\] reserved$" "${_hostile_done}"
  REJECT "Invalid user supplied memory map")

# A bogus "lpj=" makes every busy-wait short; the boot timer check times its
# window on the TSC and is not fooled into giving up on a working timer.
foreach(smp 1 2)
  varno_qemu_test(NAME hostile.lpj1.smp${smp} SMP ${smp} TIMEOUT 60 APPEND "lpj=1" ALLOW panic
    EXPECT "Calibrating delay loop \\(skipped\\) preset value.. 0.00 BogoMIPS \\(lpj=1\\)"
           "smpboot: Total of ${smp} processors activated" "${_hostile_done}"
    REJECT "IO-APIC \\+ timer doesn't work")
endforeach()

# Secondary processors take the loop count the TSC's known rate gives instead
# of timing the delay loop against the tick, each for several ticks.
varno_qemu_test(NAME hostile.smp8_calibration SMP 8 TIMEOUT 90 ALLOW panic
  EXPECT "Calibrating delay loop \\(skipped\\), value calculated using timer frequency"
         "smpboot: Total of 8 processors activated" "${_hostile_done}"
  REJECT "calibrate_delay_direct\\(\\)" "Calibrating delay using timer specific routine"
         "Calibrating delay loop\\.\\.\\.")
