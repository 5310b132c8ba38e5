/*
 * The key retention service: keys (typed, described payloads owned by a
 * user and charged to that user's quota), the registry of key types and
 * the per-user accounting records. A key is born uninstantiated, becomes
 * positive (with a payload) or negative (with an error) once, and is freed
 * by the garbage collector after its last reference goes.
 */
#pragma once
#include <varno/types.h>
#include <varno/assoc_array.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rbtree.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/security.h>
#include <varno/spinlock.h>
#include <varno/time64.h>
#include <varno/uidgid.h>

struct key;
struct key_type;
struct key_construction;
struct seq_file;

typedef u32 key_perm_t;

/* Rights, in each byte of a permission mask. */
#define KEY_POS_VIEW 0x01000000
#define KEY_POS_READ 0x02000000
#define KEY_POS_WRITE 0x04000000
#define KEY_POS_SEARCH 0x08000000
#define KEY_POS_LINK 0x10000000
#define KEY_POS_SETATTR 0x20000000
#define KEY_USR_VIEW 0x00010000
#define KEY_USR_READ 0x00020000
#define KEY_USR_WRITE 0x00040000
#define KEY_USR_SEARCH 0x00080000
#define KEY_USR_LINK 0x00100000
#define KEY_USR_SETATTR 0x00200000
#define KEY_GRP_ALL 0x00003f00
/* Rights a request names (any byte's bit values). */
#define KEY_NEED_VIEW 0x01
#define KEY_NEED_READ 0x02
#define KEY_NEED_WRITE 0x04
#define KEY_NEED_SEARCH 0x08
#define KEY_NEED_LINK 0x10
#define KEY_NEED_SETATTR 0x20

/* A permission mask left for key_create_or_update to choose. */
#define KEY_PERM_UNDEF 0xffffffff

/* Special key identifiers of the key system calls. */
#define KEY_SPEC_THREAD_KEYRING -1
#define KEY_SPEC_PROCESS_KEYRING -2
#define KEY_SPEC_SESSION_KEYRING -3
#define KEY_SPEC_USER_KEYRING -4
#define KEY_SPEC_USER_SESSION_KEYRING -5
#define KEY_SPEC_GROUP_KEYRING -6
#define KEY_SPEC_REQKEY_AUTH_KEY -7
#define KEY_SPEC_REQUESTOR_KEYRING -8

/* lookup_user_key's flags. */
#define KEY_LOOKUP_CREATE 0x01
#define KEY_LOOKUP_PARTIAL 0x02
#define KEY_LOOKUP_FOR_UNLINK 0x04

/* key.state */
#define KEY_IS_UNINSTANTIATED 0
#define KEY_IS_POSITIVE 1

/* key.flags bits */
#define KEY_FLAG_DEAD 0
#define KEY_FLAG_REVOKED 1
#define KEY_FLAG_IN_QUOTA 2
#define KEY_FLAG_USER_CONSTRUCT 3
#define KEY_FLAG_ROOT_CAN_CLEAR 4
#define KEY_FLAG_INVALIDATED 5
#define KEY_FLAG_BUILTIN 6
#define KEY_FLAG_ROOT_CAN_INVAL 7
#define KEY_FLAG_KEEP 8
#define KEY_FLAG_UID_KEYRING 9

/* key_alloc's flags */
#define KEY_ALLOC_IN_QUOTA 0x0000
#define KEY_ALLOC_QUOTA_OVERRUN 0x0001
#define KEY_ALLOC_NOT_IN_QUOTA 0x0002
#define KEY_ALLOC_BUILT_IN 0x0004
#define KEY_ALLOC_BYPASS_RESTRICTION 0x0008
#define KEY_ALLOC_UID_KEYRING 0x0010


struct keyring_index_key {
	struct key_type *type;
	const char *description;
	size_t desc_len;
};

union key_payload {
	void *rcu_data0;
	void *data[4];
};

typedef int (*key_restrict_link_func_t)(struct key *keyring, const struct key_type *type,
					const union key_payload *payload);

struct key_user {
	struct rb_node node;
	struct mutex cons_lock;
	spinlock_t lock;
	atomic_t usage;
	atomic_t nkeys;
	atomic_t nikeys;
	kuid_t uid;
	int qnkeys;
	int qnbytes;
};

