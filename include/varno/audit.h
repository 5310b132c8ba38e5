/*
 * The audit subsystem: records and their text, the system-call audit
 * contexts with their collectors, the rules and the system-call classes
 * they select. Producers open a record with audit_log_start, append text
 * and close it with audit_log_end; delivery goes to the registered audit
 * daemon, the read-log multicast group or the kernel log.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/uidgid.h>
#include <varno/sched.h>

/* Gives the audit code and its callers their shared numbers, message layouts and entry points.
   Hooks across the kernel call the inline wrappers near the end, which test for an audit context
   and only then call the out-of-line collector with the double underscore. Records are built
   separately, through a buffer that is started, filled and ended. Rules arrive as struct
   audit_rule_data, whose fields, operators and system-call bits use the constants defined first.
   Constants marked as wire values and the message structures are shared with user space, so their
   numbers and layout must not change. */
typedef u16 umode_t;

#define AUDIT_SYSCALL_CLASSES 16
/* Numbers a class may hold: 0..AUDIT_BITMASK_SIZE * 32 - 16 - 1. */
#define AUDIT_BITMASK_SIZE    64
/* Cannot be mistaken for a member of a list, as the highest number a class may hold is 64 * 32 -
   16 - 1 = 2031. */
#define AUDIT_CLASS_END       0xffffffffU

/* Classes the architecture registers. */
#define AUDIT_CLASS_DIR_WRITE       0
/* Each _32 class is the class before it plus one, so the plain classes are even and the 32-bit
   ones odd. */
#define AUDIT_CLASS_DIR_WRITE_32    1
#define AUDIT_CLASS_CHATTR          2
#define AUDIT_CLASS_CHATTR_32       3
#define AUDIT_CLASS_READ            4
#define AUDIT_CLASS_READ_32         5
#define AUDIT_CLASS_WRITE           6
#define AUDIT_CLASS_WRITE_32        7
#define AUDIT_CLASS_SIGNAL          8
#define AUDIT_CLASS_SIGNAL_32       9

/* Message and record types (wire values). */
#define AUDIT_GET             1000
#define AUDIT_SET             1001
#define AUDIT_LIST            1002
#define AUDIT_ADD             1003
#define AUDIT_DEL             1004
#define AUDIT_USER            1005
#define AUDIT_LOGIN           1006
#define AUDIT_SIGNAL_INFO     1010
#define AUDIT_ADD_RULE        1011
#define AUDIT_DEL_RULE        1012
#define AUDIT_LIST_RULES      1013
#define AUDIT_TRIM            1014
#define AUDIT_MAKE_EQUIV      1015
#define AUDIT_TTY_GET         1016
#define AUDIT_TTY_SET         1017
#define AUDIT_SET_FEATURE     1018
#define AUDIT_GET_FEATURE     1019
/* User messages have two number ranges, both inclusive: 1100 to 1199 here and 2100 to 2999 below.
   AUDIT_USER_AVC (1107) and AUDIT_USER_TTY (1124) fall in the first, so a range test accepts them
   as well. */
#define AUDIT_FIRST_USER_MSG  1100
#define AUDIT_USER_AVC        1107
#define AUDIT_USER_TTY        1124
#define AUDIT_LAST_USER_MSG   1199
#define AUDIT_FIRST_USER_MSG2 2100
#define AUDIT_LAST_USER_MSG2  2999
#define AUDIT_SYSCALL         1300
#define AUDIT_PATH            1302
#define AUDIT_IPC             1303
#define AUDIT_SOCKETCALL      1304
#define AUDIT_CONFIG_CHANGE   1305
#define AUDIT_SOCKADDR        1306
#define AUDIT_CWD             1307
#define AUDIT_EXECVE          1309
#define AUDIT_IPC_SET_PERM    1311
#define AUDIT_MQ_OPEN         1312
#define AUDIT_MQ_SENDRECV     1313
#define AUDIT_MQ_NOTIFY       1314
#define AUDIT_MQ_GETSETATTR   1315
#define AUDIT_FD_PAIR         1317
#define AUDIT_OBJ_PID         1318
#define AUDIT_TTY             1319
#define AUDIT_EOE             1320
#define AUDIT_BPRM_FCAPS      1321
#define AUDIT_CAPSET          1322
#define AUDIT_MMAP            1323
#define AUDIT_SECCOMP         1326
#define AUDIT_PROCTITLE       1327
#define AUDIT_FEATURE_CHANGE  1328
#define AUDIT_REPLACE         1329
#define AUDIT_ANOM_PROMISCUOUS 1700
#define AUDIT_ANOM_ABEND      1701
#define AUDIT_ANOM_LINK       1702
#define AUDIT_KERNEL          2000

