/*
 * KAGAMI: path-name based mandatory access control. A task runs in a
 * domain named by the chain of programs that led to it ("<kernel>
 * /sbin/init /bin/sh"); each domain carries a list of ACL entries written
 * as text lines, and a profile that says per operation whether a request
 * the list does not grant is learned, merely logged, or refused.
 *
 * Every policy record is appended to its list under kagami_policy_lock and
 * never edited except for its permission bits and deleted marks; checks
 * walk the lists without locks inside a read section of kagami_ss.
 */
#pragma once

#include <stdarg.h>

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/path.h>
#include <varno/srcu.h>
#include <varno/time64.h>
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/fs.h>

struct file;
struct poll_table_struct;
struct varno_binprm;
struct dentry;
struct cred;

#define KAGAMI_VERSION_TEXT "2.5.0"
#define KAGAMI_PROFILE_VERSION 20110903
#define KAGAMI_EXEC_TMPSIZE 4096
// A profile number is held in a u8 in both kagami_domain_info and kagami_request_info, so 256
// slots cover every value it can take and no index can run past the table. Raising this limit
// means widening those fields as well.
#define KAGAMI_MAX_PROFILES 256
// Matches the u8 group number in kagami_domain_info. A u8 counter, such as acl_group_index in
// kagami_io_buffer, wraps from 255 to 0, so a loop over the groups cannot end by comparing such a
// counter with 256.
#define KAGAMI_MAX_ACL_GROUPS 256

enum kagami_acl_entry_type_index {
	KAGAMI_TYPE_PATH_ACL,
	KAGAMI_TYPE_PATH2_ACL,
	KAGAMI_TYPE_PATH_NUMBER_ACL,
	KAGAMI_TYPE_MKDEV_ACL,
	KAGAMI_TYPE_MOUNT_ACL,
	KAGAMI_TYPE_INET_ACL,
	KAGAMI_TYPE_UNIX_ACL,
	KAGAMI_TYPE_ENV_ACL,
	KAGAMI_TYPE_MANUAL_TASK_ACL,
};

// Indexes policy_list in a namespace. The group kinds are numbered differently here than in
// kagami_group_id: the path group is 2 here and 0 there, so an index for policy_list must not be
// used on group_list or the other way round.
enum kagami_policy_id {
	KAGAMI_ID_GROUP,
	KAGAMI_ID_ADDRESS_GROUP,
	KAGAMI_ID_PATH_GROUP,
	KAGAMI_ID_NUMBER_GROUP,
	KAGAMI_ID_TRANSITION_CONTROL,
	KAGAMI_ID_AGGREGATOR,
	KAGAMI_ID_MANAGER,
	KAGAMI_ID_CONDITION,
	KAGAMI_ID_NAME,
	KAGAMI_ID_ACL,
	KAGAMI_ID_DOMAIN,
	KAGAMI_MAX_POLICY,
};

// Indexes group_list. A kagami_group does not record its own kind, so the list it was found on is
// what tells which member type its member_list holds.
enum kagami_group_id { KAGAMI_PATH_GROUP, KAGAMI_NUMBER_GROUP, KAGAMI_ADDRESS_GROUP, KAGAMI_MAX_GROUP };

enum kagami_domain_info_flags_index { KAGAMI_DIF_QUOTA_WARNED, KAGAMI_DIF_TRANSITION_FAILED, KAGAMI_MAX_DOMAIN_INFO_FLAGS };

enum kagami_memory_stat_type { KAGAMI_MEMORY_POLICY, KAGAMI_MEMORY_AUDIT, KAGAMI_MEMORY_QUERY, KAGAMI_MAX_MEMORY_STAT };

// INVALID is zero, so the u8 that kagami_parse_ulong returns can be tested directly for failure.
// The other values keep the base a number was written in, which kagami_print_ulong takes back as
// its type argument.
enum kagami_value_type {
	KAGAMI_VALUE_TYPE_INVALID,
	KAGAMI_VALUE_TYPE_DECIMAL,
	KAGAMI_VALUE_TYPE_OCTAL,
	KAGAMI_VALUE_TYPE_HEXADECIMAL,
};

// One config byte packs a mode in its low two bits with the two log flags above it: enforcing with
// reject logging is 3 + 64 = 67, and masking with 3 gives back 3.
enum kagami_mode_index {
	KAGAMI_CONFIG_DISABLED,
	KAGAMI_CONFIG_LEARNING,
	KAGAMI_CONFIG_PERMISSIVE,
	KAGAMI_CONFIG_ENFORCING,
	KAGAMI_CONFIG_MAX_MODE,
	KAGAMI_CONFIG_WANT_REJECT_LOG = 64,
	KAGAMI_CONFIG_WANT_GRANT_LOG = 128,
	// Has the bits of both log flags and of mode 3 set, so it must be compared as a whole byte
	// before any masking; otherwise 255 & 3 would read as enforcing.
	KAGAMI_CONFIG_USE_DEFAULT = 255,
};

// These are bit positions in the perm mask of kagami_path_acl. The eleven operations reach bit 10
// (value 1024), which is why that mask is a u16 while the other entry types manage with a u8.
enum kagami_path_acl_index {
	KAGAMI_TYPE_EXECUTE,
	KAGAMI_TYPE_READ,
	KAGAMI_TYPE_WRITE,
	KAGAMI_TYPE_APPEND,
	KAGAMI_TYPE_UNLINK,
	KAGAMI_TYPE_GETATTR,
	KAGAMI_TYPE_RMDIR,
	KAGAMI_TYPE_TRUNCATE,
	KAGAMI_TYPE_SYMLINK,
	KAGAMI_TYPE_CHROOT,
	KAGAMI_TYPE_UMOUNT,
	KAGAMI_MAX_PATH_OPERATION,
};

