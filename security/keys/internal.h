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
