/*
 * The core sysctl tables: the rows of /proc/sys/kernel, vm, fs, debug and
 * dev that the owning subsystems do not register themselves. Each row binds
 * a name to a variable of its owner, with a size, a mode, a handler and
 * bounds. Registered once at start-up and never taken back.
 *
 * Rows of subsystems this system does not have (tracing, performance
 * events, BPF, keys, automatic session groups, ACPI)
 * are not listed; the OOM killer, compaction, memory-failure handling, the
 * huge-page pool and the random pool register their rows themselves.
 */
#include <varno/bpf.h>
#include <varno/kobject.h>
#include <varno/acct.h>
#include <varno/sysctl.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/syslog.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/reboot.h>
#include <varno/coredump.h>
#include <varno/sched/coredump.h>
#include <varno/sched/sysctl.h>
#include <varno/sched/autogroup.h>
#include <varno/sched/task.h>
#include <varno/signal.h>
#include <varno/kexec.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/root_dev.h>
#include <varno/sysrq.h>
#include <varno/rtmutex.h>
#include <varno/timer.h>
#include <varno/rcupdate_wait.h>
#include <varno/nmi.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/mm_fault.h>
#include <varno/mman.h>
#include <varno/mmzone.h>
#include <varno/mminit.h>
#include <varno/swap.h>
#include <varno/writeback.h>
#include <varno/vmstat.h>
#include <varno/hugetlb.h>
#include <varno/security.h>
#include <varno/fs.h>
#include <varno/fdtable.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/filelock.h>
#include <varno/sched/numa_balancing.h>
#include <varno/dnotify.h>
#include <varno/inotify.h>
#include <varno/aio.h>
#include <varno/eventpoll.h>
#include <varno/pipe_fs_i.h>
#include <varno/mount.h>
#include <varno/umh.h>
#include <asm/io.h>
#include <asm/kdebug.h>
#include <asm/nmi.h>
#include <asm/setup.h>
#include <asm/signal.h>
#include "sched/cfs.h"
#include "sched/sched.h"
#include "sched/rt.h"
#include "watchdog.h"
#include "sched/fair_lb.h"