enum kagami_path2_acl_index { KAGAMI_TYPE_LINK, KAGAMI_TYPE_RENAME, KAGAMI_TYPE_PIVOT_ROOT, KAGAMI_MAX_PATH2_OPERATION };

// The eight operations use bits 0 to 7 and so fill the u8 perm of kagami_path_number_acl
// completely. A ninth would need a wider mask there, since 1 << 8 is lost when stored in a u8.
enum kagami_path_number_acl_index {
	KAGAMI_TYPE_CREATE,
	KAGAMI_TYPE_MKDIR,
	KAGAMI_TYPE_MKFIFO,
	KAGAMI_TYPE_MKSOCK,
	KAGAMI_TYPE_IOCTL,
	KAGAMI_TYPE_CHMOD,
	KAGAMI_TYPE_CHOWN,
	KAGAMI_TYPE_CHGRP,
	KAGAMI_MAX_PATH_NUMBER_OPERATION,
};

enum kagami_mkdev_acl_index { KAGAMI_TYPE_MKBLOCK, KAGAMI_TYPE_MKCHAR, KAGAMI_MAX_MKDEV_OPERATION };

// Numbers the operations for the config array of a profile. They share no numbering with the
// per-entry operation enums, so a check has to translate its operation through one of the *2mac
// tables before it looks up a mode.
enum kagami_mac_index {
	KAGAMI_MAC_FILE_EXECUTE,
	KAGAMI_MAC_FILE_OPEN,
	KAGAMI_MAC_FILE_CREATE,
	KAGAMI_MAC_FILE_UNLINK,
	KAGAMI_MAC_FILE_GETATTR,
	KAGAMI_MAC_FILE_MKDIR,
	KAGAMI_MAC_FILE_RMDIR,
	KAGAMI_MAC_FILE_MKFIFO,
	KAGAMI_MAC_FILE_MKSOCK,
	KAGAMI_MAC_FILE_TRUNCATE,
	KAGAMI_MAC_FILE_SYMLINK,
	KAGAMI_MAC_FILE_MKBLOCK,
	KAGAMI_MAC_FILE_MKCHAR,
	KAGAMI_MAC_FILE_LINK,
	KAGAMI_MAC_FILE_RENAME,
	KAGAMI_MAC_FILE_CHMOD,
	KAGAMI_MAC_FILE_CHOWN,
	KAGAMI_MAC_FILE_CHGRP,
	KAGAMI_MAC_FILE_IOCTL,
	KAGAMI_MAC_FILE_CHROOT,
	KAGAMI_MAC_FILE_MOUNT,
	KAGAMI_MAC_FILE_UMOUNT,
	KAGAMI_MAC_FILE_PIVOT_ROOT,
	// Has the value 23, one past the last file operation. With the next name fixed at 38, the
	// fifteen indexes 23 to 37 stay free for this range; a new file operation added above would
	// push the start up and shrink it.
	KAGAMI_MAC_NETWORK_FIRST,
	KAGAMI_MAC_ENVIRON = 38,
	KAGAMI_MAX_MAC_INDEX = 39,
};

// A category's config slot is KAGAMI_MAX_MAC_INDEX plus its value: file is 39, network 40 and misc
// 41, which makes 42 slots in total.
enum kagami_mac_category_index { KAGAMI_MAC_CATEGORY_FILE, KAGAMI_MAC_CATEGORY_NETWORK, KAGAMI_MAC_CATEGORY_MISC, KAGAMI_MAX_MAC_CATEGORY_INDEX };

/* Configuration slots: the operations, then the categories. */
constexpr int KAGAMI_MAX_MAC_CONFIG = (int)KAGAMI_MAX_MAC_INDEX + (int)KAGAMI_MAX_MAC_CATEGORY_INDEX;

enum kagami_pref_index { KAGAMI_PREF_MAX_AUDIT_LOG, KAGAMI_PREF_MAX_LEARNING_ENTRY, KAGAMI_MAX_PREF };

enum kagami_policy_stat_type {
	KAGAMI_STAT_POLICY_UPDATES,
	KAGAMI_STAT_POLICY_LEARNING,
	KAGAMI_STAT_POLICY_PERMISSIVE,
	KAGAMI_STAT_POLICY_ENFORCING,
	KAGAMI_MAX_POLICY_STAT,
};

enum kagami_securityfs_interface_index {
	KAGAMI_DOMAINPOLICY,
	KAGAMI_EXCEPTIONPOLICY,
	KAGAMI_PROCESS_STATUS,
	KAGAMI_STAT,
	KAGAMI_AUDIT,
	KAGAMI_VERSION,
	KAGAMI_PROFILE,
	KAGAMI_QUERY,
	KAGAMI_MANAGER,
};

// The types come in pairs with the negated form on the even number and the plain form on the
// following odd one, for example NO_INITIALIZE at 2 and INITIALIZE at 3.
enum kagami_transition_type {
	KAGAMI_TRANSITION_CONTROL_NO_RESET,
	KAGAMI_TRANSITION_CONTROL_RESET,
	KAGAMI_TRANSITION_CONTROL_NO_INITIALIZE,
	KAGAMI_TRANSITION_CONTROL_INITIALIZE,
	KAGAMI_TRANSITION_CONTROL_NO_KEEP,
	KAGAMI_TRANSITION_CONTROL_KEEP,
	KAGAMI_MAX_TRANSITION_TYPE,
};

