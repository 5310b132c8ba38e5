# Interrupt vectors and the 8259 in the running kernel; the boot-time
# interrupt-controller dump with "apic=debug".
varno_qemu_test(NAME ktest.vector APPEND "ktest=vector apic=debug loglevel=8" KTEST
  EXPECT "printing PIC contents" EXPECT "\\.\\.\\. PIC  IMR: [0-9a-f]{4}")
