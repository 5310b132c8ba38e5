/*
 * Kernel probes: handlers attached to an instruction of kernel text. A
 * breakpoint replaces the instruction's first byte; when it is hit the
 * pre handler runs, the instruction is single-stepped from a copy, and
 * the post handler runs. Several probes on one address share one
 * breakpoint through an aggregate probe.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <asm/ptrace.h>

/*
 * Code a probe hit runs through must never be probed: NOKPROBE_SYMBOL(fn)
 * lists fn's address in the image's table (between __start_kprobe_blacklist
 * and __stop_kprobe_blacklist), from which start-up blacklists the whole
 * function. Functions marked __kprobes go to a text range refused as a whole.
 */
#define NOKPROBE_SYMBOL(fname)                                                                   \
	[[gnu::used, gnu::section("_kprobe_blacklist")]] static constexpr decltype(&fname)        \
		__kprobe_blacklist_##fname = &fname
#define __kprobes __attribute__((__section__(".kprobes.text")))

struct kprobe;
struct pt_regs;

typedef int (*kprobe_pre_handler_t)(struct kprobe *p, struct pt_regs *regs);
typedef void (*kprobe_post_handler_t)(struct kprobe *p, struct pt_regs *regs, unsigned long flags);
typedef int (*kprobe_fault_handler_t)(struct kprobe *p, struct pt_regs *regs, int trapnr);
typedef int (*kprobe_break_handler_t)(struct kprobe *p, struct pt_regs *regs);

typedef u8 kprobe_opcode_t;
#define BREAKPOINT_INSTRUCTION 0xcc
#define MAX_INSN_SIZE_KPROBE 15

struct arch_specific_insn {
	kprobe_opcode_t *insn; /* the copy of the probed instruction */
	int boostable;         /* 0 may be boosted, 1 boosted, -1 never */
	bool if_modifier;      /* the instruction changes the interrupt flag */
};

struct kprobe {
	struct hlist_node hlist;
	struct list_head list; /* aggregate: its members; member: link among them */
	unsigned long nmissed;
	kprobe_opcode_t *addr;
	const char *symbol_name;
	unsigned int offset;
	kprobe_pre_handler_t pre_handler;
	kprobe_post_handler_t post_handler;
	kprobe_fault_handler_t fault_handler;
	kprobe_break_handler_t break_handler;
	kprobe_opcode_t opcode;
	struct arch_specific_insn ainsn;
	u32 flags;
};

#define KPROBE_FLAG_GONE      1
#define KPROBE_FLAG_DISABLED  2
#define KPROBE_FLAG_OPTIMIZED 4
#define KPROBE_FLAG_FTRACE    8

/* Per-CPU state of the probe being handled. */
#define KPROBE_HIT_ACTIVE    0x00000001
#define KPROBE_HIT_SS        0x00000002
#define KPROBE_REENTER       0x00000004
#define KPROBE_HIT_SSDONE    0x00000008

struct prev_kprobe {
	struct kprobe *kp;
	unsigned long status;
	unsigned long old_flags;
	unsigned long saved_flags;
};

#define MAX_JPROBES_STACK_SIZE 64

struct kprobe_ctlblk {
	unsigned long kprobe_status;
	unsigned long kprobe_old_flags;
	unsigned long kprobe_saved_flags;
	/* A jprobe's entry runs on the probed function's stack: what it may overwrite is saved here. */
	unsigned long *jprobe_saved_sp;
	struct pt_regs jprobe_saved_regs;
	kprobe_opcode_t jprobes_stack[MAX_JPROBES_STACK_SIZE];
	struct prev_kprobe prev_kprobe;
};

/*
 * A jprobe: entry, a function of the probed function's own prototype,
 * runs with its arguments when the probed function is entered, and ends
 * with jprobe_return(); then the probed function runs as if untouched.
 */
struct jprobe {
	struct kprobe kp;
	void *entry;
};

/* Instruction slots: executable pages within reach of kernel and module text. */
struct kprobe_insn_cache {
	struct mutex mutex;
	void *(*alloc)(void);
	void (*free)(void *page);
	struct list_head pages;
	size_t insn_size;
	int nr_garbage;
};
extern struct kprobe_insn_cache kprobe_insn_slots;
kprobe_opcode_t *__get_insn_slot(struct kprobe_insn_cache *c);
/* A dirty slot may still be run by some CPU: it is reused only after a grace period. */
void __free_insn_slot(struct kprobe_insn_cache *c, kprobe_opcode_t *slot, bool dirty);

/*
 * A return probe: a kprobe on a function's first instruction that swaps
 * the return address for the trampoline's, which runs the handler on the
 * way back. maxactive instances are allocated at registration.
 */