// AUTO is zero, so a condition whose memory starts out zero-filled expresses no preference about
// grant logs.
enum kagami_grant_log { KAGAMI_GRANTLOG_AUTO, KAGAMI_GRANTLOG_NO, KAGAMI_GRANTLOG_YES };

/* ---- record heads ---- */

struct kagami_acl_head {
	// The head is the first member of each record that embeds it, which lets kagami_update_policy
	// handle different record types through a head pointer and a size. Moving it inside a record
	// would break that sharing.
	struct list_head list;
	// Deletion sets this mark and leaves the links intact, so a lockless reader standing on the
	// record can still step to its successor. The type is signed, and a negative state would also
	// pass a plain truth test.
	s8 is_deleted;
};

struct kagami_shared_acl_head {
	// Heads the records that several entries may point to at once: names, groups and conditions.
	// They carry a user count instead of a deleted mark, because one of them can go away only
	// after its last user has let go.
	struct list_head list;
	atomic_t users;
};

struct kagami_condition;

// Common start of the domain ACL entries. Code that walks a domain's list sees just this part and
// must look at type before it converts the pointer to a larger entry type.
struct kagami_acl_info {
	struct list_head list;
	struct kagami_condition *cond;
	s8 is_deleted;
	u8 type;
};

/* ---- names, numbers, groups ---- */

struct kagami_path_info {
	// The fields below describe this string, so they have to be filled again with
	// kagami_fill_path_info whenever name is pointed at different text; a stale hash or length
	// would spoil comparisons.
	const char *name;
	u32 hash;
	u16 const_len;
	bool is_dir;
	bool is_patterned;
};

// kagami_get_name and kagami_put_name deal in pointers to the entry member, while the user count
// sits in the enclosing head. A free-standing kagami_path_info has no such count and must not be
// handed to kagami_put_name.
struct kagami_name {
	struct kagami_shared_acl_head head;
	struct kagami_path_info entry;
};

struct kagami_group;

// Holds either one name or pattern, or a group of them. It is a plain struct, so both pointers
// exist at the same time and the one not in use has to be null for kagami_same_name_union to give
// a meaningful answer.
struct kagami_name_union {
	const struct kagami_path_info *filename;
	struct kagami_group *group;
};

// A range with its lower and upper bound, or a group. Each bound remembers its own base, so a
// range written as 0x10-31 can be printed back the way it was entered.
struct kagami_number_union {
	unsigned long values[2];
	struct kagami_group *group;
	u8 value_type[2];
};

// A range of two addresses, or a group. Each bound has room for the 16 bytes of an IPv6 address;
// an IPv4 address needs just 4 of them, so is_ipv6 must be consulted before the bytes are
// compared.
struct kagami_ipaddr_union {
	u8 ip[2][16];
	struct kagami_group *group;
	bool is_ipv6;
};

struct kagami_group {
	struct kagami_shared_acl_head head;
	const struct kagami_path_info *group_name;
	struct list_head member_list;
};

struct kagami_path_group {
	struct kagami_acl_head head;
	const struct kagami_path_info *member_name;
};

struct kagami_number_group {
	struct kagami_acl_head head;
	struct kagami_number_union number;
};

struct kagami_time {
	u16 year;
	u8 month;
	u8 day;
	u8 hour;
	u8 min;
	u8 sec;
};

/* ---- conditions ---- */

enum kagami_conditions_index {
	// The keywords up to KAGAMI_MAX_CONDITION_KEYWORD index kagami_condition_keyword, so their
	// order has to match that table. The PATH1 and PATH2 attributes run in the same order nine
	// apart: PATH1_UID is 33 and PATH2_UID is 42.
	KAGAMI_TASK_UID,
	KAGAMI_TASK_EUID,
	KAGAMI_TASK_SUID,
	KAGAMI_TASK_FSUID,
	KAGAMI_TASK_GID,
	KAGAMI_TASK_EGID,
	KAGAMI_TASK_SGID,
	KAGAMI_TASK_FSGID,
	KAGAMI_TASK_PID,
	KAGAMI_TASK_PPID,
	KAGAMI_EXEC_ARGC,
	KAGAMI_EXEC_ENVC,
	KAGAMI_TYPE_IS_SOCKET,
	KAGAMI_TYPE_IS_SYMLINK,
	KAGAMI_TYPE_IS_FILE,
	KAGAMI_TYPE_IS_BLOCK_DEV,
	KAGAMI_TYPE_IS_DIRECTORY,
	KAGAMI_TYPE_IS_CHAR_DEV,
	KAGAMI_TYPE_IS_FIFO,
	KAGAMI_MODE_SETUID,
	KAGAMI_MODE_SETGID,
	KAGAMI_MODE_STICKY,
	KAGAMI_MODE_OWNER_READ,
	KAGAMI_MODE_OWNER_WRITE,
	KAGAMI_MODE_OWNER_EXECUTE,
	KAGAMI_MODE_GROUP_READ,
	KAGAMI_MODE_GROUP_WRITE,
	KAGAMI_MODE_GROUP_EXECUTE,
	KAGAMI_MODE_OTHERS_READ,
	KAGAMI_MODE_OTHERS_WRITE,
	KAGAMI_MODE_OTHERS_EXECUTE,
	KAGAMI_EXEC_REALPATH,
	KAGAMI_SYMLINK_TARGET,
	KAGAMI_PATH1_UID,
	KAGAMI_PATH1_GID,
	KAGAMI_PATH1_INO,
	KAGAMI_PATH1_MAJOR,
	KAGAMI_PATH1_MINOR,
	KAGAMI_PATH1_PERM,
	KAGAMI_PATH1_TYPE,
	KAGAMI_PATH1_DEV_MAJOR,
	KAGAMI_PATH1_DEV_MINOR,
	KAGAMI_PATH2_UID,
	KAGAMI_PATH2_GID,
	KAGAMI_PATH2_INO,
	KAGAMI_PATH2_MAJOR,
	KAGAMI_PATH2_MINOR,
	KAGAMI_PATH2_PERM,
	KAGAMI_PATH2_TYPE,
	KAGAMI_PATH2_DEV_MAJOR,
	KAGAMI_PATH2_DEV_MINOR,
	KAGAMI_PATH1_PARENT_UID,
	KAGAMI_PATH1_PARENT_GID,
	KAGAMI_PATH1_PARENT_INO,
	KAGAMI_PATH1_PARENT_PERM,
	KAGAMI_PATH2_PARENT_UID,
	KAGAMI_PATH2_PARENT_GID,
	KAGAMI_PATH2_PARENT_INO,
	KAGAMI_PATH2_PARENT_PERM,
	KAGAMI_MAX_CONDITION_KEYWORD,
	// This and the next three values are not keywords but mark an operand whose data lies in the
	// arrays behind the condition. They are 60 to 63, past the end of the 59-entry keyword table,
	// and must be handled before that table is indexed.
	KAGAMI_NUMBER_UNION,
	KAGAMI_NAME_UNION,
	KAGAMI_ARGV_ENTRY,
	KAGAMI_ENVP_ENTRY,
};

