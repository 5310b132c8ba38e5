/* Per-CPU area set-up shared by the first-chunk builders of arch/x86/kernel. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
extern int nr_node_ids;

/* Load this processor's own GDT copy and point GS at its per-CPU area. */
void switch_to_new_gdt(int cpu);
/*
 * Fills the per-CPU area of @cpu once __per_cpu_offset[cpu] is known: its
 * this_cpu_off and cpu_number, its interrupt stack, and for the boot
 * processor the switch to its own GDT and GS base.
 */
void setup_percpu_cpu_state(unsigned int cpu);
#ifdef __cplusplus
}
#endif