/* Filter lists. */
#define AUDIT_FILTER_USER     0
#define AUDIT_FILTER_TASK     1
#define AUDIT_FILTER_ENTRY    2
#define AUDIT_FILTER_WATCH    3
#define AUDIT_FILTER_EXIT     4
#define AUDIT_FILTER_TYPE     5
/* One more than the highest list number; it has to grow when a list is added. */
#define AUDIT_NR_FILTERS      6
/* A flag that is combined with a list number and lies above all of them: AUDIT_FILTER_EXIT with it
   is 0x14, and clearing the flag gives 4 again. */
#define AUDIT_FILTER_PREPEND  0x10

/* Rule actions. */
#define AUDIT_NEVER    0
#define AUDIT_POSSIBLE 1
#define AUDIT_ALWAYS   2

/* Sizes the three parallel arrays of struct audit_rule_data, so changing it changes the wire
   layout. */
#define AUDIT_MAX_FIELDS   64
#define AUDIT_MAX_KEY_LEN  256

/* Field types of a rule. */
#define AUDIT_PID          0
#define AUDIT_UID          1
#define AUDIT_EUID         2
#define AUDIT_SUID         3
#define AUDIT_FSUID        4
#define AUDIT_GID          5
#define AUDIT_EGID         6
#define AUDIT_SGID         7
#define AUDIT_FSGID        8
#define AUDIT_LOGINUID     9
#define AUDIT_PERS         10
#define AUDIT_ARCH         11
#define AUDIT_MSGTYPE      12
#define AUDIT_SUBJ_USER    13
#define AUDIT_SUBJ_ROLE    14
#define AUDIT_SUBJ_TYPE    15
#define AUDIT_SUBJ_SEN     16
#define AUDIT_SUBJ_CLR     17
#define AUDIT_PPID         18
#define AUDIT_OBJ_USER     19
#define AUDIT_OBJ_ROLE     20
#define AUDIT_OBJ_TYPE     21
#define AUDIT_OBJ_LEV_LOW  22
#define AUDIT_OBJ_LEV_HIGH 23
#define AUDIT_LOGINUID_SET 24
#define AUDIT_DEVMAJOR     100
#define AUDIT_DEVMINOR     101
#define AUDIT_INODE        102
#define AUDIT_EXIT         103
#define AUDIT_SUCCESS      104
#define AUDIT_WATCH        105
#define AUDIT_PERM         106
#define AUDIT_DIR          107
#define AUDIT_FILETYPE     108
#define AUDIT_OBJ_UID      109
#define AUDIT_OBJ_GID      110
#define AUDIT_FIELD_COMPARE 111
#define AUDIT_EXE          112
/* The four argument fields are consecutive, so argument n is AUDIT_ARG0 + n, for example 202 for
   argument 2. */
#define AUDIT_ARG0         200
#define AUDIT_ARG1         201
#define AUDIT_ARG2         202
#define AUDIT_ARG3         203
#define AUDIT_FILTERKEY    210

/* Operator codes. */
#define AUDIT_BIT_MASK     0x08000000
/* The codes are built from bits 27 to 30. Not-equal is less-than and greater-than together
   (0x30000000), and adding the equal bit gives the inclusive forms: less-or-equal is 0x50000000,
   greater-or-equal 0x60000000. Compare the whole masked value, because testing the less-than bit
   alone would also match not-equal. */
#define AUDIT_LESS_THAN    0x10000000
#define AUDIT_GREATER_THAN 0x20000000
#define AUDIT_NOT_EQUAL    0x30000000
#define AUDIT_EQUAL        0x40000000
#define AUDIT_BIT_TEST     (AUDIT_BIT_MASK | AUDIT_EQUAL)
#define AUDIT_LESS_THAN_OR_EQUAL    (AUDIT_LESS_THAN | AUDIT_EQUAL)
#define AUDIT_GREATER_THAN_OR_EQUAL (AUDIT_GREATER_THAN | AUDIT_EQUAL)
/* Comes to 0x78000000, which covers every operator code above; not-equal already brings in the
   less-than and greater-than bits. */