struct key {
	atomic_t usage;
	key_serial_t serial;
	union {
		struct list_head graveyard_link;
		struct rb_node serial_node;
	};
	struct rw_semaphore sem;
	struct key_user *user;
	void *security;
	union {
		time64_t expiry;
		time64_t revoked_at;
	};
	time64_t last_used_at;
	kuid_t uid;
	kgid_t gid;
	key_perm_t perm;
	unsigned short quotalen;
	unsigned short datalen;
	short state;
	unsigned long flags;
	union {
		struct keyring_index_key index_key;
		struct {
			struct key_type *type;
			char *description;
		};
	};
	union {
		union key_payload payload;
		struct {
			/* A keyring's: its place among the named keyrings, and its links. */
			struct list_head name_link;
			struct assoc_array keys;
		};
	};
	key_restrict_link_func_t restrict_link;
};

struct key_preparsed_payload {
	char *description;
	union key_payload payload;
	const void *data;
	size_t datalen;
	size_t quotalen;
	time64_t expiry;
};

struct key_match_data {
	bool (*cmp)(const struct key *key, const struct key_match_data *match_data);
	const void *raw_data;
	void *preparsed;
	unsigned lookup_type;
};

#define KEYRING_SEARCH_LOOKUP_DIRECT  0 /* the one link with the index key */
#define KEYRING_SEARCH_LOOKUP_ITERATE 1 /* every link */

struct key_type {
	const char *name;
	size_t def_datalen;
	int (*vet_description)(const char *description);
	int (*preparse)(struct key_preparsed_payload *prep);
	void (*free_preparse)(struct key_preparsed_payload *prep);
	int (*instantiate)(struct key *key, struct key_preparsed_payload *prep);
	int (*update)(struct key *key, struct key_preparsed_payload *prep);
	int (*match_preparse)(struct key_match_data *match_data);
	void (*match_free)(struct key_match_data *match_data);
	void (*revoke)(struct key *key);
	void (*destroy)(struct key *key);
	void (*describe)(const struct key *key, struct seq_file *m);
	long (*read)(const struct key *key, char __user *buffer, size_t buflen);
	int (*request_key)(void *cons, const char *op, void *aux);
	struct list_head link;
};

/* The payload of "user" and "logon" keys. */
struct user_key_payload {
	struct rcu_head rcu;
	unsigned short datalen;
	char data[] __aligned(__alignof__(u64));
};

/* A key reference: the key, with bit 0 set when it was reached through the caller's keyrings. */
static inline key_ref_t make_key_ref(const struct key *key, bool possession)
{
	return (key_ref_t)((unsigned long)key | (possession ? 1UL : 0UL));
}

static inline struct key *key_ref_to_ptr(const key_ref_t key_ref)
{
	return (struct key *)((unsigned long)key_ref & ~1UL);
}

static inline bool is_key_possessed(const key_ref_t key_ref)
{
	return (unsigned long)key_ref & 1UL;
}

static inline bool key_is_positive(const struct key *key)
{
	return __atomic_load_n(&key->state, __ATOMIC_ACQUIRE) == KEY_IS_POSITIVE;
}

static inline bool key_is_negative(const struct key *key)
{
	return __atomic_load_n(&key->state, __ATOMIC_ACQUIRE) < 0;
}

extern "C" {

extern struct key_type key_type_keyring;
extern struct key_type key_type_user;
extern struct key_type key_type_logon;
extern struct key_type key_type_dead;

/* The quotas and the collector's delay (/proc/sys/kernel/keys). */
extern unsigned key_quota_root_maxkeys, key_quota_root_maxbytes;
extern unsigned key_quota_maxkeys, key_quota_maxbytes;
extern unsigned key_gc_delay;

struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid, const struct cred *cred,
		      key_perm_t perm, unsigned long flags, key_restrict_link_func_t restrict_link);
struct key *key_lookup(key_serial_t id);
struct key *key_get(struct key *key);
void key_put(struct key *key);
int key_payload_reserve(struct key *key, size_t datalen);
struct key_user *key_user_lookup(kuid_t uid);
void key_user_put(struct key_user *user);
int register_key_type(struct key_type *ktype);
void unregister_key_type(struct key_type *ktype);
struct key_type *key_type_lookup(const char *type);
void key_type_put(struct key_type *ktype);
int generic_key_instantiate(struct key *key, struct key_preparsed_payload *prep);
void key_init(void);

/* Instantiation without a keyring, negation, update, revocation, invalidation, expiry. */
int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
			     struct key *authkey);
int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
			struct key *authkey);
