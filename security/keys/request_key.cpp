/*
 * Key requests: a key not found in the requester's keyrings is made as an
 * uninstantiated placeholder, linked into a destination keyring, and
 * constructed by "/sbin/request-key", which gets an authorisation key in a
 * private session keyring to instantiate or reject it. Every requester of
 * the same key waits on the placeholder's under-construction bit.
 */
#include "internal.h"
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/lock_guard.h>
#include <varno/sched.h>
#include <varno/sched/user.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/umh.h>
#include <varno/user_namespace.h>
#include <varno/wait_bit.h>

// Looks a key up in the caller's keyrings and, when the search ends in -EAGAIN and callout data
// was given, has the key built. request_key_and_link does the search; construct_key_and_link picks
// a destination, allocates the placeholder and passes it to construct_key, which pairs it with an
// authorisation key in a key_construction. The type's own actor or call_sbin_request_key takes
// that structure over, and complete_request_key must end its life. request_key and
// request_key_with_auxdata then wait for the outcome, while the async variants leave
// wait_for_key_construction to their caller.
#define KEY_POS_ALL 0x3f000000

/* Default destinations of requested keys (cred->jit_keyring). */
enum {
	// The numbers are not a search order. The default and requestor values try the authorisation
	// key's destination first, then the thread, process, session and user session keyrings in
	// turn; the user keyring is used only when it is chosen explicitly.
	REQKEY_DEFL_DEFAULT = 0,
	REQKEY_DEFL_THREAD_KEYRING = 1,
	REQKEY_DEFL_PROCESS_KEYRING = 2,
	REQKEY_DEFL_SESSION_KEYRING = 3,
	REQKEY_DEFL_USER_KEYRING = 4,
	REQKEY_DEFL_USER_SESSION_KEYRING = 5,
	REQKEY_DEFL_GROUP_KEYRING = 6,
	REQKEY_DEFL_REQUESTOR_KEYRING = 7,
};

extern "C" {
/* Seconds a key whose construction failed stays negative. */
constinit unsigned key_negative_timeout = 60;
}

namespace {

/* The helper's set-up: the "_req" keyring becomes its session keyring. */
int umh_keys_init(struct subprocess_info *info, struct cred *cred)
{
	// Runs in the new helper process before the program is executed, on the credentials the
	// program will have, so the authorisation key linked into this keyring is within its reach
	// from the start.
	return install_session_keyring_to_cred(cred, static_cast<struct key *>(info->data));
}

void umh_keys_cleanup(struct subprocess_info *info)
{
	key_put(static_cast<struct key *>(info->data));
}

int call_usermodehelper_keys(const char *path, char **argv, char **envp, struct key *session_keyring, int wait)
{
	struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, umh_keys_init,
								 umh_keys_cleanup, session_keyring);
	if (!info)
		return -ENOMEM;
	// This reference belongs to the helper and is dropped by umh_keys_cleanup. It is taken only
	// once the set-up has succeeded, because without an info structure no cleanup would run to
	// release it.
	key_get(session_keyring);
	return call_usermodehelper_exec(info, wait);
}