/* Aligned so that the number, name and argument arrays after the elements are too. */
struct alignas(8) kagami_condition_element {
	// The three members take 3 bytes, which the alignment rounds up to 8. Three elements therefore
	// occupy 24 bytes, and the array behind them starts on a multiple of 8.
	u8 left;
	u8 right;
	bool equals;
};

struct kagami_argv {
	unsigned long index;
	const struct kagami_path_info *value;
	bool is_not;
};

struct kagami_envp {
	const struct kagami_path_info *name;
	const struct kagami_path_info *value;
	bool is_not;
};

// One allocation holds this header and five arrays whose positions are not stored. Each is found
// by stepping over the ones before it using the counts, so a wrong count shifts every later array.
struct kagami_condition {
	struct kagami_shared_acl_head head;
	u32 size;
	u16 condc;
	// An element says that an operand is a number or a name but not which one, so the arrays must
	// be consumed in element order. If the first and third elements use numbers, the third takes
	// the second number.
	u16 numbers_count;
	u16 names_count;
	u16 argc;
	u16 envc;
	u8 grant_log;
	const struct kagami_path_info *transit;
	/* condc elements, then the number, name, argv and envp arrays follow. */
};

/* ---- namespaces, profiles, domains ---- */

struct kagami_profile {
	const struct kagami_path_info *comment;
	// A config slot can hold KAGAMI_CONFIG_USE_DEFAULT instead of a mode, so a slot's byte cannot
	// be taken as a mode without checking for that value first.
	u8 default_config;
	u8 config[KAGAMI_MAX_MAC_CONFIG];
	unsigned int pref[KAGAMI_MAX_PREF];
};

struct kagami_policy_namespace {
	struct kagami_profile *profile_ptr[KAGAMI_MAX_PROFILES];
	struct list_head group_list[KAGAMI_MAX_GROUP];
	struct list_head policy_list[KAGAMI_MAX_POLICY];
	struct list_head acl_group[KAGAMI_MAX_ACL_GROUPS];
	struct list_head namespace_list;
	unsigned int profile_version;
	const char *name;
};

// profile and group are indexes into profile_ptr and acl_group of ns, so they mean nothing without
// that namespace; the same number in two namespaces refers to two different profiles.
struct kagami_domain_info {
	struct list_head list;
	struct list_head acl_info_list;
	const struct kagami_path_info *domainname;
	struct kagami_policy_namespace *ns;
	u8 profile;
	u8 group;
	bool is_deleted;
	// Separate bools rather than bits of one word, so setting one flag does not rewrite the other.
	bool flags[KAGAMI_MAX_DOMAIN_INFO_FLAGS];
	atomic_t users;
};

/* ---- exception-policy entries ---- */

struct kagami_transition_control {
	struct kagami_acl_head head;
	u8 type;
	bool is_last_name;
	const struct kagami_path_info *domainname;
	const struct kagami_path_info *program;
};

struct kagami_aggregator {
	struct kagami_acl_head head;
	const struct kagami_path_info *original_name;
	const struct kagami_path_info *aggregated_name;
};

struct kagami_manager {
	struct kagami_acl_head head;
	const struct kagami_path_info *manager;
};

/* ---- domain ACL entries ---- */

struct kagami_path_acl {
	struct kagami_acl_info head;
	// One entry carries a bit for each operation on the same name: read and write together are (1
	// << 1) | (1 << 2) = 6. This lets a further permission be merged into an existing entry
	// instead of adding a second one.
	u16 perm;
	struct kagami_name_union name;
};

struct kagami_path2_acl {
	struct kagami_acl_info head;
	u8 perm;
	struct kagami_name_union name1;
	struct kagami_name_union name2;
};

