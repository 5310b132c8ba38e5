/*
 * Sorted statistics tables of tracing components, one file each in the
 * tracefs directory "trace_stat". Every open takes a sorted snapshot of
 * the component's entries.
 */
#pragma once
#include <varno/types.h>

struct seq_file;

struct tracer_stat {
	const char *name;
	void *(*stat_start)(struct tracer_stat *trace);
	void *(*stat_next)(void *prev, int idx);
	int (*stat_cmp)(void *p1, void *p2); /* optional: iteration order */
	int (*stat_show)(struct seq_file *s, void *p);
	void (*stat_release)(void *stat);    /* optional */
	int (*stat_headers)(struct seq_file *s); /* optional */
};

int register_stat_tracer(struct tracer_stat *trace);
void unregister_stat_tracer(struct tracer_stat *trace);
