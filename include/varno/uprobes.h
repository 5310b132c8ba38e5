/*
 * User probes: breakpoints on instructions of mapped files, identified by
 * inode and file offset. Every address space that maps the range gets the
 * breakpoint; a hit runs the probe's consumers and then emulates the
 * instruction or steps a copy of it in the address space's
 * execute-out-of-line page.
 */
#pragma once

#include <varno/types.h>
#include <varno/task_work.h>
#include <asm/uprobes.h>

struct inode;
struct mm_struct;
struct notifier_block;
struct pt_regs;
struct task_struct;
struct uprobe;
struct vm_area_struct;

enum uprobe_filter_ctx {
	UPROBE_FILTER_REGISTER,
	UPROBE_FILTER_UNREGISTER,
	UPROBE_FILTER_MMAP,
};

/* What a consumer's handler returns: bit 0 asks for the breakpoint to leave this address space. */
#define UPROBE_HANDLER_REMOVE	1
#define UPROBE_HANDLER_MASK	1

struct uprobe_consumer {
	int (*handler)(struct uprobe_consumer *self, struct pt_regs *regs);
	int (*ret_handler)(struct uprobe_consumer *self, unsigned long func, struct pt_regs *regs);
	bool (*filter)(struct uprobe_consumer *self, enum uprobe_filter_ctx ctx, struct mm_struct *mm);
	struct uprobe_consumer *next;
};

enum uprobe_task_state {
	UTASK_RUNNING = 0,
	UTASK_SSTEP = 1,
	UTASK_SSTEP_ACK = 2,
	UTASK_SSTEP_TRAPPED = 3,
};

enum rp_check {
	RP_CHECK_CALL = 0,
	RP_CHECK_CHAIN_CALL = 1,
	RP_CHECK_RET = 2,
};

/* One pending return probe: the return address it replaced and where the frame was. */
struct return_instance {
	struct uprobe *uprobe;
	unsigned long func;
	unsigned long stack;
	unsigned long orig_ret_vaddr;
	bool chained;
	struct return_instance *next;
};

struct uprobe_task {
	enum uprobe_task_state state;
	union {
		struct {
			struct arch_uprobe_task autask;
			unsigned long vaddr;
		};
		struct {
			struct callback_head dup_xol_work;
			unsigned long dup_xol_addr;
		};
	};
	struct uprobe *active_uprobe;
	unsigned long xol_vaddr;
	struct return_instance *return_instances;
	unsigned int depth;
};

extern "C" {
int uprobe_register(struct inode *inode, loff_t offset, struct uprobe_consumer *uc);
void uprobe_unregister(struct inode *inode, loff_t offset, struct uprobe_consumer *uc);
int uprobe_apply(struct inode *inode, loff_t offset, struct uprobe_consumer *uc, bool add);
unsigned long uprobe_get_swbp_addr(struct pt_regs *regs);
int uprobe_mmap(struct vm_area_struct *vma);
void uprobe_munmap(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void uprobe_start_dup_mmap(void);
void uprobe_end_dup_mmap(void);
void uprobe_dup_mmap(struct mm_struct *oldmm, struct mm_struct *newmm);
void uprobe_free_utask(struct task_struct *t);
void uprobe_copy_process(struct task_struct *t, unsigned long flags);
void uprobe_clear_state(struct mm_struct *mm);
void uprobe_notify_resume(struct pt_regs *regs);
bool uprobe_deny_signal(void);
unsigned long uprobe_get_trap_addr(struct pt_regs *regs);
bool uprobe_pre_sstep_notifier(struct pt_regs *regs);
bool uprobe_post_sstep_notifier(struct pt_regs *regs);

/* The core's own steps, named for the code that reads them. */
struct xol_area;
struct page;
void put_uprobe(struct uprobe *uprobe);
struct uprobe *__find_uprobe(struct inode *inode, loff_t offset);
void __uprobe_unregister(struct uprobe *uprobe, struct uprobe_consumer *uc);
int register_for_each_vma(struct uprobe *uprobe, struct uprobe_consumer *n_new);
struct xol_area *__create_xol_area(unsigned long vaddr);
void xol_free_insn_slot(struct task_struct *tsk);
void copy_from_page(struct page *page, unsigned long vaddr, void *dst, int len);
void copy_to_page(struct page *page, unsigned long vaddr, const void *src, int len);

/* The architecture's part. */
int arch_uprobe_analyze_insn(struct arch_uprobe *aup, struct mm_struct *mm, unsigned long addr);
int arch_uprobe_analyze_mode(struct arch_uprobe *aup, bool x86_64);
bool arch_uprobe_skip_sstep(struct arch_uprobe *aup, struct pt_regs *regs);
int arch_uprobe_pre_xol(struct arch_uprobe *aup, struct pt_regs *regs);
int arch_uprobe_post_xol(struct arch_uprobe *aup, struct pt_regs *regs);
void arch_uprobe_abort_xol(struct arch_uprobe *aup, struct pt_regs *regs);
bool arch_uprobe_xol_was_trapped(struct task_struct *t);
bool arch_uprobe_ignore(struct arch_uprobe *aup, struct pt_regs *regs);
unsigned long arch_uretprobe_hijack_return_addr(unsigned long trampoline_vaddr, struct pt_regs *regs);
bool arch_uretprobe_is_alive(struct return_instance *ret, enum rp_check ctx, struct pt_regs *regs);
int arch_uprobe_exception_notify(struct notifier_block *self, unsigned long val, void *data);
void arch_uprobe_copy_ixol(struct page *page, unsigned long vaddr, void *src, unsigned long len);
}
