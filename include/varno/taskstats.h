/*
 * Task statistics: the fixed per-task record handed to user space over the
 * generic netlink family "TASKSTATS" (kernel/taskstats.cpp), the filling of
 * its accounting fields (kernel/tsacct.cpp) and the per-task memory
 * integrals kept for it.
 */
#pragma once
#include <varno/types.h>

/* Fixes the binary layout of a statistics record and the command and attribute numbers used to
   request and deliver it. bacct_add_tsk, xacct_add_tsk and __delayacct_add_tsk each take a record
   and a task, so one record can gather its parts from several accounting sources. The integral
   functions take the task and no record. Compile-time checks hold the record's size and selected
   offsets in place. */
#define TASKSTATS_VERSION 8
#define TS_COMM_LEN 32

struct taskstats {
	u16 version;
	u32 ac_exitcode;
	u8 ac_flag;
	u8 ac_nice;
	/* The fields before this end at byte 10; the explicit alignment puts the counter at 16 even on
	   an ABI that aligns 64-bit integers to 4 bytes, where it would otherwise land at 12. */
	u64 cpu_count __attribute__((aligned(8)));
	u64 cpu_delay_total;
	u64 blkio_count;
	u64 blkio_delay_total;
	u64 swapin_count;
	u64 swapin_delay_total;
	u64 cpu_run_real_total;
	u64 cpu_run_virtual_total;
	char ac_comm[TS_COMM_LEN];
	u8 ac_sched __attribute__((aligned(8)));
	u8 ac_pad[3];
	/* ac_sched and ac_pad fill bytes 112 to 115, so without the attribute this field would start
	   at 116; with it, it starts at 120. */
	u32 ac_uid __attribute__((aligned(8)));
	u32 ac_gid;
	u32 ac_pid;
	u32 ac_ppid;
	u32 ac_btime;
	u64 ac_etime __attribute__((aligned(8)));
	u64 ac_utime;
	u64 ac_stime;
	u64 ac_minflt;
	u64 ac_majflt;
	u64 coremem;
	u64 virtmem;
	u64 hiwater_rss;
	u64 hiwater_vm;
	u64 read_char;
	u64 write_char;
	u64 read_syscalls;
	u64 write_syscalls;
	u64 read_bytes;
	u64 write_bytes;
	u64 cancelled_write_bytes;
	u64 nvcsw;
	u64 nivcsw;
	u64 ac_utimescaled;
	u64 ac_stimescaled;
	u64 cpu_scaled_run_real_total;
	u64 freepages_count;
	u64 freepages_delay_total;
};
/* User space reads the record by offset, so a field inserted or resized in the middle would shift
   what follows. The last field starts at 320 and takes 8 bytes, giving 328 with no tail padding. */
static_assert(sizeof(struct taskstats) == 328, "taskstats record size");
static_assert(__builtin_offsetof(struct taskstats, ac_comm) == 80, "ac_comm offset");
static_assert(__builtin_offsetof(struct taskstats, ac_uid) == 120, "ac_uid offset");
static_assert(__builtin_offsetof(struct taskstats, ac_etime) == 144, "ac_etime offset");
static_assert(__builtin_offsetof(struct taskstats, freepages_delay_total) == 320, "last field offset");

/* ac_flag bits */
#define AFORK 0x01
#define ASU   0x02
#define ACORE 0x08
#define AXSIG 0x10

enum {
	TASKSTATS_CMD_UNSPEC = 0,
	TASKSTATS_CMD_GET,
	TASKSTATS_CMD_NEW,
};

enum {
	TASKSTATS_TYPE_UNSPEC = 0,
	TASKSTATS_TYPE_PID,
	TASKSTATS_TYPE_TGID,
	TASKSTATS_TYPE_STATS,
	TASKSTATS_TYPE_AGGR_PID,
	TASKSTATS_TYPE_AGGR_TGID,
	TASKSTATS_TYPE_NULL,
};

enum {
	TASKSTATS_CMD_ATTR_UNSPEC = 0,
	TASKSTATS_CMD_ATTR_PID,
	TASKSTATS_CMD_ATTR_TGID,
	TASKSTATS_CMD_ATTR_REGISTER_CPUMASK,
	TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK,
};
/* The highest valid number, here 4, not a count: a table indexed by attribute needs one entry
   more, 5. */
#define TASKSTATS_CMD_ATTR_MAX TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK

#define TASKSTATS_GENL_NAME    "TASKSTATS"
#define TASKSTATS_GENL_VERSION 0x1

struct task_struct;
struct user_namespace;
struct pid_namespace;
struct signal_struct;

#ifdef __cplusplus
extern "C" {
#endif

void taskstats_init_early(void);
void taskstats_exit(struct task_struct *tsk, int group_dead);
/* A process's record of its exited threads, freed with its signal structure. */
void taskstats_tgid_free(struct signal_struct *sig);

void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct taskstats *stats,
		   struct task_struct *tsk);
void xacct_add_tsk(struct taskstats *stats, struct task_struct *p);
void acct_update_integrals(struct task_struct *tsk);
void acct_account_cputime(struct task_struct *tsk);
void acct_clear_integrals(struct task_struct *tsk);
/* Takes the CPU times from the caller, where acct_update_integrals is given only the task. */
void __acct_update_integrals(struct task_struct *tsk, u64 utime, u64 stime);

/* Delay accounting's totals of tsk added into d (kernel/delayacct.cpp). */
int __delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk);

#ifdef __cplusplus
}
#endif
