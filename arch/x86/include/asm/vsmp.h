/*
 * vSMP platforms (arch/x86/kernel/vsmp_64.cpp): detected at architecture
 * set-up from their PCI control device.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* 0 when the platform routes interrupts itself and any CPU may take any. */
extern int irq_routing_comply;
int is_vsmp_box(void);
void vsmp_init(void);
void vsmp_apic_post_init(void);
/* The interrupt-flag operations of the AC-shadow protocol. */
unsigned long vsmp_save_fl(void);
void vsmp_restore_fl(unsigned long flags);
void vsmp_irq_disable(void);
void vsmp_irq_enable(void);
#ifdef __cplusplus
}
#endif
