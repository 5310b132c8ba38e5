/*
 * What the boot loader handed over, kept out of the kernel's way. The boot
 * stage moves the kernel proper to its load address and the kernel then
 * clears its BSS and uses its brk area: everything the loader left in that
 * range (the zero page, the command line, the initial RAM disk and each
 * setup_data record) is moved to free RAM first, with the references to it
 * updated. A loader may put its data anywhere it finds free memory; QEMU,
 * for one, puts setup_data right after the image it loaded at 1 MiB, which
 * for a large image is inside the kernel's destination.
 */
#pragma once

#include <asm/bootparam.h>

struct handover_layout {
	u64 kernel_start, kernel_end;	/* what the kernel proper will occupy */
	u64 image_start, image_end;	/* the stage and the kernel's copy, as loaded */
	u64 low, high;			/* moved data goes into RAM inside [low, high) */
	unsigned long base;		/* virtual address of physical address 0 */
};

/* Records of a setup_data list looked at, at most (a longer list is cut there). */
#define HANDOVER_MAX_RECORDS 64

/*
 * Moves what the loader handed over out of [kernel_start, kernel_end) and
 * returns the zero page's address afterwards (it moves too when it lies in
 * the way). Free RAM is what the zero page's memory map calls RAM, minus
 * the kernel, the loaded image and everything handed over. A record that
 * finds no room is unlinked, an initial RAM disk or command line that finds
 * none is dropped (the kernel would otherwise read what its own image left
 * there); the zero page stays where it is when it finds none.
 */
extern "C" u64 protect_handover(const struct handover_layout *l, u64 zero_page);
