/*
 * The interrupt vector map: exceptions below 0x20, device vectors from 0x20,
 * system vectors counted down from 0xff. Usable from assembly.
 */
#pragma once

#define NR_VECTORS            256

#define NMI_VECTOR            0x02
#define MCE_VECTOR            0x12

#define FIRST_EXTERNAL_VECTOR 0x20
/* The first device vector is taken by the vector-move clean-up IPI. */
#define IRQ_MOVE_CLEANUP_VECTOR FIRST_EXTERNAL_VECTOR

#define IA32_SYSCALL_VECTOR   0x80

/* Legacy interrupt n is delivered on vector 0x30 + n at boot. */
#define ISA_IRQ_VECTOR(irq)   (((FIRST_EXTERNAL_VECTOR + 16) & ~15) + (irq))

#define SPURIOUS_APIC_VECTOR          0xff
#define ERROR_APIC_VECTOR             0xfe
#define RESCHEDULE_VECTOR             0xfd
#define CALL_FUNCTION_VECTOR          0xfc
#define CALL_FUNCTION_SINGLE_VECTOR   0xfb
#define THERMAL_APIC_VECTOR           0xfa
#define THRESHOLD_APIC_VECTOR         0xf9
#define REBOOT_VECTOR                 0xf8
#define X86_PLATFORM_IPI_VECTOR       0xf7
#define IRQ_WORK_VECTOR               0xf6
#define UV_BAU_MESSAGE                0xf5
#define DEFERRED_ERROR_VECTOR         0xf4
#define HYPERVISOR_CALLBACK_VECTOR    0xf3
#define POSTED_INTR_VECTOR            0xf2
#define POSTED_INTR_WAKEUP_VECTOR     0xf1
#define LOCAL_TIMER_VECTOR            0xef

#define FIRST_SYSTEM_VECTOR   LOCAL_TIMER_VECTOR
#define NR_EXTERNAL_VECTORS   (FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR)
/* Device-vector entry stubs: one per vector from 0x20 up to 0xee. */
#define NR_IRQ_ENTRY_STUBS    (FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR)
#define IRQ_ENTRY_STUB_SIZE   8

#define NR_IRQS_LEGACY        16
