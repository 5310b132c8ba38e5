/*
 * The timer list report: its record iterator (for the sequential file)
 * and the system-request dump to the kernel log.
 */
#pragma once
#include <varno/types.h>

struct seq_file;
struct seq_operations;

/* The sequential file's private record. */
struct timer_list_iter {
	int cpu;          /* -1 for the header records */
	bool second_pass; /* printing tick devices */
	u64 now;          /* sampled when reading starts at offset 0 */
};
static_assert(sizeof(struct timer_list_iter) == 16);

#ifdef __cplusplus
extern "C" {
#endif
extern const struct seq_operations timer_list_sops;
void *timer_list_start(struct seq_file *file, loff_t *offset);
void *timer_list_next(struct seq_file *file, void *v, loff_t *offset);
void timer_list_stop(struct seq_file *seq, void *v);
int timer_list_show(struct seq_file *m, void *v);
void sysrq_timer_list_show(void);
/* Creates /proc/timer_list (kernel/time/timer_list_proc.cpp). */
int init_timer_list_procfs(void);
#ifdef __cplusplus
}
#endif