namespace {

int zero;
int one = 1;
int two = 2;
int four = 4;
int sixty = 60;
int neg_one = -1;
int one_hundred = 100;
int one_thousand = 1000;
int switch_row_shape;
int ten_thousand = 10000;
unsigned long one_ul = 1;
unsigned long dirty_bytes_min = 2 * 4096UL;
unsigned long hung_task_timeout_max = LONG_MAX / HZ;
int minolduid;
int maxolduid = 65535;
int min_sched_granularity_ns = 100000;
int max_sched_granularity_ns = 1000000000;
int min_wakeup_granularity_ns;
int max_wakeup_granularity_ns = 1000000000;
int min_sched_tunable_scaling;
int max_sched_tunable_scaling = 2;
int nr_open_min = (int)sysctl_nr_open_min;
int nr_open_max = (int)sysctl_nr_open_max;
int pipe_min_size_bound = 4096;
int mmap_rnd_bits_lo = 28;
int mmap_rnd_bits_hi = 32;
int mmap_rnd_compat_bits_lo = 8;
int mmap_rnd_compat_bits_hi = 16;
/* The swap-in window is 1U << page-cluster pages: 31 is the largest shift it holds. */
int page_cluster_max = 31;

/* Read-only facts. */
int ngroups_max = NGROUPS_MAX;
int cap_last_cap = CAP_LAST_CAP;

constexpr umode_t RW = 0644;
constexpr umode_t RO = 0444;

#define ROW_INT(name, var, handler) \
	{ .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = RW, .proc_handler = handler }
#define ROW_INT_MODE(name, var, m, handler) \
	{ .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = m, .proc_handler = handler }
#define ROW_RANGE(name, var, lo, hi)                                                    \
	{ .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = RW,             \
	  .proc_handler = proc_dointvec_minmax, .extra1 = lo, .extra2 = hi }
#define ROW_RANGE_MODE(name, var, m, lo, hi)                                             \
	{ .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = m,              \
	  .proc_handler = proc_dointvec_minmax, .extra1 = lo, .extra2 = hi }
#define ROW_HANDLER_RANGE(name, var, handler, lo, hi)                                    \
	{ .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = RW,             \
	  .proc_handler = handler, .extra1 = lo, .extra2 = hi }
#define ROW_ULONG(name, var, m)                                                           \
	{ .procname = name, .data = &(var), .maxlen = sizeof(unsigned long), .mode = m,    \
	  .proc_handler = proc_doulongvec_minmax }
#define ROW_STRING(name, var, handler)                                                   \
	{ .procname = name, .data = (var), .maxlen = sizeof(var), .mode = RW,              \
	  .proc_handler = handler }

/* The capability sets helper programs start with: writes can only remove. */
struct ctl_table usermodehelper_table[] = {
	{ .procname = "bset", .data = &usermodehelper_bset, .maxlen = 2 * sizeof(unsigned long),
	  .mode = RW, .proc_handler = proc_cap_handler },
	{ .procname = "inheritable", .data = &usermodehelper_inheritable,
	  .maxlen = 2 * sizeof(unsigned long), .mode = RW, .proc_handler = proc_cap_handler },
	{},
};

struct ctl_table kern_table[] = {
	ROW_INT("sched_child_runs_first", sysctl_sched_child_runs_first, proc_dointvec),
	ROW_HANDLER_RANGE("sched_min_granularity_ns", sysctl_sched_min_granularity,
			  sched_proc_update_handler, &min_sched_granularity_ns, &max_sched_granularity_ns),
	ROW_HANDLER_RANGE("sched_latency_ns", sysctl_sched_latency, sched_proc_update_handler,
			  &min_sched_granularity_ns, &max_sched_granularity_ns),
	ROW_HANDLER_RANGE("sched_wakeup_granularity_ns", sysctl_sched_wakeup_granularity,
			  sched_proc_update_handler, &min_wakeup_granularity_ns,
			  &max_wakeup_granularity_ns),
	ROW_HANDLER_RANGE("sched_tunable_scaling", sysctl_sched_tunable_scaling,
			  sched_proc_update_handler, &min_sched_tunable_scaling,
			  &max_sched_tunable_scaling),
	ROW_INT("sched_migration_cost_ns", sysctl_sched_migration_cost, proc_dointvec),
	ROW_INT("sched_nr_migrate", sysctl_sched_nr_migrate, proc_dointvec),
	/* At least 1 ms: the real-time average is aged by half this period, and divided by it. */
	ROW_RANGE("sched_time_avg_ms", sysctl_sched_time_avg, &one, nullptr),
	ROW_INT("sched_shares_window_ns", sysctl_sched_shares_window, proc_dointvec),
	{ .procname = "sched_rt_period_us", .data = &sysctl_sched_rt_period, .maxlen = sizeof(unsigned int),
	  .mode = RW, .proc_handler = sched_rt_handler },
	ROW_INT("sched_rt_runtime_us", sysctl_sched_rt_runtime, sched_rt_handler),
	ROW_INT("sched_rr_timeslice_ms", sched_rr_timeslice, sched_rr_handler),
	ROW_RANGE("sched_cfs_bandwidth_slice_us", sysctl_sched_cfs_bandwidth_slice, &one, nullptr),
	ROW_RANGE("sched_autogroup_enabled", sysctl_sched_autogroup_enabled, &zero, &one),
	/* The handlers keep the switches' own state: the data is only the row's shape. */
	ROW_HANDLER_RANGE("sched_schedstats", switch_row_shape, sysctl_schedstats, &zero, &one),
	ROW_HANDLER_RANGE("numa_balancing", switch_row_shape, sysctl_numa_balancing, &zero, &one),
	ROW_INT("numa_balancing_scan_delay_ms", sysctl_numa_balancing_scan_delay, proc_dointvec),
	ROW_INT("numa_balancing_scan_period_min_ms", sysctl_numa_balancing_scan_period_min, proc_dointvec),
	ROW_INT("numa_balancing_scan_period_max_ms", sysctl_numa_balancing_scan_period_max, proc_dointvec),
	ROW_RANGE("numa_balancing_scan_size_mb", sysctl_numa_balancing_scan_size, &one, nullptr),
	ROW_INT("panic", panic_timeout, proc_dointvec),
	ROW_INT("core_uses_pid", core_uses_pid, proc_dointvec),
	ROW_STRING("core_pattern", core_pattern, proc_dostring_coredump),
	ROW_INT("core_pipe_limit", core_pipe_limit, proc_dointvec),
	ROW_INT("unprivileged_userns_clone", unprivileged_userns_clone, proc_dointvec),
	{ .procname = "tainted", .maxlen = sizeof(long), .mode = RW, .proc_handler = proc_taint },
	ROW_RANGE("sysctl_writes_strict", sysctl_writes_strict, &neg_one, &one),
	ROW_INT("real-root-dev", ROOT_DEV, proc_dointvec),
	ROW_INT("print-fatal-signals", print_fatal_signals, proc_dointvec),
	ROW_INT("ctrl-alt-del", C_A_D, proc_dointvec),
	ROW_INT("sysrq", sysrq_enabled, sysrq_sysctl_handler),
	/* Once set, these can only stay set. */
	ROW_RANGE("kexec_load_disabled", kexec_load_disabled, &one, &one),
	ROW_STRING("modprobe", modprobe_path, proc_dostring),
	ROW_RANGE("modules_disabled", modules_disabled, &one, &one),
	ROW_RANGE("unprivileged_bpf_disabled", sysctl_unprivileged_bpf_disabled, &one, &one),
	{ .procname = "acct", .data = &acct_parm, .maxlen = 3 * sizeof(int), .mode = RW, .proc_handler = proc_dointvec },
	{ .procname = "cad_pid", .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_do_cad_pid },
	{ .procname = "threads-max", .maxlen = sizeof(int), .mode = RW, .proc_handler = sysctl_max_threads },
	{ .procname = "usermodehelper", .mode = 0555, .child = usermodehelper_table },
	ROW_RANGE("overflowuid", overflowuid, &minolduid, &maxolduid),
	ROW_RANGE("overflowgid", overflowgid, &minolduid, &maxolduid),
	/* Bounded by the limits start-up set from the possible processors. */
	ROW_RANGE("pid_max", pid_max, &pid_max_min, &pid_max_max),
	ROW_INT("panic_on_oops", panic_on_oops, proc_dointvec),
	{ .procname = "printk", .data = &console_printk, .maxlen = 4 * sizeof(int), .mode = RW,
	  .proc_handler = proc_dointvec },
	ROW_INT("printk_ratelimit", printk_ratelimit_state.interval, proc_dointvec_jiffies),
	ROW_INT("printk_ratelimit_burst", printk_ratelimit_state.burst, proc_dointvec),
	ROW_RANGE("printk_delay", printk_delay_msec, &zero, &ten_thousand),
	{ .procname = "printk_devkmsg", .data = devkmsg_log_str, .maxlen = 10, .mode = RW,
	  .proc_handler = devkmsg_sysctl_set_loglvl },
	ROW_HANDLER_RANGE("dmesg_restrict", dmesg_restrict, proc_dointvec_minmax_sysadmin, &zero, &one),
	ROW_HANDLER_RANGE("kptr_restrict", kptr_restrict, proc_dointvec_minmax_sysadmin, &zero, &two),
	ROW_INT_MODE("ngroups_max", ngroups_max, RO, proc_dointvec),
	ROW_INT_MODE("cap_last_cap", cap_last_cap, RO, proc_dointvec),
	ROW_HANDLER_RANGE("watchdog", watchdog_user_enabled, proc_watchdog, &zero, &one),
	ROW_HANDLER_RANGE("watchdog_thresh", watchdog_thresh, proc_watchdog_thresh, &zero, &sixty),
	ROW_HANDLER_RANGE("nmi_watchdog", nmi_watchdog_enabled, proc_nmi_watchdog, &zero, &one),
	ROW_HANDLER_RANGE("soft_watchdog", soft_watchdog_enabled, proc_soft_watchdog, &zero, &one),
	{ .procname = "watchdog_cpumask", .data = &watchdog_cpumask_bits, .maxlen = NR_CPUS, .mode = RW,
	  .proc_handler = proc_watchdog_cpumask },
	ROW_RANGE("softlockup_panic", softlockup_panic, &zero, &one),
	ROW_RANGE("hardlockup_panic", hardlockup_panic, &zero, &one),
	ROW_RANGE("softlockup_all_cpu_backtrace", sysctl_softlockup_all_cpu_backtrace, &zero, &one),
	ROW_RANGE("hardlockup_all_cpu_backtrace", sysctl_hardlockup_all_cpu_backtrace, &zero, &one),
	ROW_INT("unknown_nmi_panic", unknown_nmi_panic, proc_dointvec),
	ROW_INT("panic_on_unrecovered_nmi", panic_on_unrecovered_nmi, proc_dointvec),
	ROW_INT("panic_on_io_nmi", panic_on_io_nmi, proc_dointvec),
	ROW_INT_MODE("bootloader_type", bootloader_type, RO, proc_dointvec),
	ROW_INT_MODE("bootloader_version", bootloader_version, RO, proc_dointvec),
	ROW_INT("kstack_depth_to_print", kstack_depth_to_print, proc_dointvec),
	ROW_INT("io_delay_type", io_delay_type, proc_dointvec),
	ROW_INT("randomize_va_space", randomize_va_space, proc_dointvec),
	{ .procname = "hung_task_panic", .data = &sysctl_hung_task_panic, .maxlen = sizeof(int),
	  .mode = RW, .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one },
	ROW_RANGE("hung_task_check_count", sysctl_hung_task_check_count, &zero, nullptr),
	{ .procname = "hung_task_timeout_secs", .data = &sysctl_hung_task_timeout_secs,
	  .maxlen = sizeof(unsigned long), .mode = RW, .proc_handler = proc_dohung_task_timeout_secs,
	  .extra2 = &hung_task_timeout_max },
	ROW_RANGE("hung_task_warnings", sysctl_hung_task_warnings, &neg_one, nullptr),
	ROW_INT("max_lock_depth", max_lock_depth, proc_dointvec),
	ROW_STRING("poweroff_cmd", poweroff_cmd, proc_dostring),
	ROW_RANGE("panic_on_warn", panic_on_warn, &zero, &one),
	ROW_HANDLER_RANGE("timer_migration", sysctl_timer_migration, timer_migration_handler, &zero, &one),
	ROW_RANGE("panic_on_rcu_stall", sysctl_panic_on_rcu_stall, &zero, &one),
	{},
};

struct ctl_table vm_table[] = {
	ROW_RANGE("overcommit_memory", sysctl_overcommit_memory, &zero, &two),
	ROW_INT("overcommit_ratio", sysctl_overcommit_ratio, overcommit_ratio_handler),
	{ .procname = "overcommit_kbytes", .data = &sysctl_overcommit_kbytes,
	  .maxlen = sizeof(unsigned long), .mode = RW, .proc_handler = overcommit_kbytes_handler },
	ROW_RANGE("page-cluster", page_cluster, &zero, &page_cluster_max),
	ROW_HANDLER_RANGE("dirty_background_ratio", dirty_background_ratio,
			  dirty_background_ratio_handler, &zero, &one_hundred),
	{ .procname = "dirty_background_bytes", .data = &dirty_background_bytes,
	  .maxlen = sizeof(unsigned long), .mode = RW, .proc_handler = dirty_background_bytes_handler,
	  .extra1 = &one_ul },
	ROW_HANDLER_RANGE("dirty_ratio", vm_dirty_ratio, dirty_ratio_handler, &zero, &one_hundred),
	{ .procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long),
	  .mode = RW, .proc_handler = dirty_bytes_handler, .extra1 = &dirty_bytes_min },
	{ .procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval,
	  .maxlen = sizeof(dirty_writeback_interval), .mode = RW,
	  .proc_handler = dirty_writeback_centisecs_handler },
	ROW_RANGE("dirty_expire_centisecs", dirty_expire_interval, &zero, nullptr),
	{ .procname = "dirtytime_expire_seconds", .data = &dirtytime_expire_interval,
	  .maxlen = sizeof(dirty_expire_interval), .mode = RW,
	  .proc_handler = dirtytime_interval_handler, .extra1 = &zero },
	{ .procname = "nr_pdflush_threads", .mode = RO, .proc_handler = pdflush_proc_obsolete },
	ROW_INT("hugetlb_shm_group", sysctl_hugetlb_shm_group, proc_dointvec),
	ROW_INT("hugepages_treat_as_movable", hugepages_treat_as_movable, proc_dointvec),
	{ .procname = "lowmem_reserve_ratio", .data = &sysctl_lowmem_reserve_ratio,
	  .maxlen = sizeof(sysctl_lowmem_reserve_ratio), .mode = RW,
	  .proc_handler = lowmem_reserve_ratio_sysctl_handler },
	ROW_HANDLER_RANGE("drop_caches", sysctl_drop_caches, drop_caches_sysctl_handler, &one, &four),
	ROW_HANDLER_RANGE("min_free_kbytes", min_free_kbytes, min_free_kbytes_sysctl_handler, &zero,
			  nullptr),
	ROW_HANDLER_RANGE("watermark_scale_factor", watermark_scale_factor,
			  watermark_scale_factor_sysctl_handler, &one, &one_thousand),
	ROW_HANDLER_RANGE("percpu_pagelist_fraction", percpu_pagelist_fraction,
			  percpu_pagelist_fraction_sysctl_handler, &zero, nullptr),
	ROW_RANGE("max_map_count", sysctl_max_map_count, &zero, nullptr),
	ROW_INT("laptop_mode", laptop_mode, proc_dointvec_jiffies),
	ROW_INT("block_dump", block_dump, proc_dointvec),
	ROW_RANGE("vfs_cache_pressure", sysctl_vfs_cache_pressure, &zero, nullptr),
	ROW_RANGE("legacy_va_layout", sysctl_legacy_va_layout, &zero, nullptr),
	ROW_RANGE("swappiness", vm_swappiness, &zero, &one_hundred),
	ROW_RANGE("zone_reclaim_mode", node_reclaim_mode, &zero, nullptr),
	ROW_HANDLER_RANGE("min_unmapped_ratio", sysctl_min_unmapped_ratio,
			  sysctl_min_unmapped_ratio_sysctl_handler, &zero, &one_hundred),
	ROW_HANDLER_RANGE("min_slab_ratio", sysctl_min_slab_ratio,
			  sysctl_min_slab_ratio_sysctl_handler, &zero, &one_hundred),
	ROW_INT("stat_interval", sysctl_stat_interval, proc_dointvec_jiffies),
	{ .procname = "stat_refresh", .mode = 0600, .proc_handler = vmstat_refresh },
	{ .procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long),
	  .mode = RW, .proc_handler = mmap_min_addr_handler },
	{ .procname = "numa_zonelist_order", .data = numa_zonelist_order,
	  .maxlen = NUMA_ZONELIST_ORDER_LEN, .mode = RW, .proc_handler = numa_zonelist_order_handler },
	ROW_ULONG("user_reserve_kbytes", sysctl_user_reserve_kbytes, RW),
	ROW_ULONG("admin_reserve_kbytes", sysctl_admin_reserve_kbytes, RW),
	ROW_RANGE_MODE("mmap_rnd_bits", mmap_rnd_bits, 0600, &mmap_rnd_bits_lo, &mmap_rnd_bits_hi),
	ROW_RANGE_MODE("mmap_rnd_compat_bits", mmap_rnd_compat_bits, 0600, &mmap_rnd_compat_bits_lo,
		       &mmap_rnd_compat_bits_hi),
	{},
};

