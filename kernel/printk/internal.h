/* State and helpers shared by the log writer and the console code. */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>
#include <varno/semaphore.h>
#include <varno/cmdline.h>
#include <varno/wait.h>
#include "log_ring.h"

struct task_struct;
struct notifier_block;
struct irq_work;

#define MAX_CMDLINECONSOLES 8

/* One "console=" entry; the first with an empty name ends the table. */
struct console_cmdline {
	char name[16];
	int index;
	char *options;     /* text after the first comma, or NULL */
	char *brl_options; /* braille options, or NULL */
};

#ifdef __cplusplus
extern "C" {
#endif

extern raw_spinlock_t logbuf_lock;
extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
extern int selected_console;
extern int preferred_console;
extern struct console *exclusive_console;
extern u64 seen_seq;
extern struct semaphore console_sem;
extern int console_locked;
extern int console_suspended;
extern int keep_bootcon;
extern atomic_t nmi_message_lost;

/* Boot option handlers. */
int console_setup(char *str);
int keep_bootcon_setup(char *str);
int log_buf_len_setup(char *str);
int boot_delay_setup(char *str);
int ignore_loglevel_setup(char *str);
int force_early_printk_setup(char *str);
int printk_late_init(void);

/* Records of this level are kept off the consoles. */
bool suppress_message_printing(int level);
int console_cpu_notify(struct notifier_block *nb, unsigned long action, void *hcpu);
/* Interrupt work: take this processor's pending bits, print and wake readers. */
void wake_up_klogd_work_func(struct irq_work *work);

/* The readers of the log (syslog, /dev/kmsg) sleep here until records arrive. */
extern wait_queue_head_t log_wait;

/* Services of other subsystems that the log calls. */
void console_sysfs_notify(void);
__printf(1, 2) void vmcoreinfo_append_str(const char *fmt, ...);

#ifdef __cplusplus
}
#endif