#define AUDIT_OPERATORS    (AUDIT_EQUAL | AUDIT_NOT_EQUAL | AUDIT_BIT_MASK)

/* Operator indexes of the kernel form. */
enum { Audit_equal, Audit_not_equal, Audit_bitmask, Audit_bittest, Audit_lt, Audit_gt, Audit_le, Audit_ge,
       /* Follows the eight valid indexes and so has the value 8, which makes it both the invalid
          mark and the size of a table indexed by operator. */
       Audit_bad };

/* Permission-class bits. */
#define AUDIT_PERM_EXEC  1
/* Separate bits, so one value can ask for several kinds of access: write and attribute change
   together are 2 | 8 = 10. */
#define AUDIT_PERM_WRITE 2
#define AUDIT_PERM_READ  4
#define AUDIT_PERM_ATTR  8

/* Status mask bits. */
#define AUDIT_STATUS_ENABLED           0x01
/* Each bit stands for one field of struct audit_status and goes into its mask. A message that sets
   enabled and rate_limit carries 0x01 | 0x08 = 0x09, which leaves the other fields out of account. */
#define AUDIT_STATUS_FAILURE           0x02
#define AUDIT_STATUS_PID               0x04
#define AUDIT_STATUS_RATE_LIMIT        0x08
#define AUDIT_STATUS_BACKLOG_LIMIT     0x10
#define AUDIT_STATUS_BACKLOG_WAIT_TIME 0x20
#define AUDIT_FEATURE_BITMAP_ALL       0xF

#define AUDIT_NLGRP_READLOG 1

/* Feature numbers are bit positions, not masks: feature 1 is bit 1 << 1 = 2 in the words of struct
   audit_features. AUDIT_LAST_FEATURE has to follow the highest number. */
#define AUDIT_FEATURE_ONLY_UNSET_LOGINUID 0
#define AUDIT_FEATURE_LOGINUID_IMMUTABLE  1
#define AUDIT_LAST_FEATURE                AUDIT_FEATURE_LOGINUID_IMMUTABLE

/* Name types of a collected name. */
#define AUDIT_TYPE_UNKNOWN      0
#define AUDIT_TYPE_NORMAL       1
#define AUDIT_TYPE_PARENT       2
#define AUDIT_TYPE_CHILD_DELETE 3
#define AUDIT_TYPE_CHILD_CREATE 4

/* __audit_inode flags. */
#define AUDIT_INODE_PARENT 1
#define AUDIT_INODE_HIDDEN 2

/* Status of a control message (40 bytes). */
struct audit_status {
	u32 mask;
	u32 enabled;
	u32 failure;
	u32 pid;
	u32 rate_limit;
	u32 backlog_limit;
	u32 lost;
	u32 backlog;
	/* Two names for the same 32 bits. The union keeps the structure at ten words, which is the 40
	   bytes stated above. */
	union {
		u32 version;
		u32 feature_bitmap;
	};
	u32 backlog_wait_time;
};

/* The words mask, features and lock are parallel bitmaps in which the same bit position means the
   same feature. */
struct audit_features {
	u32 vers;
	u32 mask;
	u32 features;
	u32 lock;
};

struct audit_tty_status {
	u32 enabled;
	u32 log_passwd;
};

struct audit_sig_info {
	u32 uid;
	u32 pid;
	/* Not counted by sizeof, which is 8 here; the length of the context has to come from the size
	   of the message. */
	char ctx[];
};

/* Wire form of a rule. */
struct audit_rule_data {
	u32 flags;
	u32 action;
	u32 field_count;
	/* One bit per system-call number: number n is bit n % 32 of word n / 32, so 59 is bit 27 of
	   word 1. The last 16 bits, 2032 to 2047, lie beyond the numbers a class may hold. */
	u32 mask[AUDIT_BITMASK_SIZE];
	/* Entry i of fields, values and fieldflags together forms one condition, and field_count says
	   how many entries are used. A test for a user id other than 1000 has AUDIT_UID in fields,
	   1000 in values and AUDIT_NOT_EQUAL in fieldflags. A count taken from a message must be
	   checked against AUDIT_MAX_FIELDS before it indexes these arrays. */
	u32 fields[AUDIT_MAX_FIELDS];
	u32 values[AUDIT_MAX_FIELDS];
	u32 fieldflags[AUDIT_MAX_FIELDS];
	/* Number of bytes in buf, which starts at byte 1040: three words, four arrays of 64 words and
	   this one. A receiver has to compare it with the length of the message before reading buf. */
	u32 buflen;
	char buf[];
};