struct kagami_path_number_acl {
	struct kagami_acl_info head;
	u8 perm;
	struct kagami_name_union name;
	struct kagami_number_union number;
};

struct kagami_mkdev_acl {
	struct kagami_acl_info head;
	u8 perm;
	struct kagami_name_union name;
	struct kagami_number_union mode;
	struct kagami_number_union major;
	struct kagami_number_union minor;
};

// There is no perm mask, because an entry of this type covers a single operation; kagami_env_acl
// and kagami_task_acl are built the same way.
struct kagami_mount_acl {
	struct kagami_acl_info head;
	struct kagami_name_union dev_name;
	struct kagami_name_union dir_name;
	struct kagami_name_union fs_type;
	struct kagami_number_union flags;
};

struct kagami_env_acl {
	struct kagami_acl_info head;
	const struct kagami_path_info *env;
};

struct kagami_inet_acl {
	struct kagami_acl_info head;
	u8 protocol;
	u8 perm;
	struct kagami_ipaddr_union address;
	struct kagami_number_union port;
};

struct kagami_unix_acl {
	struct kagami_acl_info head;
	u8 protocol;
	u8 perm;
	struct kagami_name_union name;
};

struct kagami_address_group {
	struct kagami_acl_head head;
	struct kagami_ipaddr_union address;
};

enum kagami_network_acl_index { KAGAMI_NETWORK_BIND, KAGAMI_NETWORK_LISTEN, KAGAMI_NETWORK_CONNECT, KAGAMI_NETWORK_SEND, KAGAMI_MAX_NETWORK_OPERATION };

struct kagami_task_acl {
	struct kagami_acl_info head;
	const struct kagami_path_info *domainname;
};

/* ---- requests ---- */

struct kagami_mini_stat {
	kuid_t uid;
	kgid_t gid;
	unsigned long ino;
	umode_t mode;
	dev_t dev;
	dev_t rdev;
};

// A path's parent directory follows it directly, so the slot of the parent is the slot of the path
// plus one.
enum kagami_path_stat_index { KAGAMI_PATH1, KAGAMI_PATH1_PARENT, KAGAMI_PATH2, KAGAMI_PATH2_PARENT, KAGAMI_MAX_PATH_STAT };

struct kagami_obj_info {
	// One mark for the whole object, while stat_valid is kept per slot. Collecting the attributes
	// can thus be finished with some slots still empty, and a slot of stat may be read only if its
	// own flag is set.
	bool validate_done;
	bool stat_valid[KAGAMI_MAX_PATH_STAT];
	struct path path1;
	struct path path2;
	struct kagami_mini_stat stat[KAGAMI_MAX_PATH_STAT];
	struct kagami_path_info *symlink_target;
};

struct kagami_execve;

// Carries one access check from start to end. kagami_init_request_info prepares it, the check
// fills in param, kagami_check_acl runs a callback over the entries, and kagami_supervisor
// receives the same request together with a formatted policy line.
struct kagami_request_info {
	struct kagami_obj_info *obj;
	struct kagami_execve *ee;
	struct kagami_domain_info *domain;
	// The members share storage, and param_type tells which one is in use. A callback that reads a
	// different member than the check filled would take unrelated bytes for pointers.
	union {
		struct {
			const struct kagami_path_info *filename;
			const struct kagami_path_info *matched_path;
			u8 operation;
		} path;
		struct {
			const struct kagami_path_info *filename1;
			const struct kagami_path_info *filename2;
			u8 operation;
		} path2;
		struct {
			const struct kagami_path_info *filename;
			unsigned int mode;
			unsigned int major;
			unsigned int minor;
			u8 operation;
		} mkdev;
		struct {
			const struct kagami_path_info *filename;
			unsigned long number;
			u8 operation;
		} path_number;
		struct {
			const struct kagami_path_info *name;
		} environ;
		struct {
			const u8 *address;
			u16 port;
			u8 protocol;
			u8 operation;
			bool is_ipv6;
		} inet_network;
		struct {
			const struct kagami_path_info *address;
			u8 protocol;
			u8 operation;
		} unix_network;
		struct {
			const struct kagami_path_info *type;
			const struct kagami_path_info *dir;
			const struct kagami_path_info *dev;
			unsigned long flags;
			int need_dev;
		} mount;
		struct {
			const struct kagami_path_info *domainname;
		} task;
	} param;
	// Points into a policy list that is walked without locks, so it may be used only until the
	// read section in which it was found ends.
	struct kagami_acl_info *matched_acl;
	u8 param_type;
	bool granted;
	u8 retry;
	u8 profile;
	u8 mode;
	u8 type;
};

struct kagami_page_dump {
	struct page *page;
	char *data;
};

// The request and its object live inside this struct, while the request itself has pointers to an
// object and to a kagami_execve. Once those point back into the same struct, it must not be copied
// or moved, or they would still refer to the old place.
struct kagami_execve {
	struct kagami_request_info r;
	struct kagami_obj_info obj;
	struct varno_binprm *bprm;
	const struct kagami_path_info *transition;
	struct kagami_page_dump dump;
	char *tmp;
};

/* ---- line parsing ---- */

struct kagami_acl_param {
	// The parsing helpers take their words from here and are given no other position, so they must
	// be called in the order in which the words stand on the line.
	char *data;
	struct list_head *list;
	struct kagami_policy_namespace *ns;
	bool is_delete;
};

/* ---- control files ---- */

#define KAGAMI_MAX_IO_READ_QUEUE 64