// Runs the program for one key and turns the outcome into 0 or a negative error. It owns cons:
// every path, early failures included, passes through complete_request_key, so the caller must not
// touch cons afterwards.
int call_sbin_request_key(struct key_construction *cons, const char *op, void *aux)
{
	static char request_key_path[] = "/sbin/request-key";
	const struct cred *cred = current_cred();
	struct key *key = cons->key, *keyring;
	char key_str[12], uid_str[12], gid_str[12], keyring_str[3][12], desc[20];
	int ret;

	// Must come first: the session argument below falls back to cred->user->session_keyring, which
	// this call sets up.
	ret = install_user_keyrings();
	if (ret < 0)
		goto error_alloc;

	snprintf(desc, sizeof(desc), "_req.%u", (unsigned)key->serial);
	// The overrun flag lets this short-lived keyring be made even when the requester's key quota
	// is used up.
	keyring = keyring_alloc(desc, cred->fsuid, cred->fsgid, cred, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
				KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
	if (IS_ERR(keyring)) {
		ret = (int)PTR_ERR(keyring);
		goto error_alloc;
	}
	// This link is what gives the program its authority: key_get_instantiation_authkey finds the
	// authorisation key by searching the process keyrings, and this one becomes the program's
	// session keyring.
	ret = key_link(keyring, cons->authkey);
	if (ret < 0)
		goto error_link;

	// The ids are translated for the initial user namespace, where the helper runs, not for the
	// requester's. Twelve bytes hold the longest %d result, the 11 characters of -2147483648 and
	// the terminator.
	snprintf(uid_str, sizeof(uid_str), "%d", from_kuid(&init_user_ns, cred->fsuid));
	snprintf(gid_str, sizeof(gid_str), "%d", from_kgid(&init_user_ns, cred->fsgid));
	snprintf(key_str, sizeof(key_str), "%d", key->serial);
	{
		// A requester without a session keyring of its own is represented by its user's default
		// one. A ring that is still missing is passed as serial 0.
		struct key *session = cred->session_keyring ? cred->session_keyring : cred->user->session_keyring;
		struct key *rings[3] = { cred->thread_keyring, cred->process_keyring, session };
		for (int i = 0; i < 3; i++)
			snprintf(keyring_str[i], sizeof(keyring_str[i]), "%d", rings[i] ? rings[i]->serial : 0);
	}
	{
		static char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
		char *envp[] = { home, path, nullptr };
		// The program depends on this argument order: operation, key, uid, gid, then the thread,
		// process and session keyrings. Key 291 requested by uid and gid 1000 with only session
		// keyring 77 gives "create 291 1000 1000 0 0 77".
		char *argv[] = { request_key_path, const_cast<char *>(op), key_str, uid_str, gid_str,
				 keyring_str[0], keyring_str[1], keyring_str[2], nullptr };

		// Waiting for the program to exit is needed twice over: the argument strings live on this
		// stack frame, and the test of the construction bit below means something only once the
		// program is done.
		ret = call_usermodehelper_keys(request_key_path, argv, envp, keyring, UMH_WAIT_PROC);
	}
	/* Whatever the program's exit status, what counts is whether it instantiated the key. */
	if (ret >= 0)
		ret = test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags) || key_validate(key) < 0 ? -ENOKEY : 0;

error_link:
	// Drops only the reference from keyring_alloc; the helper's own was taken in
	// call_usermodehelper_keys.
	key_put(keyring);
error_alloc:
	// Consumes cons and its references to the key and the authorisation key, so any look at the
	// key's flags has to come before this.
	complete_request_key(cons, ret);
	return ret;
}

/* Starts the construction of a placeholder through its type's actor or the program. */
int construct_key(struct key *key, const void *callout_info, size_t callout_len, void *aux,
		  struct key *dest_keyring)
{
	// Until an actor is called, this function owns cons and frees it by hand on failure. After
	// that the actor owns it and has to finish with complete_request_key.
	auto *cons = static_cast<struct key_construction *>(kmalloc(sizeof(struct key_construction), GFP_KERNEL));
	if (!cons)
		return -ENOMEM;

	struct key *authkey = request_key_auth_new(key, callout_info, callout_len, dest_keyring);
	if (IS_ERR(authkey)) {
		kfree(cons);
		return (int)PTR_ERR(authkey);
	}
	// cons gets references of its own, since complete_request_key drops them. The local authkey
	// reference stays until the end so that its flags can still be read after cons is gone.
	cons->authkey = key_get(authkey);
	cons->key = key_get(key);
	int ret = key->index_key.type->request_key ? key->index_key.type->request_key(cons, "create", aux)
						   : call_sbin_request_key(cons, "create", aux);
	// An actor that reports failure should have gone through complete_request_key, leaving the
	// authorisation key revoked. One that is still live here would leave the right to instantiate
	// the key open.
	WARN_ON(ret < 0 && !test_bit(KEY_FLAG_REVOKED, &authkey->flags));
	key_put(authkey);
	return ret;
}

