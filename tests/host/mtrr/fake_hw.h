/*
 * The fake processor the register code runs on in host tests: a register
 * file of MSRs (any of which can be made to fault), the identification the
 * code reads, and counters for the calls it makes to other subsystems.
 */
#pragma once
#include <stdint.h>

extern "C" {
struct fake_cpu_id {
	uint32_t vendor, family, model, stepping;
	bool has_mtrr, has_pge, has_ext_leaf_8;
	uint32_t ext_leaf_8_eax;
};
extern struct fake_cpu_id fake_cpu;
extern int fake_taints;         /* add_taint calls */
extern int fake_pat_disabled;   /* pat_disable calls */
extern int fake_stop_machine;   /* stop-machine calls */
extern bool fake_pat_enabled;

/* The host bridge pci_get_class finds (vendor 0: none). */
struct fake_host_bridge {
	unsigned short vendor, device;
	unsigned char revision;
};
extern struct fake_host_bridge fake_host_bridge;
extern int fake_pci_refs; /* references taken and not dropped */

void fake_hw_reset(void);
void fake_msr_write(uint32_t msr, uint64_t v);
uint64_t fake_msr_read(uint32_t msr);
void fake_msr_make_faulting(uint32_t msr);
int fake_msr_writes(uint32_t msr);	/* writes the code made to msr */

/* Firmware-map changes the trimming asked for. */
struct fake_e820_update {
	uint64_t start, size;
	unsigned old_type, new_type;
};
extern struct fake_e820_update fake_e820_updates[16];
extern int fake_nr_e820_updates, fake_update_e820_calls;
}