void key_revoke(struct key *key);
void key_invalidate(struct key *key);
void key_set_timeout(struct key *key, unsigned timeout);
/* Replaces a positive or negative key's payload (write permission through key_ref needed). */
int key_update(key_ref_t key_ref, const void *payload, size_t plen);
/* Updates the key of that type and description in the keyring, or makes and links a new one. */
key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
			       const void *payload, size_t plen, key_perm_t perm, unsigned long flags);
/* 0 for a usable key, else -EKEYREVOKED, -EKEYEXPIRED or -ENOKEY. */
int key_validate(const struct key *key);

/* Keyrings (security/keys/keyring.cpp). */
struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred,
			  key_perm_t perm, unsigned long flags, key_restrict_link_func_t restrict_link,
			  struct key *dest);
int key_link(struct key *keyring, struct key *key);
int key_unlink(struct key *keyring, struct key *key);
int keyring_clear(struct key *keyring);
/* A usable key of type and description in keyring or the keyrings below it: -EAGAIN when none. */
key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description);
bool key_default_cmp(const struct key *key, const struct key_match_data *match_data);
struct key *find_keyring_by_name(const char *name, bool uid_keyring);
/* A referenced key of type and description linked directly in keyring, neither revoked nor invalidated. */
/* Whether cred reaches this very key from keyring (possessed), through keyrings it may search. */
bool keyring_reaches_key(struct key *keyring, const struct key *key, const struct cred *cred);
struct key *find_key_to_update(struct key *keyring, struct key_type *type, const char *description);
int restrict_link_reject(struct key *keyring, const struct key_type *type, const union key_payload *payload);
/* Drops the links of keyring to dead, invalidated and (before limit) expired keys. */
void keyring_gc(struct key *keyring, time64_t limit);

/* 0 when cred holds the rights perm (KEY_NEED_*) on the key, else -EACCES or a module's refusal. */
int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned perm);

/* /proc/keys and /proc/key-users lines (security/keys/proc.cpp). */
int proc_keys_show(struct seq_file *m, void *v);
int proc_key_users_show(struct seq_file *m, void *v);

/* Process keyrings (security/keys/process_keys.cpp). */
int install_process_keyring_to_cred(struct cred *new_cred);
int install_session_keyring_to_cred(struct cred *new_cred, struct key *keyring);
int install_user_keyrings(void);
long join_session_keyring(const char *name);
/* Task work in a parent: installs the session keyring its child put in the credentials carrying twork. */
void key_change_session_keyring(struct callback_head *twork);
/* Turns an identifier (a serial or a KEY_SPEC_* value) into a referenced key the caller holds perm on. */
key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, unsigned perm);

/* The key system calls (security/keys/keyctl.cpp). */
long sys_add_key(const char __user *type, const char __user *description, const void __user *payload, size_t plen,
		 key_serial_t ringid);
long sys_request_key(const char __user *type, const char __user *description, const char __user *callout_info,
		     key_serial_t destringid);
long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
long compat_sys_keyctl(u32 option, u32 arg2, u32 arg3, u32 arg4, u32 arg5);

/* Key requests and construction by user space (security/keys/request_key.cpp). */
extern unsigned key_negative_timeout;
struct key *request_key(struct key_type *type, const char *description, const char *callout_info);
struct key *request_key_with_auxdata(struct key_type *type, const char *description, const void *callout_info,
				     size_t callout_len, void *aux);
struct key *request_key_async(struct key_type *type, const char *description, const void *callout_info,
			      size_t callout_len);
struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
					   const void *callout_info, size_t callout_len, void *aux);
struct key *request_key_and_link(struct key_type *type, const char *description, const void *callout_info,
				 size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags);
/* Waits for the key's construction to end: 0, its rejection error, key_validate's error or -ERESTARTSYS. */
int wait_for_key_construction(struct key *key, bool intr);
/* Ends a construction (a struct key_construction): negates the key on error, revokes its authority. */
void complete_request_key(struct key_construction *cons, int error);

/* The collector (security/keys/gc.cpp). */
void key_schedule_gc(time64_t gc_at);
void key_schedule_gc_links(void);
void key_gc_keytype(struct key_type *ktype);

/* The user and logon types' operations, for types that reuse them. */
int user_preparse(struct key_preparsed_payload *prep);
void user_free_preparse(struct key_preparsed_payload *prep);
int user_update(struct key *key, struct key_preparsed_payload *prep);
void user_revoke(struct key *key);
void user_destroy(struct key *key);
void user_describe(const struct key *user, struct seq_file *m);
long user_read(const struct key *key, char __user *buffer, size_t buflen);
}
