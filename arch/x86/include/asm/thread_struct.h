/*
 * The x86 state a task carries beyond its user register frame: TLS
 * descriptors, the kernel stack pointers the context switch saves and
 * loads, segment selectors and bases, debug and trap details, the I/O
 * permission bitmap, the user-access limit and the FPU image. It is the
 * last member of struct task_struct (member `thread`), because the FPU
 * image at its end is sized at start-up to the processor's extended state.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <asm/page.h>
#include <asm/desc.h>
#include <asm/mm_segment.h>
#include <asm/fpu/types.h>

/*
 * Thread flag of this state: user reads of the time-stamp counter fault
 * (CR4.TSD follows the running task). The other flags are in asm/thread_info.h.
 */
#define THREAD_FLAG_NOTSC 16
#define TIF_NOTSC         THREAD_FLAG_NOTSC
#define _TIF_NOTSC        (1UL << TIF_NOTSC)

struct perf_event;
struct task_struct;

/* Thread-local-storage descriptors: GDT entries 12 to 14. */
#define GDT_ENTRY_TLS_ENTRIES 3
#define GDT_ENTRY_TLS_MIN     12
#define GDT_ENTRY_TLS_MAX     (GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1)

/* Hardware breakpoints a tracer may set through the debug registers. */
#define HBP_NUM 4

struct thread_struct {
	struct desc_struct tls_array[GDT_ENTRY_TLS_ENTRIES];
	unsigned long sp0; /* top of the kernel stack */
	unsigned long sp;  /* saved kernel stack pointer while switched out */
	unsigned short es;
	unsigned short ds;
	unsigned short fsindex;
	unsigned short gsindex;
	unsigned long fsbase; /* meaningful while fsindex is 0..3, else 0 */
	unsigned long gsbase; /* likewise with gsindex */
	struct perf_event *ptrace_bps[HBP_NUM];
	unsigned long debugreg6;
	unsigned long ptrace_dr7;
	unsigned long cr2;
	unsigned long trap_nr;
	unsigned long error_code;
	unsigned long *io_bitmap_ptr; /* 8192 bytes, or null */
	unsigned long iopl;
	unsigned io_bitmap_max; /* leading bytes that may differ from all-ones */
	mm_segment_t addr_limit;
	unsigned int sig_on_uaccess_err : 1;
	unsigned int uaccess_err : 1;
	/* Must stay last: its extended part grows to the processor's size. */
	struct fpu fpu __aligned(64);
};


/* Bytes of a task's I/O permission bitmap. */
#define IO_BITMAP_BYTES (65536 / 8)

/* Thread-flag work that only __switch_to_xtra does: tested on next, and on prev. */
#define SWITCH_XTRA_NEXT_MASK ((1UL << 16) | (1UL << 22) | (1UL << 25))
#define SWITCH_XTRA_PREV_MASK (SWITCH_XTRA_NEXT_MASK | (1UL << 11))

/* arch_prctl requests. */
#define ARCH_SET_GS       0x1001
#define ARCH_SET_FS       0x1002
#define ARCH_GET_FS       0x1003
#define ARCH_GET_GS       0x1004
#define ARCH_MAP_VDSO_X32 0x2001
#define ARCH_MAP_VDSO_32  0x2002
#define ARCH_MAP_VDSO_64  0x2003

/* User TSC access modes (prctl). */
#define PR_TSC_ENABLE  1
#define PR_TSC_SIGSEGV 2

/* The user register frame of a task lies at the top of its kernel stack. */
#define task_pt_regs(task) ((struct pt_regs *)(task)->thread.sp0 - 1)
#define current_pt_regs()  task_pt_regs(current)

struct pt_regs;

#ifdef __cplusplus
extern "C" {
#endif
/* Fork: the x86 half of duplicating a task and setting up the child's first run. */
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
int copy_thread_tls(unsigned long clone_flags, unsigned long sp, unsigned long arg,
		    struct task_struct *p, unsigned long tls);
/* Exit and reaping. */
void exit_thread(struct task_struct *tsk);
void release_thread(struct task_struct *dead_task);
/* A new program's register frame. */
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);
void compat_start_thread(struct pt_regs *regs, u32 new_ip, u32 new_sp);
/* Exec: drop the old program's thread state; the new program's flavour. */
void flush_thread(void);
void set_personality_64bit(void);
void set_personality_ia32(bool x32);

long do_arch_prctl(struct task_struct *task, int code, unsigned long addr);
long sys_arch_prctl(int code, unsigned long addr);

int get_tsc_mode(unsigned long adr);
int set_tsc_mode(unsigned int val);
void disable_TSC(void);

/* The register dump of an oops or warning; all adds segments, control and debug registers. */
void __show_regs(struct pt_regs *regs, int all);

/* Queries about a task that is not running. */
unsigned long KSTK_ESP(struct task_struct *task);
unsigned long thread_saved_pc(struct task_struct *tsk);
unsigned long get_wchan(struct task_struct *p);
#ifdef __cplusplus
}
#endif