/* The destination of a requested key, referenced (NULL for none); a default one needs write permission. */
int construct_get_dest_keyring(struct key **_dest_keyring)
{
	const struct cred *cred = current_cred();
	struct key *dest_keyring = *_dest_keyring;
	bool do_perm_check = true;

	if (dest_keyring) {
		// A keyring named by the caller is only referenced here, so that construct_key_and_link
		// can put the destination in the same way whether it was given or chosen.
		key_get(dest_keyring);
		return 0;
	}
	switch (cred->jit_keyring) {
	case REQKEY_DEFL_DEFAULT:
	case REQKEY_DEFL_REQUESTOR_KEYRING:
		if (cred->request_key_auth) {
			struct key *authkey = cred->request_key_auth;
			// The semaphore is held from the revoked test until the destination has its own
			// reference. A revoked authorisation key is passed over and the search goes on with
			// the task's own keyrings.
			down_read(&authkey->sem);
			auto *rka = static_cast<struct request_key_auth *>(authkey->payload.data[0]);
			if (!test_bit(KEY_FLAG_REVOKED, &authkey->flags))
				dest_keyring = key_get(rka->dest_keyring);
			up_read(&authkey->sem);
			if (dest_keyring) {
				// This keyring was settled when the outer request was made, so the write
				// permission of the task now running is not asked for.
				do_perm_check = false;
				break;
			}
		}
		[[fallthrough]];
	case REQKEY_DEFL_THREAD_KEYRING:
		dest_keyring = key_get(cred->thread_keyring);
		if (dest_keyring)
			break;
		[[fallthrough]];
	case REQKEY_DEFL_PROCESS_KEYRING:
		dest_keyring = key_get(cred->process_keyring);
		if (dest_keyring)
			break;
		[[fallthrough]];
	case REQKEY_DEFL_SESSION_KEYRING:
		dest_keyring = key_get(cred->session_keyring);
		if (dest_keyring)
			break;
		[[fallthrough]];
	case REQKEY_DEFL_USER_SESSION_KEYRING:
		// The last resort of the chain. If this is null too, the function still returns 0, and the
		// key is then built without being linked anywhere.
		dest_keyring = key_get(cred->user->session_keyring);
		break;
	case REQKEY_DEFL_USER_KEYRING:
		dest_keyring = key_get(cred->user->uid_keyring);
		break;
	default:
		/* The setting call refuses the group keyring and unknown values. */
		return -EINVAL;
	}
	if (dest_keyring && do_perm_check) {
		int ret = key_task_permission(make_key_ref(dest_keyring, true), cred, KEY_NEED_WRITE);
		if (ret) {
			key_put(dest_keyring);
			return ret;
		}
	}
	*_dest_keyring = dest_keyring;
	return 0;
}

/*
 * Makes the placeholder and links it into the destination, unless the
 * re-search under the construction mutex finds that somebody else made
 * the key meanwhile: then *_key is that key and the result -EINPROGRESS.
 * user->cons_lock is held throughout, so two requests of one user never
 * both miss the key and make two placeholders.
 */
int construct_alloc_key(struct key_type *type, const char *description, struct key *dest_keyring,
			unsigned long flags, struct key_user *user, struct key **_key)
{
	const struct cred *cred = current_cred();
	key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
	int ret;

	if (type->read)
		perm |= KEY_POS_READ;
	// Possessors get write permission only where writing has a meaning: for keyrings, and for
	// types with an update operation.
	if (type == &key_type_keyring || type->update)
		perm |= KEY_POS_WRITE;

	MutexGuard cons_guard(user->cons_lock);
	struct key *key = key_alloc(type, description, cred->fsuid, cred->fsgid, cred, perm, flags, nullptr);
	if (IS_ERR(key))
		return (int)PTR_ERR(key);
	// Set before the key is linked anywhere, so whoever finds the placeholder sees it as under
	// construction and waits in wait_for_key_construction.
	set_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);

	key_ref_t key_ref;
	{
		MutexGuard guard(key_construction_mutex);
		key_ref = search_process_keyrings(type, description, cred);
	}
	if (!IS_ERR(key_ref)) {
		/* Somebody constructed it meanwhile: the placeholder goes, the found key is linked. */
		key_put(key);
		// The reference gained by the search replaces the placeholder's and passes to the caller
		// through *_key. The found key may itself still be under construction.
		key = key_ref_to_ptr(key_ref);
		if (dest_keyring) {
			ret = key_link(dest_keyring, key);
			if (ret < 0) {
				key_put(key);
				return ret;
			}
		}
		*_key = key;
		return -EINPROGRESS;
	}
	if (dest_keyring) {
		ret = key_link(dest_keyring, key);
		if (ret < 0) {
			key_put(key);
			return ret;
		}
	}
	*_key = key;
	return 0;
}

struct key *construct_key_and_link(struct key_type *type, const char *description, const void *callout_info,
				   size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags)
{
	struct key *key = nullptr;
	int ret;

	// A keyring is never constructed on request; a search that misses one ends here with -EPERM.
	if (type == &key_type_keyring)
		return static_cast<struct key *>(ERR_PTR(-EPERM));
	ret = construct_get_dest_keyring(&dest_keyring);
	if (ret)
		return static_cast<struct key *>(ERR_PTR(ret));

	struct key_user *user = key_user_lookup(current_fsuid());
	if (!user) {
		ret = -ENOMEM;
		goto error_put_dest_keyring;
	}
	ret = construct_alloc_key(type, description, dest_keyring, flags, user, &key);
	// The user record must outlive the call above, which holds user->cons_lock until it returns.
	key_user_put(user);
	if (ret == 0) {
		ret = construct_key(key, callout_info, callout_len, aux, dest_keyring);
		if (ret < 0)
			goto construction_failed;
	} else if (ret == -EINPROGRESS) {
		// Somebody else's key counts as success: it is returned without starting a second
		// construction, and waiting for it is left to the callers.
		ret = 0;
	} else {
		goto error_put_dest_keyring;
	}
	key_put(dest_keyring);
	return key;

construction_failed:
	// Needed when construct_key fails before any actor runs, for example when cons cannot be
	// allocated: complete_request_key has not been called then, and waiters on the placeholder
	// would otherwise never be released.
	key_reject_and_link(key, key_negative_timeout, ENOKEY, nullptr, nullptr);
	key_put(key);
error_put_dest_keyring:
	key_put(dest_keyring);
	return static_cast<struct key *>(ERR_PTR(ret));
}

} // namespace