// State of one opened control file. The read callback returns nothing and may stop when output no
// longer fits, so everything needed to continue is kept in r between calls.
struct kagami_io_buffer {
	void (*read)(struct kagami_io_buffer *);
	int (*write)(struct kagami_io_buffer *);
	unsigned int (*poll)(struct file *file, struct poll_table_struct *wait);
	struct mutex io_sem;
	char __user *read_user_buf;
	size_t read_user_buf_avail;
	struct {
		// These four are positions in shared lists that last from one read call to the next,
		// longer than a single call's read section. The records they rest on must not be freed
		// meanwhile, which is why kagami_notify_gc is told about the buffer.
		struct list_head *ns;
		struct list_head *domain;
		struct list_head *group;
		struct list_head *acl;
		size_t avail;
		unsigned int step;
		unsigned int query_index;
		u16 index;
		u16 cond_index;
		u8 acl_group_index;
		u8 cond_step;
		u8 bit;
		u8 w_pos;
		bool eof;
		bool print_this_domain_only;
		bool print_transition_related_only;
		bool print_cond_part;
		// Queues pointers, not copies, so a queued string must stay alive and unchanged until it
		// has been passed to the reader. A temporary buffer on the stack must not be queued.
		const char *w[KAGAMI_MAX_IO_READ_QUEUE];
	} r;
	struct {
		struct kagami_policy_namespace *ns;
		struct kagami_domain_info *domain;
		size_t avail;
		bool is_delete;
	} w;
	char *read_buf;
	size_t readbuf_size;
	char *write_buf;
	size_t writebuf_size;
	enum kagami_securityfs_interface_index type;
	u8 users;
	struct list_head list;
};

/* ---- globals ---- */