/* Only pointers to these types are used here, so naming them is enough and their headers need not
   be included. */
struct audit_buffer;
struct audit_context;
struct audit_names;
struct task_struct;
struct filename;
struct dentry;
struct inode;
struct path;
struct file;
struct cred;
struct kern_ipc_perm;
struct varno_binprm;
struct mq_attr;
struct sigevent;
struct timespec64;
struct sk_buff;

extern "C" {

/* 0 off, 1 on, 2 on and locked. */
extern u32 audit_enabled;
extern u32 audit_ever_enabled;
extern int audit_n_rules;
extern int audit_signals;

/* Records. */
struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type);
/* The attribute lets the compiler check the arguments from the third on against the format, so
   text from outside belongs behind a %s and never in fmt. */
__printf(2, 3) void audit_log_format(struct audit_buffer *ab, const char *fmt, ...);
void audit_log_end(struct audit_buffer *ab);
__printf(4, 5) void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...);
void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len);
void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen);
bool audit_string_contains_control(const char *string, size_t len);
void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len);
/* Takes no length and therefore needs a terminated string; the _n_ forms get the length from the
   caller. */
void audit_log_untrustedstring(struct audit_buffer *ab, const char *string);
void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path);
void audit_log_session_info(struct audit_buffer *ab);
void audit_log_key(struct audit_buffer *ab, const char *key);
int audit_log_task_context(struct audit_buffer *ab);
void audit_log_secctx(struct audit_buffer *ab, u32 secid);
/* After a security policy load: rules with label fields are compiled anew. */
int audit_update_lsm_rules(void);
void audit_log_task_info(struct audit_buffer *ab, struct task_struct *tsk);
void audit_log_link_denied(const char *operation, const struct path *link);
void audit_log_lost(const char *message);
void audit_panic(const char *message);

/* The login user and audit session of a task. */
kuid_t audit_get_loginuid(struct task_struct *tsk);
unsigned int audit_get_sessionid(struct task_struct *tsk);
int audit_set_loginuid(kuid_t loginuid);

/* System-call classes: register from a list ended by AUDIT_CLASS_END (0, -EINVAL or -ENOMEM). */
int audit_register_class(int cls, const unsigned int *list);
int audit_match_class(int cls, unsigned int syscall);

/* Contexts and collectors (each a no-op without an audited call). */
int audit_alloc(struct task_struct *tsk);
/* The functions with the double underscore leave the context test to their callers. Use the inline
   wrapper where one exists below; the entry, exit, capset, seccomp and signal functions have none
   in this header. */
void __audit_free(struct task_struct *tsk);
/* Passes four arguments, as many as the rule fields AUDIT_ARG0 to AUDIT_ARG3 can name. */
void __audit_syscall_entry(int major, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4);
/* Success is handed over apart from the return code, just as AUDIT_SUCCESS and AUDIT_EXIT are
   separate rule fields. */
void __audit_syscall_exit(int success, long return_code);
void __audit_getname(struct filename *name);
struct filename *__audit_reusename(const char __user *uptr);
void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags);
void __audit_file(const struct file *file);
/* The type is one of the AUDIT_TYPE_ values, whereas the flags of __audit_inode are AUDIT_INODE_
   bits. */
void __audit_inode_child(struct inode *parent, const struct dentry *dentry, unsigned char type);
void __audit_ipc_obj(struct kern_ipc_perm *ipcp);
void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode);
void __audit_bprm(struct varno_binprm *bprm);
int __audit_socketcall(int nargs, unsigned long *args);
int __audit_sockaddr(int len, void *addr);
void __audit_fd_pair(int fd1, int fd2);
void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr);
void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio, const struct timespec64 *abs_timeout);
void __audit_mq_notify(int mqdes, const struct sigevent *notification);
void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat);
void __audit_log_capset(const struct cred *new_cred, const struct cred *old);
int __audit_log_bprm_fcaps(struct varno_binprm *bprm, const struct cred *new_cred, const struct cred *old);
void __audit_mmap_fd(int fd, int flags);
void __audit_ptrace(struct task_struct *t);
int __audit_signal_info(int sig, struct task_struct *t);
void audit_core_dumps(long signr);
void __audit_seccomp(unsigned long syscall, long signr, int code);
/* The running task's context records its calls: there is one and it is not a dummy (no rules loaded). */
bool audit_live_context(void);

}