extern "C" {

// Ends a construction exactly once. An error rejects the key with ENOKEY whatever the error was,
// while success only withdraws the authorisation, because the key was already instantiated by its
// constructor. cons is freed either way.
void complete_request_key(struct key_construction *cons, int error)
{
	if (error < 0)
		key_reject_and_link(cons->key, key_negative_timeout, ENOKEY, nullptr, cons->authkey);
	else
		key_revoke(cons->authkey);
	key_put(cons->key);
	key_put(cons->authkey);
	kfree(cons);
}
EXPORT_SYMBOL(complete_request_key);

int wait_for_key_construction(struct key *key, bool intr)
{
	// Only an interruptible wait can end early, and it does so when a signal arrives; the caller
	// then gets -ERESTARTSYS and the construction goes on without it.
	int ret = wait_on_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT, intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);

	if (ret)
		return -ERESTARTSYS;
	// The acquire load keeps later reads of the key's contents from being done ahead of the state
	// that announces them. A negative state is itself the error to return.
	short state = __atomic_load_n(&key->state, __ATOMIC_ACQUIRE);
	if (state < 0)
		return state;
	return key_validate(key);
}
EXPORT_SYMBOL(wait_for_key_construction);

// Returns a referenced key or an error pointer, without waiting: the key may still be under
// construction. A key that was found is linked into dest_keyring too, and if that fails its
// reference is dropped and the link error returned.
struct key *request_key_and_link(struct key_type *type, const char *description, const void *callout_info,
				 size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags)
{
	struct key_match_data match_data = {};
	struct key *key;

	match_data.raw_data = description;
	if (type->match_preparse) {
		int ret = type->match_preparse(&match_data);
		if (ret < 0)
			return static_cast<struct key *>(ERR_PTR(ret));
	}

	key_ref_t key_ref = search_process_keyrings(type, description, current_cred());
	if (!IS_ERR(key_ref)) {
		key = key_ref_to_ptr(key_ref);
		if (dest_keyring) {
			int ret = key_link(dest_keyring, key);
			if (ret < 0) {
				key_put(key);
				key = static_cast<struct key *>(ERR_PTR(ret));
			}
		}
	} else if (PTR_ERR(key_ref) != -EAGAIN) {
		// Only -EAGAIN, the plain miss, may lead to construction. Any other error, such as that of
		// a key already rejected, goes back to the caller.
		key = static_cast<struct key *>(ERR_PTR(PTR_ERR(key_ref)));
	} else if (!callout_info) {
		// Null callout data means search only, so a miss becomes -ENOKEY. Non-null data of length
		// 0 still starts a construction.
		key = static_cast<struct key *>(ERR_PTR(-ENOKEY));
	} else {
		key = construct_key_and_link(type, description, callout_info, callout_len, aux, dest_keyring, flags);
	}

	if (type->match_free)
		type->match_free(&match_data);
	return key;
}

struct key *request_key_with_auxdata(struct key_type *type, const char *description, const void *callout_info,
				     size_t callout_len, void *aux)
{
	struct key *key = request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, 0);

	if (!IS_ERR(key)) {
		// The wait cannot be interrupted, so a signal never makes this call fail. If the key turns
		// out rejected or invalid, the reference is dropped here and only the error is returned.
		int ret = wait_for_key_construction(key, false);
		if (ret < 0) {
			key_put(key);
			return static_cast<struct key *>(ERR_PTR(ret));
		}
	}
	return key;
}
EXPORT_SYMBOL(request_key_with_auxdata);

struct key *request_key(struct key_type *type, const char *description, const char *callout_info)
{
	// The length leaves out the terminator: "abc" is passed as 3 bytes.
	return request_key_with_auxdata(type, description, callout_info, callout_info ? strlen(callout_info) : 0,
					nullptr);
}
EXPORT_SYMBOL(request_key);

struct key *request_key_async(struct key_type *type, const char *description, const void *callout_info,
			      size_t callout_len)
{
	return request_key_and_link(type, description, callout_info, callout_len, nullptr, nullptr, 0);
}
EXPORT_SYMBOL(request_key_async);

struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
					   const void *callout_info, size_t callout_len, void *aux)
{
	return request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, 0);
}
EXPORT_SYMBOL(request_key_async_with_auxdata);

} // extern "C"