extern "C" {

extern struct mutex kagami_policy_lock;
// A sleepable RCU domain: readers may block inside the section, for instance while allocating
// memory. Whoever frees an unlinked record must first wait for the readers of this domain.
extern struct srcu_struct kagami_ss;
extern struct list_head kagami_namespace_list;
extern struct list_head kagami_domain_list;
extern struct list_head kagami_condition_list;
extern struct kagami_policy_namespace kagami_kernel_namespace;
extern struct kagami_domain_info kagami_kernel_domain;
extern bool kagami_namespace_enabled;
extern bool kagami_policy_loaded;
extern unsigned int kagami_memory_used[KAGAMI_MAX_MEMORY_STAT];
// Uses the same index as kagami_memory_used, so the two entries for one kind of memory can be
// compared directly.
extern unsigned int kagami_memory_quota[KAGAMI_MAX_MEMORY_STAT];
extern bool kagami_manage_by_non_root;
extern atomic_t kagami_query_observers;

// The string tables from here on are indexed by the enums above. A new enumerator needs its string
// at the same position; if it is left out at the end, the slot is a null pointer.
extern const char *const kagami_mode[KAGAMI_CONFIG_MAX_MODE];
extern const char *const kagami_mac_keywords[KAGAMI_MAX_MAC_CONFIG];
extern const char *const kagami_category_keywords[KAGAMI_MAX_MAC_CATEGORY_INDEX];
// Covers the 39 operations but not the three category slots that follow them in a profile, so an
// index of 39 to 41 would read past its end.
extern const u8 kagami_index2category[KAGAMI_MAX_MAC_INDEX];
extern const char *const kagami_path_keyword[KAGAMI_MAX_PATH_OPERATION];
extern const u8 kagami_pp2mac[KAGAMI_MAX_PATH2_OPERATION];
extern const u8 kagami_pn2mac[KAGAMI_MAX_PATH_NUMBER_OPERATION];
extern const u8 kagami_pnnn2mac[KAGAMI_MAX_MKDEV_OPERATION];
extern const u8 kagami_p2mac[KAGAMI_MAX_PATH_OPERATION];
extern const char *const kagami_dif[KAGAMI_MAX_DOMAIN_INFO_FLAGS];
extern const char *const kagami_condition_keyword[KAGAMI_MAX_CONDITION_KEYWORD];

/* words, patterns and numbers */
bool kagami_correct_word(const char *string);
bool kagami_correct_path(const char *filename);
bool kagami_domain_def(const unsigned char *buffer);
bool kagami_correct_domain(const unsigned char *domainname);
bool kagami_path_matches_pattern(const struct kagami_path_info *filename, const struct kagami_path_info *pattern);
void kagami_fill_path_info(struct kagami_path_info *ptr);
u8 kagami_parse_ulong(unsigned long *result, char **str);
void kagami_print_ulong(char *buffer, int buffer_len, unsigned long value, u8 type);
bool kagami_parse_number_union(struct kagami_acl_param *param, struct kagami_number_union *ptr);
bool kagami_parse_name_union(struct kagami_acl_param *param, struct kagami_name_union *ptr);
char *kagami_read_token(struct kagami_acl_param *param);
const struct kagami_path_info *kagami_get_domainname(struct kagami_acl_param *param);
bool kagami_str_starts(char **src, const char *find);
void kagami_normalize_line(unsigned char *buffer);
bool kagami_permstr(const char *string, const char *keyword);
void kagami_convert_time(time64_t time, struct kagami_time *stamp);
const char *kagami_last_word(const char *name);
int kagami_pathcmp(const struct kagami_path_info *a, const struct kagami_path_info *b);

/* data model */
const struct kagami_path_info *kagami_get_name(const char *name);
struct kagami_group *kagami_get_group(struct kagami_acl_param *param, u8 idx);
int kagami_write_group(struct kagami_acl_param *param, u8 type);
// Returns a path rather than a bool, so the caller can learn which member of the group matched and
// not merely that one did.
const struct kagami_path_info *kagami_path_matches_group(const struct kagami_path_info *pathname,
							 const struct kagami_group *group);
bool kagami_number_matches_group(unsigned long min, unsigned long max, const struct kagami_group *group);
void *kagami_commit_ok(void *data, unsigned int size);
bool kagami_memory_ok(void *ptr);
void kagami_warn_oom(const char *function);
void kagami_init_policy_namespace(struct kagami_policy_namespace *ns);
struct kagami_domain_info *kagami_find_domain(const char *domainname);
void kagami_mm_init(void);
// The put functions give back what the matching get functions handed out. Each reference must be
// returned exactly once: too few leave the record in memory for good, too many let it go while an
// entry still points to it.
void kagami_put_name(const struct kagami_path_info *name);
void kagami_put_group(struct kagami_group *group);
void kagami_put_condition(struct kagami_condition *cond);
void kagami_put_name_union(struct kagami_name_union *ptr);
void kagami_put_number_union(struct kagami_number_union *ptr);
void kagami_memory_free(void *ptr);

/* ACL lists and requests */
int kagami_init_request_info(struct kagami_request_info *r, struct kagami_domain_info *domain, const u8 index);
// Returns nothing, so the outcome has to be read from the request afterwards. check_entry must
// convert the head to the entry type that fits the request's param_type.
void kagami_check_acl(struct kagami_request_info *r,
		      bool (*check_entry)(struct kagami_request_info *, const struct kagami_acl_info *));
// Takes merge_duplicate in addition to check_duplicate because domain entries can have permission
// bits to combine. kagami_update_policy has no such callback, as its records carry no mask.
int kagami_update_domain(struct kagami_acl_info *new_entry, const int size, struct kagami_acl_param *param,
			 bool (*check_duplicate)(const struct kagami_acl_info *, const struct kagami_acl_info *),
			 bool (*merge_duplicate)(struct kagami_acl_info *, struct kagami_acl_info *, const bool));
int kagami_update_policy(struct kagami_acl_head *new_entry, const int size, struct kagami_acl_param *param,
			 bool (*check_duplicate)(const struct kagami_acl_head *, const struct kagami_acl_head *));
bool kagami_domain_quota_is_ok(struct kagami_request_info *r);

/* conditions */
struct kagami_condition *kagami_get_condition(struct kagami_acl_param *param);
// The function has the same name as its struct and hides it in C++, so the type must be written
// with the struct keyword. kagami_profile and kagami_manager behave the same way.
bool kagami_condition(struct kagami_request_info *r, const struct kagami_condition *cond);
void kagami_get_attributes(struct kagami_obj_info *obj);
const struct kagami_path_info *kagami_get_dqword(char *start);
bool kagami_print_condition(struct kagami_io_buffer *head, const struct kagami_condition *cond);

/* profiles */
struct kagami_profile *kagami_profile(const struct kagami_policy_namespace *ns, const u8 profile);
int kagami_get_mode(const struct kagami_policy_namespace *ns, const u8 profile, const u8 index);
int kagami_write_profile(struct kagami_io_buffer *head);
void kagami_read_profile(struct kagami_io_buffer *head);
s8 kagami_find_yesno(const char *string, const char *find);
void kagami_check_profile(void);

/* control files */
int kagami_open_control(const u8 type, struct file *file);
void kagami_close_control(struct kagami_io_buffer *head);
ssize_t kagami_read_control(struct kagami_io_buffer *head, char __user *buffer, const size_t buffer_len);
ssize_t kagami_write_control(struct kagami_io_buffer *head, const char __user *buffer, const size_t buffer_len);
unsigned int kagami_poll_control(struct file *file, struct poll_table_struct *wait);
int kagami_parse_policy(struct kagami_io_buffer *head, char *line);
void kagami_set_string(struct kagami_io_buffer *head, const char *string);
void kagami_io_printf(struct kagami_io_buffer *head, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool kagami_flush(struct kagami_io_buffer *head);
void kagami_print_namespace(struct kagami_io_buffer *head);
void kagami_addprintf(char *buffer, int len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void kagami_update_stat(const u8 index);
bool kagami_manager(void);
void kagami_set_space(struct kagami_io_buffer *head);
void kagami_set_lf(struct kagami_io_buffer *head);
bool kagami_set_lf_flush(struct kagami_io_buffer *head);
void kagami_set_slash(struct kagami_io_buffer *head);
void kagami_notify_gc(struct kagami_io_buffer *head, const bool is_register);
int kagami_gc_thread(void *unused);
void kagami_del_condition(struct list_head *element);
extern struct list_head kagami_name_list[256];
extern const struct file_operations kagami_operations;
extern const struct file_operations kagami_self_operations;

/* domain and exception policy */
int kagami_write_domain(struct kagami_io_buffer *head);
void kagami_read_domain(struct kagami_io_buffer *head);
int kagami_write_exception(struct kagami_io_buffer *head);
void kagami_read_exception(struct kagami_io_buffer *head);
int kagami_write_domain2(struct kagami_policy_namespace *ns, struct list_head *list, char *data, const bool is_delete);
bool kagami_check_task_acl(struct kagami_request_info *r, const struct kagami_acl_info *ptr);
int kagami_write_task(struct kagami_acl_param *param);

/* audit log, learning and queries */
int kagami_supervisor(struct kagami_request_info *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kagami_write_log(struct kagami_request_info *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Takes an already measured length along with the arguments. Measuring uses up a va_list, so the
// variadic caller has to start the list again, or copy it, before calling this.
void kagami_write_log2(struct kagami_request_info *r, int len, const char *fmt, va_list args);
char *kagami_init_log(struct kagami_request_info *r, int len, const char *fmt, va_list args);
void kagami_read_log(struct kagami_io_buffer *head);
unsigned int kagami_poll_log(struct file *file, struct poll_table_struct *wait);
void kagami_read_query(struct kagami_io_buffer *head);
int kagami_write_answer(struct kagami_io_buffer *head);
unsigned int kagami_poll_query(struct file *file, struct poll_table_struct *wait);
void kagami_wake_answer_waiters(void);
struct kagami_domain_info *kagami_query_domain(unsigned int serial);

/* path names */
char *kagami_encode2(const char *str, int str_len);
char *kagami_encode(const char *str);
char *kagami_realpath_from_path(const struct path *path);
char *kagami_realpath_nofollow(const char *pathname);
char *kagami_get_exe(void);

/* file checks */
int kagami_path_perm(const u8 operation, const struct path *path, const char *target);
int kagami_path_number_perm(const u8 type, const struct path *path, unsigned long number);
int kagami_mkdev_perm(const u8 operation, const struct path *path, const unsigned int mode, unsigned int dev);
int kagami_path2_perm(const u8 operation, const struct path *path1, const struct path *path2);
int kagami_check_open_permission(struct kagami_domain_info *domain, const struct path *path, const int flag);
int kagami_execute_permission(struct kagami_request_info *r, const struct kagami_path_info *filename);
int kagami_path_permission(struct kagami_request_info *r, u8 operation, const struct kagami_path_info *filename);
int kagami_write_file(struct kagami_acl_param *param);
const struct kagami_path_info *kagami_compare_name_union(const struct kagami_path_info *name,
							 const struct kagami_name_union *ptr);
bool kagami_compare_number_union(const unsigned long value, const struct kagami_number_union *ptr);

/* mount and environment checks */
int kagami_mount_permission(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
			    void *data_page);
int kagami_update_mount_acl(struct kagami_acl_param *param);
int kagami_env_perm(struct kagami_request_info *r, const char *env);
int kagami_write_misc(struct kagami_acl_param *param);

/* network checks */
struct socket;
struct sockaddr;
struct msghdr;
int kagami_socket_bind_permission(struct socket *sock, struct sockaddr *addr, int addr_len);
int kagami_socket_connect_permission(struct socket *sock, struct sockaddr *addr, int addr_len);
int kagami_socket_listen_permission(struct socket *sock);
int kagami_socket_sendmsg_permission(struct socket *sock, struct msghdr *msg, int size);
int kagami_write_inet_network(struct kagami_acl_param *param);
int kagami_write_unix_network(struct kagami_acl_param *param);
bool kagami_parse_ipaddr_union(struct kagami_acl_param *param, struct kagami_ipaddr_union *ptr);
void kagami_print_ip(char *buf, const unsigned int size, const struct kagami_ipaddr_union *ptr);
bool kagami_address_matches_group(const bool is_ipv6, const u8 *address, const struct kagami_group *group);
extern const char *const kagami_proto_keyword[6];
extern const char *const kagami_socket_keyword[KAGAMI_MAX_NETWORK_OPERATION];

/* domain transitions */
int kagami_find_next_domain(struct varno_binprm *bprm);
struct kagami_domain_info *kagami_assign_domain(const char *domainname, const bool transit);
struct kagami_policy_namespace *kagami_assign_namespace(const char *domainname);
struct kagami_policy_namespace *kagami_find_namespace(const char *name, const unsigned int len);
int kagami_write_transition_control(struct kagami_acl_param *param, const u8 type);
int kagami_write_aggregator(struct kagami_acl_param *param);
bool kagami_dump_page(struct varno_binprm *bprm, unsigned long pos, struct kagami_page_dump *dump);

/* start-up and loader */
int kagami_init(void);
int kagami_initerface_init(void);
void kagami_load_policy(const char *filename);
void kagami_load_builtin_policy(void);

} // extern "C"

/* The domain the current task runs in, held by its credentials. */
struct kagami_domain_info *kagami_domain(void);

// The returned index identifies the read section and has to be passed to the matching
// kagami_read_unlock. Each early return in between needs its own unlock, or a writer waiting for
// readers would never finish.
static inline int kagami_read_lock(void)
{
	return srcu_read_lock(&kagami_ss);
}

static inline void kagami_read_unlock(int idx)
{
	srcu_read_unlock(&kagami_ss, idx);
}

// Compares addresses, not text. This works because names and groups are shared records, so equal
// text obtained through kagami_get_name is the same pointer; two separately built copies of one
// path would count as different.
static inline bool kagami_same_name_union(const struct kagami_name_union *a, const struct kagami_name_union *b)
{
	return a->filename == b->filename && a->group == b->group;
}

static inline bool kagami_same_number_union(const struct kagami_number_union *a, const struct kagami_number_union *b)
{
	// The bases are compared too, so 8 and 010 are different entries although both mean eight. A
	// deletion therefore has to spell the number the way it was added.
	return a->values[0] == b->values[0] && a->values[1] == b->values[1] && a->group == b->group &&
	       a->value_type[0] == b->value_type[0] && a->value_type[1] == b->value_type[1];
}
