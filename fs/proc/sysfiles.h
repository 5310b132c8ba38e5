/*
 * The system-wide files directly in /proc: each registers itself with its
 * own initcall.
 */
#pragma once

struct seq_file;

extern "C" {
int proc_cmdline_init(void);
int proc_consoles_init(void);
int proc_cpuinfo_init(void);
int proc_interrupts_init(void);
int proc_kmsg_init(void);
int proc_loadavg_init(void);
int proc_meminfo_init(void);
int proc_stat_init(void);
int proc_softirqs_init(void);
int proc_uptime_init(void);
int proc_version_init(void);
int proc_page_init(void);
int proc_filesystems_init(void);
int proc_locks_init(void);
int proc_devices_init(void);

/* One /proc/meminfo line: the 16-byte label, num pages in kB in eight columns, " kB". */
void show_val_kb(struct seq_file *m, const char *s, unsigned long num);
}