long long_zero;
long long_max = LONG_MAX;

struct ctl_table inotify_table[] = {
	ROW_RANGE("max_user_instances", inotify_max_user_instances, &zero, nullptr),
	ROW_RANGE("max_user_watches", inotify_max_user_watches, &zero, nullptr),
	ROW_RANGE("max_queued_events", inotify_max_queued_events, &zero, nullptr),
	{},
};

struct ctl_table epoll_table[] = {
	{ .procname = "max_user_watches", .data = &max_user_watches, .maxlen = sizeof(max_user_watches),
	  .mode = RW, .proc_handler = proc_doulongvec_minmax, .extra1 = &long_zero,
	  .extra2 = &long_max },
	{},
};

struct ctl_table fs_table[] = {
	{ .procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(long), .mode = RO,
	  .proc_handler = proc_nr_inodes },
	{ .procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(long), .mode = RO,
	  .proc_handler = proc_nr_inodes },
	{ .procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = RO,
	  .proc_handler = proc_nr_files },
	ROW_ULONG("file-max", files_stat.max_files, RW),
	ROW_RANGE("nr_open", sysctl_nr_open, &nr_open_min, &nr_open_max),
	{ .procname = "dentry-state", .data = &dentry_stat, .maxlen = 6 * sizeof(long), .mode = RO,
	  .proc_handler = proc_nr_dentry },
	ROW_RANGE("overflowuid", fs_overflowuid, &minolduid, &maxolduid),
	ROW_RANGE("overflowgid", fs_overflowgid, &minolduid, &maxolduid),
	ROW_INT("leases-enable", leases_enable, proc_dointvec),
	ROW_INT("dir-notify-enable", dir_notify_enable, proc_dointvec),
	ROW_INT("lease-break-time", lease_break_time, proc_dointvec),
	ROW_ULONG("aio-nr", aio_nr, RO),
	ROW_ULONG("aio-max-nr", aio_max_nr, RW),
	ROW_RANGE_MODE("protected_symlinks", sysctl_protected_symlinks, 0600, &zero, &one),
	ROW_RANGE_MODE("protected_hardlinks", sysctl_protected_hardlinks, 0600, &zero, &one),
	ROW_HANDLER_RANGE("suid_dumpable", suid_dumpable, proc_dointvec_minmax_coredump, &zero, &two),
	{ .procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(pipe_max_size),
	  .mode = RW, .proc_handler = pipe_proc_fn, .extra1 = &pipe_min_size_bound },
	ROW_ULONG("pipe-user-pages-hard", pipe_user_pages_hard, RW),
	ROW_ULONG("pipe-user-pages-soft", pipe_user_pages_soft, RW),
	ROW_RANGE("mount-max", sysctl_mount_max, &one, nullptr),
	{ .procname = "inotify", .mode = 0555, .child = inotify_table },
	{ .procname = "epoll", .mode = 0555, .child = epoll_table },
	/* A permanently empty directory where binfmt_misc is mounted. */
	{ .procname = "binfmt_misc", .mode = 0555, .child = sysctl_mount_point },
	{},
};

struct ctl_table debug_table[] = {
	ROW_INT("exception-trace", show_unhandled_signals, proc_dointvec),
	{},
};

struct ctl_table dev_table[] = {
	{},
};

struct ctl_table sysctl_base_table[] = {
	{ .procname = "kernel", .mode = 0555, .child = kern_table },
	{ .procname = "vm", .mode = 0555, .child = vm_table },
	{ .procname = "fs", .mode = 0555, .child = fs_table },
	{ .procname = "debug", .mode = 0555, .child = debug_table },
	{ .procname = "dev", .mode = 0555, .child = dev_table },
	{},
};

} // namespace

extern "C" int __init sysctl_init(void)
{
	return register_sysctl_table(sysctl_base_table) ? 0 : -ENOMEM;
}
