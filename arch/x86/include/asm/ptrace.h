/* The register frame saved on kernel entry. */
#pragma once
#include <varno/types.h>

/* Field order is the memory layout, r15 at the lowest address, so moving a field shifts the saved
   frame. */
struct pt_regs {
	unsigned long r15, r14, r13, r12, bp, bx;
	unsigned long r11, r10, r9, r8, ax, cx, dx, si, di;
	unsigned long orig_ax;
	unsigned long ip, cs, flags, sp, ss;
};

static_assert(sizeof(struct pt_regs) == 21 * 8);
static_assert(__builtin_offsetof(struct pt_regs, orig_ax) == 15 * 8);

/* The low two bits of cs give the privilege level: __KERNEL_CS 0x10 yields 0, __USER_CS 0x33
   yields 3. */
static inline bool user_mode(const struct pt_regs *regs) { return (regs->cs & 3) != 0; }
static inline unsigned long instruction_pointer(const struct pt_regs *regs) { return regs->ip; }
