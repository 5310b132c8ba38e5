/*
 * The register layouts tracers and core dumps see: the 64-bit and 32-bit
 * general-register records and the user areas that peek-user and poke-user
 * address by byte offset.
 */
#pragma once
#include <varno/types.h>

struct user_regs_struct {
	unsigned long r15, r14, r13, r12, bp, bx;
	unsigned long r11, r10, r9, r8, ax, cx, dx, si, di;
	unsigned long orig_ax;
	unsigned long ip, cs, flags, sp, ss;
	unsigned long fs_base, gs_base;
	unsigned long ds, es, fs, gs;
};
static_assert(sizeof(struct user_regs_struct) == 216);

struct user_regs_struct32 {
	u32 ebx, ecx, edx, esi, edi, ebp, eax;
	unsigned short ds, __ds, es, __es;
	unsigned short fs, __fs, gs, __gs;
	u32 orig_eax, eip;
	unsigned short cs, __cs;
	u32 eflags, esp;
	unsigned short ss, __ss;
};
static_assert(sizeof(struct user_regs_struct32) == 68);

/* The 64-bit user area of core dumps and peek-user. */
struct user_i387_struct {
	unsigned short cwd, swd, twd, fop;
	u64 rip, rdp;
	u32 mxcsr, mxcsr_mask;
	u32 st_space[32];
	u32 xmm_space[64];
	u32 padding[24];
};
static_assert(sizeof(struct user_i387_struct) == 512);

struct user {
	struct user_regs_struct regs;
	int u_fpvalid;
	int pad0;
	struct user_i387_struct i387;
	unsigned long u_tsize, u_dsize, u_ssize;
	unsigned long start_code, start_stack;
	long signal;
	int reserved;
	int pad1;
	unsigned long u_ar0;
	struct user_i387_struct *u_fpstate;
	unsigned long magic;
	char u_comm[32];
	unsigned long u_debugreg[8];
	unsigned long error_code;
	unsigned long fault_address;
};

/* The user areas: registers at 0, the debug registers further in. */
#define USER_AREA_SIZE        928
#define USER_DEBUGREG_OFFSET  848
#define USER32_AREA_SIZE      284
#define USER32_DEBUGREG_OFFSET 252
static_assert(sizeof(struct user) == USER_AREA_SIZE);
static_assert(__builtin_offsetof(struct user, u_debugreg) == USER_DEBUGREG_OFFSET);

/* The x86 ptrace requests. */
#define PTRACE_PEEKUSR        3
#define PTRACE_POKEUSR        6
#define PTRACE_GETREGS        12
#define PTRACE_SETREGS        13
#define PTRACE_GETFPREGS      14
#define PTRACE_SETFPREGS      15
#define PTRACE_GETFPXREGS     18
#define PTRACE_SETFPXREGS     19
#define PTRACE_GET_THREAD_AREA 25
#define PTRACE_SET_THREAD_AREA 26
#define PTRACE_ARCH_PRCTL     30

/* Flags a tracer may change: CF PF AF ZF SF TF DF OF NT RF AC. */
#define FLAG_MASK_USER 0x54dd5UL
