/*
 * Non-maskable interrupts: handler lists by source, the dispatcher called
 * from the NMI entry, and NMI-driven back-traces of other processors.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/irq_work.h>
#include <varno/percpu.h>

struct pt_regs;
struct cpumask;

/* Handler lists, in the order the dispatcher may consult them. */
enum {
	NMI_LOCAL = 0,   /* processor-local sources, offered every NMI first */
	NMI_UNKNOWN,     /* last resort for NMIs nobody claimed */
	NMI_SERR,        /* PCI system error */
	NMI_IO_CHECK,    /* I/O channel check */
	NMI_MAX
};

#define NMI_FLAG_FIRST 1 /* run before the other handlers of its list */

enum {
	NMI_DONE = 0,    /* not mine */
	NMI_HANDLED = 1,
};

typedef int (*nmi_handler_t)(unsigned int type, struct pt_regs *regs);

struct nmiaction {
	struct list_head list;
	nmi_handler_t handler;
	u64 max_duration;        /* ns, longest run seen */
	struct irq_work irq_work; /* deferred report of a slow run */
	unsigned long flags;
	const char *name;         /* the key for unregistering */
};

/* Register fn on list t with a static action of its own. */
#define register_nmi_handler(t, fn, fg, n)                                   \
	({                                                                   \
		static struct nmiaction fn##_na = {                          \
			.handler = (fn), .flags = (fg), .name = (n),         \
		};                                                           \
		__register_nmi_handler((t), &fn##_na);                       \
	})

enum nmi_states {
	NMI_NOT_RUNNING = 0,
	NMI_EXECUTING,
	NMI_LATCHED,
};

struct nmi_stats {
	unsigned int normal;
	unsigned int unknown;
	unsigned int external;
	unsigned int swallow;
};
DECLARE_PER_CPU(struct nmi_stats, nmi_stats);

/* The legacy NMI status and control port. */
#define NMI_REASON_PORT        0x61
#define NMI_REASON_SERR        0x80
#define NMI_REASON_IOCHK       0x40
#define NMI_REASON_MASK        (NMI_REASON_SERR | NMI_REASON_IOCHK)
#define NMI_REASON_CLEAR_SERR  0x04
#define NMI_REASON_CLEAR_IOCHK 0x08
#define NMI_REASON_CLEAR_MASK  0x0f

#ifdef __cplusplus
extern "C" {
#endif
extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
extern u64 nmi_longest_ns;
extern int ignore_nmis;

int __register_nmi_handler(unsigned int type, struct nmiaction *action);
void unregister_nmi_handler(unsigned int type, const char *name);

void local_touch_nmi(void);
void stop_nmi(void);
void restart_nmi(void);

void do_nmi(struct pt_regs *regs, long error_code);
/* Dispatch one NMI (step of do_nmi, exposed for its tests). */
void default_do_nmi(struct pt_regs *regs);
int nmi_handle(unsigned int type, struct pt_regs *regs);

/*
 * Performance-counter register ownership (arch/x86/kernel/cpu/perfctr-watchdog.cpp):
 * 1 when the register is now the caller's or is not managed, 0 when taken.
 */
int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
/* 1 when counter bit (not a register number) is free. */
int avail_to_resrv_perfctr_nmi_bit(unsigned int counter);
#ifdef __cplusplus
}
#endif
