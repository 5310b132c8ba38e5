/*
 * What an instruction that faulted on a traced device page does: the
 * decoder of the move instructions drivers use for device registers
 * (register loads and stores, string stores, immediate stores). It reads
 * the instruction's bytes at ins_addr and the saved registers of the
 * faulting context; anything else is OTHERS.
 */
#pragma once
#include <asm/ptrace.h>

enum reason_type {
	NOT_ME = 0,   /* a fault this tracer does not handle */
	NOTHING = 1,  /* access not yet known */
	REG_READ = 2, /* a load into a register */
	REG_WRITE = 3, /* a store of a register */
	IMM_WRITE = 4, /* a store of an immediate */
	OTHERS = 5,   /* any other instruction */
};

struct prefix_bits {
	unsigned shorted : 1;  /* operand-size prefix 0x66 */
	unsigned enlarged : 1; /* REX.W */
	unsigned rexr : 1;     /* REX.R */
	unsigned rex : 1;      /* any REX prefix */
};

#ifdef __cplusplus
extern "C" {
#endif

int skip_prefix(unsigned char *addr, struct prefix_bits *prf);
enum reason_type get_ins_type(unsigned long ins_addr);
unsigned int get_ins_mem_width(unsigned long ins_addr);
unsigned int get_ins_reg_width(unsigned long ins_addr);
unsigned long get_ins_reg_val(unsigned long ins_addr, struct pt_regs *regs);
unsigned long get_ins_imm_val(unsigned long ins_addr);
unsigned long *get_reg_w32(int no, struct pt_regs *regs);

#ifdef __cplusplus
}
#endif
