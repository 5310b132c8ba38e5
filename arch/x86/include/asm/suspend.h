/*
 * The boot processor's sleep glue: MSRs a platform needs kept across a
 * sleep, the processor-0 veto and the ACPI wake-up settings.
 */
#pragma once
#include <varno/types.h>

struct dmi_system_id;
struct notifier_block;

/* One MSR kept across a sleep: written back only when it could be read. */
struct saved_msr {
	bool valid;
	struct {
		u32 msr_no;
		struct {
			u64 q;
		} reg;
	} info;
};

struct saved_msrs {
	unsigned int num;
	struct saved_msr *array;
};

/* Bits of acpi_realmode_flags, for the real-mode wake-up code. */
#define ACPI_REALMODE_S3_BIOS 0x1 /* call the video BIOS to re-initialise the card */
#define ACPI_REALMODE_S3_MODE 0x2 /* set the video mode saved at boot */
#define ACPI_REALMODE_S3_BEEP 0x4 /* beep early on wake-up, for debugging */

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned long acpi_realmode_flags;
/* "acpi_sleep=": comma-separated items, each matched by prefix against every keyword. */
int acpi_sleep_setup(char *str);
int bsp_pm_callback(struct notifier_block *nb, unsigned long action, void *ptr);
int msr_initialize_bdw(const struct dmi_system_id *d);
extern const struct dmi_system_id msr_save_dmi_table[];
/* The list of extra MSRs saved_context keeps. */
struct saved_msrs *pm_saved_msrs(void);
#ifdef __cplusplus
}
#endif
