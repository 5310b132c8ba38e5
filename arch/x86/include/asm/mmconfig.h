/*
 * The AMD family 10h configuration window, kept in an MSR of every
 * processor: chosen once, programmed the same on each.
 */
#pragma once
#include <varno/types.h>

/* One high MMIO range of the northbridge, both ends inclusive. */
struct fam10h_mmio_range {
	u64 start;
	u64 end;
};

#ifdef __cplusplus
extern "C" {
#endif
extern u64 fam10h_pci_mmconf_base;
void check_enable_amd_mmconf_dmi(void);
void fam10h_check_enable_mmcfg(void);
/*
 * The 256 MiB window above tom2 that misses every range given (sorted in
 * place); 0 when none fits.
 */
u64 fam10h_mmconf_pick_base(u64 tom2, struct fam10h_mmio_range *ranges, int n);
/*
 * What one processor's MMIO configuration MSR becomes: *base is the
 * recorded window (set from an enabled MSR when still 0), choose finds one
 * when needed. Returns the value to write, or the MSR unchanged when it is
 * kept; 0 when no window is known.
 */
u64 fam10h_mmcfg_msr_value(u64 msr, bool acpi_pci, u64 *base, u64 (*choose)(void));
#ifdef __cplusplus
}
#endif
