/*
 * The real-mode trampoline: a blob of 16/32/64-bit code copied below 1 MiB
 * at start-up, where a starting processor (which begins in real mode at a
 * page-aligned address below 1 MiB) runs it to reach long mode.
 */
#pragma once
#include <varno/types.h>

/* Physical addresses in the low-memory copy, filled by relocation. */
struct real_mode_header {
	u32 text_start;
	u32 ro_end;
	u32 trampoline_start;
	u32 trampoline_status;
	u32 trampoline_header;
	u32 trampoline_pgd;
	u32 wakeup_start;
	u32 wakeup_header;
	u32 machine_real_restart_asm;
	u32 machine_real_restart_seg;
};

/* What the trampoline needs from the kernel to enter long mode. */
struct trampoline_header {
	u64 start;
	u64 efer;
	u32 cr4;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct real_mode_header *real_mode_header;
extern unsigned char real_mode_blob[];
extern unsigned char real_mode_blob_end[];
extern unsigned char real_mode_relocs[];
extern u32 *trampoline_cr4_features;

void reserve_real_mode(void);
int init_real_mode(void);

#ifdef __cplusplus
}
#endif

/* The blob's size rounded up to whole pages: what is reserved and copied. */
static inline size_t real_mode_size_needed(void)
{
	if (real_mode_header)
		return 0;
	return ((size_t)(real_mode_blob_end - real_mode_blob) + 4095) & ~(size_t)4095;
}
