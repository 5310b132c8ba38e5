/*
 * Private state shared by the audit files: records and delivery
 * (audit.cpp), rules (auditfilter.cpp) and system-call contexts
 * (auditsc.cpp).
 */
#pragma once
#include <varno/audit.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/path.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/capability.h>
#include <varno/timekeeping.h>
#include <uapi/varno/mqueue.h>

/* States of a context. */
enum audit_state {
	AUDIT_DISABLED,
	AUDIT_BUILD_CONTEXT,
	AUDIT_RECORD_CONTEXT,
};

#define AUDIT_NAMES 5
#define AUDIT_INODE_BUCKETS 32
#define AUDIT_SOCKADDR_MAX 128
#define AUDIT_TARGETS 16

struct audit_cap_data {
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
	union {
		unsigned int fE;
		kernel_cap_t effective;
	};
};

/* A name collected during a call. */
struct audit_names {
	struct list_head list;
	struct filename *name;
	int name_len;
	bool hidden;
	unsigned long ino;
	dev_t dev;
	umode_t mode;
	kuid_t uid;
	kgid_t gid;
	dev_t rdev;
	u32 osid;
	struct audit_cap_data fcap;
	unsigned int fcap_ver;
	unsigned char type;
	bool should_free;
};

#define AUDIT_INO_UNSET ((unsigned long)-1)
#define AUDIT_NAME_FULL -1

struct audit_aux_data {
	struct audit_aux_data *next;
	int type;
};

/* The file capabilities of an exec and the capability sets before and after it. */
struct audit_aux_data_bprm_fcaps {
	struct audit_aux_data d;
	struct audit_cap_data fcap;
	unsigned int fcap_ver;
	struct audit_cap_data old_pcap;
	struct audit_cap_data new_pcap;
};

struct audit_aux_data_pids {
	struct audit_aux_data d;
	pid_t target_pid[AUDIT_TARGETS];
	kuid_t target_auid[AUDIT_TARGETS];
	kuid_t target_uid[AUDIT_TARGETS];
	unsigned int target_sessionid[AUDIT_TARGETS];
	u32 target_sid[AUDIT_TARGETS];
	char target_comm[AUDIT_TARGETS][16];
	int pid_count;
};

struct audit_context {
	int dummy;
	int in_syscall;
	enum audit_state state, current_state;
	unsigned int serial;
	int major;
	struct timespec64 ctime;
	unsigned long argv[4];
	int arch;
	long return_code;
	u64 prio;
	int return_valid;
	struct audit_names preallocated_names[AUDIT_NAMES];
	int name_count;
	struct list_head names_list;
	char *filterkey;
	struct path pwd;
	struct audit_aux_data *aux;
	struct audit_aux_data *aux_pids;
	void *sockaddr;
	int sockaddr_len;
	pid_t pid, ppid;
	kuid_t uid, euid, suid, fsuid;
	kgid_t gid, egid, sgid, fsgid;
	unsigned long personality;
	pid_t target_pid;
	kuid_t target_auid;
	kuid_t target_uid;
	unsigned int target_sessionid;
	u32 target_sid;
	char target_comm[16];
	int type;
	union {
		struct {
			int nargs;
			long args[6];
		} socketcall;
		struct {
			kuid_t uid;
			kgid_t gid;
			umode_t mode;
			u32 osid;
			int has_perm;
			uid_t perm_uid;
			gid_t perm_gid;
			umode_t perm_mode;
			unsigned long qbytes;
		} ipc;
		struct {
			int mqdes;
			struct mq_attr mqstat;
		} mq_getsetattr;
		struct {
			int mqdes;
			int sigev_signo;
		} mq_notify;
		struct {
			int mqdes;
			size_t msg_len;
			unsigned int msg_prio;
			struct timespec64 abs_timeout;
		} mq_sendrecv;
		struct {
			int oflag;
			umode_t mode;
			struct mq_attr attr;
		} mq_open;
		struct {
			pid_t pid;
			struct audit_cap_data cap;
		} capset;
		struct {
			int fd;
			int flags;
		} mmap;
		struct {
			int argc;
		} execve;
	};
	int fds[2];
	struct {
		int len;
		char *value;
	} proctitle;
	/* Chunks of directory-tree rules met by the call's names. */
	struct audit_tree_refs *trees, *first_trees;
	int tree_count;
	struct list_head killed_trees;
};

#define AUDIT_TREE_REFS 31
struct audit_tree_refs {
	struct audit_tree_refs *next;
	struct audit_chunk *c[AUDIT_TREE_REFS];
};

struct audit_watch;
struct audit_tree;
struct audit_fsnotify_mark;

/* A rule field in kernel form. */
struct audit_field {
	u32 type;
	union {
		u32 val;
		kuid_t uid;
		kgid_t gid;
		struct {
			char *lsm_str;
			void *lsm_rule;
		};
	};
	u32 op;
};

struct audit_krule {
	u32 pflags;
	u32 flags;
	u32 listnr;
	u32 action;
	u32 mask[AUDIT_BITMASK_SIZE];
	u32 buflen;
	u32 field_count;
	char *filterkey;
	struct audit_field *fields;
	struct audit_field *arch_f;
	struct audit_field *inode_f;
	struct audit_watch *watch;		/* a watch rule's watch */
	struct audit_tree *tree;		/* a directory-tree rule's tree */
	struct audit_fsnotify_mark *exe;	/* an executable rule's mark */
	struct list_head rlist;			/* in the rule list of its watch or tree */
	struct list_head list;
	u64 prio;
};

