/*
 * x86 side of user probes: the analysed instruction and the per-task
 * single-step save area.
 */
#pragma once

#include <varno/types.h>

typedef u8 uprobe_opcode_t;

#define MAX_UINSN_BYTES		16
#define UPROBE_XOL_SLOT_BYTES	128
#define UPROBE_SWBP_INSN	0xcc
#define UPROBE_SWBP_INSN_SIZE	1

/* Fix-ups of a stepped instruction (arch_uprobe::defparam.fixups). */
#define UPROBE_FIX_IP		0x01
#define UPROBE_FIX_CALL		0x02
#define UPROBE_FIX_SETF		0x04
#define UPROBE_FIX_RIP_SI	0x08
#define UPROBE_FIX_RIP_DI	0x10
#define UPROBE_FIX_RIP_BX	0x20
#define UPROBE_FIX_RIP_MASK	(UPROBE_FIX_RIP_SI | UPROBE_FIX_RIP_DI | UPROBE_FIX_RIP_BX)

struct pt_regs;
struct arch_uprobe;

struct uprobe_xol_ops {
	bool (*emulate)(struct arch_uprobe *auprobe, struct pt_regs *regs);
	int (*pre_xol)(struct arch_uprobe *auprobe, struct pt_regs *regs);
	int (*post_xol)(struct arch_uprobe *auprobe, struct pt_regs *regs);
	void (*abort)(struct arch_uprobe *auprobe, struct pt_regs *regs);
};

struct arch_uprobe {
	/* As read from the file: its first byte is what removing the breakpoint writes back. */
	u8 insn[MAX_UINSN_BYTES];
	/* The copy stepped in the slot; every rewrite of the analysis is made here. */
	u8 ixol[MAX_UINSN_BYTES];
	const struct uprobe_xol_ops *ops;
	union {
		struct {
			s32 offs;
			u8 ilen;
			u8 opc1;
		} branch;
		struct {
			u8 fixups;
			u8 ilen;
		} defparam;
	};
};

struct arch_uprobe_task {
	unsigned long saved_scratch_register;
	unsigned int saved_trap_nr;
	unsigned int saved_tf;
};
