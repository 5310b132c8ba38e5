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
