/* What the key service's files share: the key cache, the serial tree and the tree of accounting records. */
#pragma once
#include <varno/key.h>

extern struct rb_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern struct rb_root key_user_tree;
extern spinlock_t key_user_lock;
extern struct kmem_cache *key_jar;

/* Charges one key of charge bytes to user: -EDQUOT over its limits unless overrun is allowed. */
int charge_quota(struct key_user *user, kuid_t uid, unsigned charge, bool overrun);
void uncharge_quota(struct key_user *user, unsigned charge);

/* Serialises instantiation and negation of keys, and the re-search before a placeholder is linked. */
extern struct mutex key_construction_mutex;

/* The payload of an authorisation key: what the program constructing target_key acts with. */
struct request_key_auth {
	struct key *target_key;
	struct key *dest_keyring;
	const struct cred *cred; /* the requester's; dropped on revocation */
	char *callout_info;
	size_t callout_len;
	pid_t pid;
};

/* One construction by user space in progress. */
struct key_construction {
	struct key *key;
	struct key *authkey;
};

extern "C" {

extern struct key_type key_type_request_key_auth;

/*
 * The caller's own keyrings (thread, process, session or else user
 * session) searched with cred: -ENOKEY when a negative key was met, else
 * -EAGAIN when nothing was found, else the first other error.
 */
bool lookup_user_key_possessed(const struct key *key, const struct key_match_data *match_data);

/* The steps of a link: reserve the slot and quota, check, commit, release (see key_link). */
struct assoc_array_edit;
int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
		     struct assoc_array_edit **_edit);
int __key_link_check_live_key(struct key *keyring, struct key *key);
void __key_link(struct key *key, struct assoc_array_edit **_edit);
void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key, struct assoc_array_edit *edit);

/* Whether key is one of cred's own keyrings (thread, process, session) or reached from one. */
bool key_reached_from_cred(const struct key *key, const struct cred *cred);

key_ref_t search_my_process_keyrings(struct key_type *type, const char *description, const struct cred *cred);
/* The same, then, for a holder of assumed authority, the requester's keyrings. */
key_ref_t search_process_keyrings(struct key_type *type, const char *description, const struct cred *cred);
/* keyring_search with the rights of cred instead of the caller's. */
key_ref_t keyring_search_cred(key_ref_t keyring, struct key_type *type, const char *description,
			      const struct cred *cred);

struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len,
				 struct key *dest_keyring);
/* The caller's authorisation key for the key with that serial: -ENOKEY, -EKEYREVOKED or the key. */
struct key *key_get_instantiation_authkey(key_serial_t target_id);

}
