/*
 * Process keyrings: the thread, process and session keyrings a task's
 * credentials carry, the user and user-session keyrings of each user, the
 * joining of session keyrings, and the turning of a key identifier (a
 * serial or one of the special negative values) into a key reference.
 */
#include "internal.h"
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/lock_guard.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/task_work.h>
#include <varno/sched/user.h>
#include <varno/sprintf.h>
#include <varno/timekeeping.h>
#include <varno/user_namespace.h>

#define KEY_POS_ALL 0x3f000000
#define KEY_USR_ALL 0x003f0000

namespace {

constinit DEFINE_MUTEX(key_user_keyring_mutex);
constinit DEFINE_MUTEX(key_session_mutex);

struct key *new_cred_keyring(const char *desc, const struct cred *cred, key_perm_t perm, unsigned long flags)
{
	return keyring_alloc(desc, cred->uid, cred->gid, cred, perm, flags, nullptr, nullptr);
}

/* A thread or process keyring into its slot of new credentials, unless there is one. */
int install_cred_keyring(struct key **slot, const char *desc, struct cred *new_cred)
{
	if (*slot)
		return 0;
	struct key *keyring = new_cred_keyring(desc, new_cred, KEY_POS_ALL | KEY_USR_VIEW, KEY_ALLOC_QUOTA_OVERRUN);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	*slot = keyring;
	return 0;
}

/* A user keyring by its name, or a new one. */
struct key *get_user_keyring(const char *name, kuid_t uid, const struct cred *cred)
{
	struct key *keyring = find_keyring_by_name(name, true);

