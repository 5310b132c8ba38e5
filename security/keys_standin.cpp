/*
 * STAND-IN for the key retention service, until it is built: no key or
 * key ring is ever created, so every key reference a credential holds is
 * NULL and there is nothing to get, put or re-key on an identity change.
 */
#include <varno/security.h>
#include <varno/bug.h>

extern "C" {

struct key *key_get(struct key *key)
{
	WARN_ON_ONCE(key);
	return key;
}

void key_put(struct key *key)
{
	WARN_ON_ONCE(key);
}

void key_fsuid_changed(struct task_struct *tsk) {}
void key_fsgid_changed(struct task_struct *tsk) {}
int install_thread_keyring_to_cred(struct cred *new_cred) { return 0; }

} // extern "C"