/* The collectors as callers use them: nothing without a context. */
static inline bool audit_has_context(void)
{
	/* Tests only that the running task has a context, not whether it records; audit_live_context
	   answers the stricter question. It is marked unlikely so that the common case, no context,
	   costs one load and a branch that falls through. */
	return unlikely(current->audit_context != nullptr);
}
/* Nothing is recorded in a context entered while no rule existed. */
static inline int audit_log_bprm_fcaps(struct varno_binprm *bprm, const struct cred *new_cred,
				       const struct cred *old)
{
	if (audit_has_context())
		return __audit_log_bprm_fcaps(bprm, new_cred, old);
	/* No context counts as success, so callers can treat any nonzero result as a real failure of
	   the collector. */
	return 0;
}
static inline void audit_getname(struct filename *name)
{
	if (audit_has_context())
		__audit_getname(name);
}
static inline struct filename *audit_reusename(const char __user *uptr)
{
	/* Null means that there is no name to reuse. Callers must always be ready for it, as it is the
	   only answer without a context. */
	return audit_has_context() ? __audit_reusename(uptr) : nullptr;
}
static inline void audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags)
{
	if (audit_has_context())
		__audit_inode(name, dentry, flags);
}
static inline void audit_inode_child(struct inode *parent, const struct dentry *dentry, unsigned char type)
{
	if (audit_has_context())
		__audit_inode_child(parent, dentry, type);
}
static inline void audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
	if (audit_has_context())
		__audit_ipc_obj(ipcp);
}
static inline void audit_file(const struct file *file)
{
	if (audit_has_context())
		__audit_file(file);
}
static inline void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
	if (audit_has_context())
		__audit_ipc_set_perm(qbytes, uid, gid, mode);
}
static inline int audit_socketcall(int nargs, unsigned long *args)
{
	/* Returns 0 without a context and does not look at args then. */
	return audit_has_context() ? __audit_socketcall(nargs, args) : 0;
}
static inline void audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr)
{
	if (audit_has_context())
		__audit_mq_open(oflag, mode, attr);
}
static inline void audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio,
				     const struct timespec64 *abs_timeout)
{
	if (audit_has_context())
		__audit_mq_sendrecv(mqdes, msg_len, msg_prio, abs_timeout);
}
static inline void audit_mq_notify(int mqdes, const struct sigevent *notification)
{
	if (audit_has_context())
		__audit_mq_notify(mqdes, notification);
}
static inline void audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat)
{
	if (audit_has_context())
		__audit_mq_getsetattr(mqdes, mqstat);
}
static inline int audit_sockaddr(int len, void *addr)
{
	/* Like audit_socketcall, reports 0 when there is nothing to record, so the caller simply goes
	   on. */
	return audit_has_context() ? __audit_sockaddr(len, addr) : 0;
}
static inline void audit_bprm(struct varno_binprm *bprm)
{
	if (audit_has_context())
		__audit_bprm(bprm);
}
static inline void audit_fd_pair(int fd1, int fd2)
{
	if (audit_has_context())
		__audit_fd_pair(fd1, fd2);
}
static inline void audit_mmap_fd(int fd, int flags)
{
	if (audit_has_context())
		__audit_mmap_fd(fd, flags);
}
static inline void audit_ptrace(struct task_struct *t)
{
	/* The context tested is that of the running task, not that of t: the event belongs to the
	   caller's record, whether or not t has a context. */
	if (audit_has_context())
		__audit_ptrace(t);
}
/* Signals sent to the audit daemon, and signal targets while signal rules exist. */
int audit_signal_info(int sig, struct task_struct *t);
static inline void audit_free(struct task_struct *tsk)
{
	/* The one wrapper that looks at the given task instead of the running one, because a task may
	   be freed by another. The pointer is followed at once, so tsk must not be null. */
	if (unlikely(tsk->audit_context))
		__audit_free(tsk);
}

/*
 * Suites watch finished records through this hook (type, text, length),
 * called when a record is closed; null when nobody watches.
 */
using audit_capture_fn = void (*)(int type, const char *text, size_t len);
/* There is a single pointer, so setting a second watcher replaces the first. Code that closes a
   record must test it for null before the call. */
extern "C" audit_capture_fn audit_record_watch;