	if (!IS_ERR(keyring) || PTR_ERR(keyring) != -ENOKEY)
		return keyring;
	return keyring_alloc(name, uid, INVALID_GID, cred, (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL,
			     KEY_ALLOC_UID_KEYRING | KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
}

/* The identifier's keyring reference: resolves the special values, possessed. */
key_ref_t special_keyring(key_serial_t id, unsigned long lflags, bool *restart)
{
	const struct cred *cred = current_cred();
	struct cred *new_cred;
	struct key *key;
	int ret;

	switch (id) {
	case KEY_SPEC_THREAD_KEYRING:
	case KEY_SPEC_PROCESS_KEYRING:
		key = id == KEY_SPEC_THREAD_KEYRING ? cred->thread_keyring : cred->process_keyring;
		if (key)
			return make_key_ref(key_get(key), true);
		if (!(lflags & KEY_LOOKUP_CREATE))
			return (key_ref_t)ERR_PTR(-ENOKEY);
		new_cred = prepare_creds();
		if (!new_cred)
			return (key_ref_t)ERR_PTR(-ENOMEM);
		ret = id == KEY_SPEC_THREAD_KEYRING ? install_thread_keyring_to_cred(new_cred)
						    : install_process_keyring_to_cred(new_cred);
		if (ret < 0) {
			abort_creds(new_cred);
			return (key_ref_t)ERR_PTR(ret);
		}
		ret = commit_creds(new_cred);
		if (ret < 0)
			return (key_ref_t)ERR_PTR(ret);
		*restart = true;
		return nullptr;

	case KEY_SPEC_SESSION_KEYRING:
		key = cred->session_keyring;
		if (!key || (key == cred->user->session_keyring && (lflags & KEY_LOOKUP_CREATE))) {
			if (install_user_keyrings() < 0)
				return (key_ref_t)ERR_PTR(-ENOKEY);
			if (lflags & KEY_LOOKUP_CREATE) {
				ret = (int)join_session_keyring(nullptr);
			} else {
				new_cred = prepare_creds();
				if (!new_cred)
					return (key_ref_t)ERR_PTR(-ENOKEY);
				ret = install_session_keyring_to_cred(new_cred, cred->user->session_keyring);
				if (ret < 0)
					abort_creds(new_cred);
				else
					ret = commit_creds(new_cred);
			}
			if (ret < 0)
				return (key_ref_t)ERR_PTR(-ENOKEY);
			*restart = true;
			return nullptr;
		}
		return make_key_ref(key_get(key), true);

	case KEY_SPEC_USER_KEYRING:
	case KEY_SPEC_USER_SESSION_KEYRING:
		if (install_user_keyrings() < 0)
			return (key_ref_t)ERR_PTR(-ENOKEY);
		key = id == KEY_SPEC_USER_KEYRING ? cred->user->uid_keyring : cred->user->session_keyring;
		return make_key_ref(key_get(key), true);

	case KEY_SPEC_REQKEY_AUTH_KEY:
		key = cred->request_key_auth;
		if (!key)
			return (key_ref_t)ERR_PTR(-ENOKEY);
		return make_key_ref(key_get(key), true);

	case KEY_SPEC_REQUESTOR_KEYRING: {
		struct key *authkey = cred->request_key_auth;
		if (!authkey)
			return (key_ref_t)ERR_PTR(-ENOKEY);
		down_read(&authkey->sem);
		if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
			up_read(&authkey->sem);
			return (key_ref_t)ERR_PTR(-EKEYREVOKED);
		}
		key = static_cast<struct request_key_auth *>(authkey->payload.data[0])->dest_keyring;
		key_get(key);
		up_read(&authkey->sem);
		if (!key)
			return (key_ref_t)ERR_PTR(-ENOKEY);
		return make_key_ref(key, true);
	}

	default:
		return (key_ref_t)ERR_PTR(-EINVAL);
	}
}

struct key *session_of(const struct cred *cred)
{
	return cred->session_keyring ? cred->session_keyring : cred->user->session_keyring;
}


/*
 * Whether the caller reaches this key through its own keyrings or, holding
 * assumed authority, through the requester's (never the requester's
 * authorisation keys).
 */
bool possesses(const struct key *key)
{
	const struct cred *cred = current_cred();

	if (key_reached_from_cred(key, cred))
		return true;
	struct key *authkey = cred->request_key_auth;
	if (!authkey || key->index_key.type == &key_type_request_key_auth)
		return false;
	bool found = false;
	down_read(&authkey->sem);
	if (key_validate(authkey) == 0) {
		auto *rka = static_cast<struct request_key_auth *>(authkey->payload.data[0]);
		found = rka->cred && key_reached_from_cred(key, rka->cred);
	}
	up_read(&authkey->sem);
	return found;
}

/* The preference among failed searches: a negative key, then nothing found, then any other error. */
int search_rank(long err)
{
	return err == -ENOKEY ? 3 : err == -EAGAIN ? 2 : 1;
}

} // namespace

extern "C" {

bool key_reached_from_cred(const struct key *key, const struct cred *cred)
{
	return keyring_reaches_key(cred->thread_keyring, key, cred) ||
	       keyring_reaches_key(cred->process_keyring, key, cred) ||
	       keyring_reaches_key(session_of(cred), key, cred);
}

int install_thread_keyring_to_cred(struct cred *new_cred)
{
	return install_cred_keyring(&new_cred->thread_keyring, "_tid", new_cred);
}

int install_process_keyring_to_cred(struct cred *new_cred)
{
	return install_cred_keyring(&new_cred->process_keyring, "_pid", new_cred);
}

int install_session_keyring_to_cred(struct cred *new_cred, struct key *keyring)
{
	if (!keyring) {
		unsigned long flags = new_cred->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
		keyring = new_cred_keyring("_ses", new_cred, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, flags);
		if (IS_ERR(keyring))
			return (int)PTR_ERR(keyring);
	} else {
		key_get(keyring);
	}
	struct key *old = new_cred->session_keyring;
	new_cred->session_keyring = keyring;
	key_put(old);
	return 0;
}

int install_user_keyrings(void)
{
	const struct cred *cred = current_cred();
	struct user_struct *user = cred->user;
	char buf[24];

	if (READ_ONCE(user->uid_keyring) && READ_ONCE(user->session_keyring))
		return 0;

	MutexGuard guard(key_user_keyring_mutex);
	if (user->uid_keyring)
		return 0;
	uid_t uid = from_kuid(cred->user_ns, user->uid);
	snprintf(buf, sizeof(buf), "_uid.%u", uid);
	struct key *uid_keyring = get_user_keyring(buf, user->uid, cred);
	if (IS_ERR(uid_keyring))
		return (int)PTR_ERR(uid_keyring);
	snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
	struct key *session_keyring = find_keyring_by_name(buf, true);
	if (IS_ERR(session_keyring)) {
		/* A new user session keyring links the user keyring, so that its keys are possessed. */
		session_keyring = get_user_keyring(buf, user->uid, cred);
		int ret = IS_ERR(session_keyring) ? (int)PTR_ERR(session_keyring) : key_link(session_keyring, uid_keyring);
		if (ret < 0) {
			if (!IS_ERR(session_keyring))
				key_put(session_keyring);
			key_put(uid_keyring);
			return ret;
		}
	}
	user->session_keyring = session_keyring;
	__atomic_store_n(&user->uid_keyring, uid_keyring, __ATOMIC_RELEASE);
	return 0;
}

long join_session_keyring(const char *name)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = prepare_creds();
	long ret;

	if (!new_cred)
		return -ENOMEM;

	if (!name) {
		ret = install_session_keyring_to_cred(new_cred, nullptr);
		if (ret < 0)
			goto error;
		key_serial_t serial = new_cred->session_keyring->serial;
		ret = commit_creds(new_cred);
		return ret == 0 ? serial : ret;
	}

	{
		MutexGuard guard(key_session_mutex);
		struct key *keyring = find_keyring_by_name(name, false);
		if (PTR_ERR(keyring) == -ENOKEY) {
			keyring = keyring_alloc(name, old->uid, old->gid, old,
						KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK,
						KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
		}
		if (IS_ERR(keyring)) {
			ret = PTR_ERR(keyring);
			goto error;
		}
		if (keyring == old->session_keyring) {
			key_put(keyring);
			ret = 0;
			goto error;
		}
		ret = install_session_keyring_to_cred(new_cred, keyring);
		key_put(keyring);
		if (ret < 0)
			goto error;
		ret = commit_creds(new_cred);
		return ret == 0 ? keyring->serial : ret;
	}

error:
	abort_creds(new_cred);
	return ret;
}

void key_change_session_keyring(struct callback_head *twork)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = container_of(twork, struct cred, rcu);

	if (current->flags & PF_EXITING) {
		put_cred(new_cred);
		return;
	}
	new_cred->uid = old->uid;
	new_cred->euid = old->euid;
	new_cred->suid = old->suid;
	new_cred->fsuid = old->fsuid;
	new_cred->gid = old->gid;
	new_cred->egid = old->egid;
	new_cred->sgid = old->sgid;
	new_cred->fsgid = old->fsgid;
	new_cred->user = get_uid(old->user);
	new_cred->user_ns = get_user_ns(old->user_ns);
	new_cred->group_info = get_group_info(old->group_info);
	new_cred->securebits = old->securebits;
	new_cred->cap_inheritable = old->cap_inheritable;
	new_cred->cap_permitted = old->cap_permitted;
	new_cred->cap_effective = old->cap_effective;
	new_cred->cap_ambient = old->cap_ambient;
	new_cred->cap_bset = old->cap_bset;
	new_cred->jit_keyring = old->jit_keyring;
	new_cred->thread_keyring = key_get(old->thread_keyring);
	new_cred->process_keyring = key_get(old->process_keyring);
	security_transfer_creds(new_cred, old);
	commit_creds(new_cred);
}

void key_fsuid_changed(struct task_struct *tsk)
{
	struct key *keyring = tsk->cred->thread_keyring;

	if (keyring) {
		down_write(&keyring->sem);
		keyring->uid = tsk->cred->fsuid;
		up_write(&keyring->sem);
	}
}

void key_fsgid_changed(struct task_struct *tsk)
{
	struct key *keyring = tsk->cred->thread_keyring;

	if (keyring) {
		down_write(&keyring->sem);
		keyring->gid = tsk->cred->fsgid;
		up_write(&keyring->sem);
	}
}

key_ref_t search_my_process_keyrings(struct key_type *type, const char *description, const struct cred *cred)
{
	struct key *rings[] = { cred->thread_keyring, cred->process_keyring, session_of(cred) };
	long err = 0;

	for (struct key *ring : rings) {
		if (!ring)
			continue;
		key_ref_t key_ref = keyring_search_cred(make_key_ref(ring, true), type, description, cred);
		if (!IS_ERR(key_ref))
			return key_ref;
		if (!err || search_rank(PTR_ERR(key_ref)) > search_rank(err))
			err = PTR_ERR(key_ref);
	}
	return (key_ref_t)ERR_PTR(err ? err : -EAGAIN);
}

key_ref_t search_process_keyrings(struct key_type *type, const char *description, const struct cred *cred)
{
	key_ref_t key_ref = search_my_process_keyrings(type, description, cred);

	if (!IS_ERR(key_ref))
		return key_ref;
	long own = PTR_ERR(key_ref), theirs = 0;
	struct key *authkey = cred->request_key_auth;
	if (authkey && cred == current_cred() && type != &key_type_request_key_auth) {
		down_read(&authkey->sem);
		auto *rka = static_cast<struct request_key_auth *>(authkey->payload.data[0]);
		if (key_validate(authkey) == 0 && rka->cred) {
			key_ref = search_my_process_keyrings(type, description, rka->cred);
			theirs = IS_ERR(key_ref) ? PTR_ERR(key_ref) : 0;
		}
		up_read(&authkey->sem);
		if (theirs == 0 && !IS_ERR(key_ref))
			return key_ref;
	}
	if (own == -ENOKEY || theirs == -ENOKEY)
		return (key_ref_t)ERR_PTR(-ENOKEY);
	if (own == -EACCES)
		return (key_ref_t)ERR_PTR(theirs ? theirs : -EACCES);
	return (key_ref_t)ERR_PTR(own);
}
EXPORT_SYMBOL(search_process_keyrings);

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, unsigned perm)
{
	key_ref_t key_ref;
	struct key *key;
	int ret;

	for (;;) {
		if (id > 0) {
			key = key_lookup(id);
			if (IS_ERR(key))
				return (key_ref_t)key;
			key_ref = make_key_ref(key, possesses(key));
			break;
		}
		if (id == KEY_SPEC_GROUP_KEYRING || id == 0)
			return (key_ref_t)ERR_PTR(-EINVAL);
		bool restart = false;
		key_ref = special_keyring(id, lflags, &restart);
		if (!restart) {
			if (IS_ERR(key_ref))
				return key_ref;
			break;
		}
	}
	key = key_ref_to_ptr(key_ref);
	if (lflags & KEY_LOOKUP_FOR_UNLINK)
		return key_ref;

	if (!(lflags & KEY_LOOKUP_PARTIAL)) {
		ret = wait_for_key_construction(key, true);
		if (ret == -ERESTARTSYS || (ret < 0 && perm))
			goto invalid;
		ret = -EIO;
		if (__atomic_load_n(&key->state, __ATOMIC_ACQUIRE) == KEY_IS_UNINSTANTIATED)
			goto invalid;
	} else if (perm) {
		ret = key_validate(key);
		if (ret < 0)
			goto invalid;
	}
	ret = key_task_permission(key_ref, current_cred(), perm);
	if (ret < 0)
		goto invalid;
	key->last_used_at = ktime_get_real_seconds();
	return key_ref;

invalid:
	key_put(key);
	return (key_ref_t)ERR_PTR(ret);
}
EXPORT_SYMBOL(lookup_user_key);

} // extern "C"

namespace {

int __init init_root_keyring(void)
{
	return install_user_keyrings();
}
late_initcall(init_root_keyring);

} // namespace