struct kretprobe_instance;
typedef int (*kretprobe_handler_t)(struct kretprobe_instance *ri, struct pt_regs *regs);

struct kretprobe {
	struct kprobe kp;
	kretprobe_handler_t handler;
	kretprobe_handler_t entry_handler; /* non-zero: this call is not watched */
	int maxactive;
	int nmissed;
	size_t data_size;
	struct hlist_head free_instances;
	raw_spinlock_t lock;
};

struct kretprobe_instance {
	struct hlist_node hlist;
	struct kretprobe *rp; /* null once the probe went */
	kprobe_opcode_t *ret_addr;
	struct task_struct *task;
	char data[];
};

static inline bool kprobe_disabled(const struct kprobe *p)
{
	return p->flags & (KPROBE_FLAG_DISABLED | KPROBE_FLAG_GONE);
}

/* The probed text was freed (its module went). */
static inline bool kprobe_gone(const struct kprobe *p)
{
	return p->flags & KPROBE_FLAG_GONE;
}

#ifdef __cplusplus
extern "C" {
#endif
int register_kprobe(struct kprobe *p);
void unregister_kprobe(struct kprobe *p);
int register_kprobes(struct kprobe **kps, int num);
void unregister_kprobes(struct kprobe **kps, int num);
int enable_kprobe(struct kprobe *kp);
int register_kretprobe(struct kretprobe *rp);
void unregister_kretprobe(struct kretprobe *rp);
int register_kretprobes(struct kretprobe **rps, int num);
void unregister_kretprobes(struct kretprobe **rps, int num);
int register_jprobe(struct jprobe *jp);
void unregister_jprobe(struct jprobe *jp);
int register_jprobes(struct jprobe **jps, int num);
void unregister_jprobes(struct jprobe **jps, int num);
/* The last call of a jprobe's entry: back to the probed function, which then runs. */
void jprobe_return(void);
int setjmp_pre_handler(struct kprobe *p, struct pt_regs *regs);
int longjmp_break_handler(struct kprobe *p, struct pt_regs *regs);
/* A task's pending return instances go back when its structure is released. */
void kprobe_flush_task(struct task_struct *tk);
void kretprobe_trampoline(void);
int disable_kprobe(struct kprobe *kp);
struct kprobe *get_kprobe(void *addr);
struct ftrace_ops;
/* Probes on function-entry sites: no instruction copy; the function tracer calls the handler. */
int arch_prepare_kprobe_ftrace(struct kprobe *p);
int arch_trampoline_kprobe(struct kprobe *p);
unsigned long arch_deref_entry_point(void *entry);
void kprobe_ftrace_handler(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops, struct pt_regs *regs);
bool within_kprobe_blacklist(unsigned long addr);
void kprobes_inc_nmissed_count(struct kprobe *p);
void dump_kprobe(struct kprobe *kp);

/* The trap handlers' entries: non-zero when kprobes consumed the event. */
int kprobe_int3_handler(struct pt_regs *regs);
int kprobe_debug_handler(struct pt_regs *regs);
int kprobe_fault_handler(struct pt_regs *regs, int trapnr);
#ifdef __cplusplus
}
#endif

/* A probe on a function-entry site: the step after a break handler emulated (1), else 0. */
int skip_singlestep(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb);
/* A 5-byte relative jump or call at `at` to `target`, written into a buffer. */
void synthesize_reljump(void *at, void *target);
void synthesize_relcall(void *at, void *target);

/* The architecture's half (arch/x86/kernel/kprobes/core.cpp). */
int arch_prepare_kprobe(struct kprobe *p);
void arch_arm_kprobe(struct kprobe *p);
void arch_disarm_kprobe(struct kprobe *p);
void arch_remove_kprobe(struct kprobe *p);
bool arch_within_kprobe_blacklist(unsigned long addr);
struct kprobe *kprobe_running(void);
struct kprobe_ctlblk *get_kprobe_ctlblk(void);
void arch_prepare_kretprobe(struct kretprobe_instance *ri, struct pt_regs *regs);
/* The pending instances of a task: its chain, locked with interrupts off. */
void kretprobe_hash_lock(struct task_struct *tsk, struct hlist_head **head, unsigned long *flags);
void kretprobe_hash_unlock(struct task_struct *tsk, unsigned long *flags);
void recycle_rp_inst(struct kretprobe_instance *ri, struct hlist_head *head);
/* Between these, a probe hit on this CPU is counted as missed (preemption is off). */
void kprobe_busy_begin(void);
void kprobe_busy_end(void);