#define AUDIT_LOGINUID_LEGACY 0x1

struct audit_entry {
	struct list_head list;
	struct callback_head rcu;
	struct audit_krule rule;
};

extern "C" {

/* audit.cpp */
extern int audit_pid;
extern u32 audit_sig_sid;
extern kuid_t audit_sig_uid;
extern pid_t audit_sig_pid;
extern struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS];
extern struct mutex audit_cmd_mutex;
unsigned int audit_serial(void);
bool is_audit_feature_set(int which);
void audit_log_common_recv_msg(struct audit_buffer **abp, u16 msg_type);
struct sk_buff *audit_make_reply(u32 portid, int seq, int type, int done, int multi, const void *payload,
				 int size);
/* Sends the queued replies to the requester from a thread once the command is done. */
int audit_send_list_queue(struct sk_buff_head *queue, struct sk_buff *request_skb);
void audit_log_cap(struct audit_buffer *ab, const char *prefix, const kernel_cap_t *cap);
void audit_log_d_path_exe(struct audit_buffer *ab, struct mm_struct *mm);

/* audit_classes.cpp: or class `cls` into a rule mask; whether a mask meets a class. */
void audit_or_class(int cls, u32 *mask);
bool audit_mask_meets_class(int cls, const u32 *mask);

/* auditfilter.cpp */
extern struct list_head audit_filter_list[AUDIT_NR_FILTERS];
/* Serialises rule changes and the watches, marks and trees of rules. */
extern struct mutex audit_filter_mutex;
struct audit_entry *audit_dupe_rule(struct audit_krule *old);
int audit_del_rule(struct audit_entry *entry);
void audit_free_rule_rcu(struct callback_head *head);
/*
 * Takes a rule off every list (counters, match list, rule list), takes its
 * executable mark off its directory and frees it after a grace period; the
 * caller has already detached it from its watch or tree.
 */
void audit_kill_rule_locked(struct audit_entry *entry);
/* Counts a rule in (dir 1) or out (-1) of the counters that gate the filters. */
void audit_count_rule(struct audit_entry *entry, int dir);
int audit_rule_change(int type, u32 portid, int seq, void *data, size_t datasz);
int audit_list_rules_send(struct sk_buff *request_skb, int seq);
int audit_comparator(u32 left, u32 op, u32 right);
int audit_uid_comparator(kuid_t left, u32 op, kuid_t right);
int audit_gid_comparator(kgid_t left, u32 op, kgid_t right);
int audit_filter(int msgtype, unsigned int listtype);
char *audit_unpack_string(void **bufp, size_t *remain, size_t len);

/* auditsc.cpp */
bool auditsc_get_stamp(struct audit_context *ctx, struct timespec64 *t, unsigned int *serial);
int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
		       struct audit_names *name, enum audit_state *state, bool task_creation);
void audit_copy_inode(struct audit_names *name, const struct dentry *dentry, struct inode *inode);
void audit_log_name(struct audit_context *context, struct audit_names *n, const struct path *path,
		    int record_num, int *call_panic);
void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx);
/* 0 when the part of path after parentlen bytes (AUDIT_NAME_FULL: its last component) is dname. */
int audit_compare_dname_path(const char *dname, const char *path, int parentlen);

/* audit_watch.cpp: watch rules. */
#define AUDIT_DEV_UNSET ((dev_t)-1)
int audit_to_watch(struct audit_krule *krule, char *path, int len, u32 op);
int audit_add_watch(struct audit_krule *krule, struct list_head **list);
void audit_remove_watch_rule(struct audit_krule *krule);
char *audit_watch_path(struct audit_watch *watch);
int audit_watch_compare(struct audit_watch *watch, unsigned long ino, dev_t dev);
void audit_get_watch(struct audit_watch *watch);
void audit_put_watch(struct audit_watch *watch);

/* audit_tree.cpp: directory-tree rules. */
struct audit_chunk;
int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op);
int audit_add_tree_rule(struct audit_krule *rule);
int audit_remove_tree_rule(struct audit_krule *rule);
void audit_put_tree(struct audit_tree *tree);
const char *audit_tree_path(struct audit_tree *tree);
struct audit_chunk *audit_tree_lookup(const struct inode *inode);
bool audit_tree_match(struct audit_chunk *chunk, struct audit_tree *tree);
void audit_put_chunk(struct audit_chunk *chunk);
void audit_trim_trees(void);
int audit_tag_tree(char *old, char *new_);
void audit_kill_trees(struct list_head *list);
/* auditsc.cpp: the trees to kill at the end of the current audited call, or none. */
struct list_head *audit_killed_trees(void);

/* audit_fsnotify.cpp: executable rules. */
struct audit_fsnotify_mark *audit_alloc_mark(struct audit_krule *krule, char *pathname, int len);
char *audit_mark_path(struct audit_fsnotify_mark *mark);
void audit_remove_mark(struct audit_fsnotify_mark *audit_mark);
void audit_remove_mark_rule(struct audit_krule *krule);
void audit_put_mark(struct audit_fsnotify_mark *audit_mark);
int audit_mark_compare(struct audit_fsnotify_mark *mark, unsigned long ino, dev_t dev);
int audit_exe_compare(struct task_struct *tsk, struct audit_fsnotify_mark *mark);
int audit_dupe_exe(struct audit_krule *new_, struct audit_krule *old);

}
