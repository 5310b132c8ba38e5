/*
 * The key system calls: add_key, request_key and keyctl with its
 * commands. Every key argument is a serial or a special identifier that
 * lookup_user_key turns into a key reference carrying the needed rights.
 */
#include "internal.h"
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/lock_guard.h>
#include <varno/process_calls.h>
#include <varno/sched.h>
#include <varno/sched/user.h>
#include <varno/sched/signal.h>
#include <varno/task_work.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

// Copies and checks user arguments, turns serials into key references with the rights a command
// needs, calls the key core and returns a serial, a length, zero or a negative error. do_keyctl
// dispatches the commands for both the native and the 32-bit entry, while add_key and request_key
// are calls of their own. The usual shape is a lookup, one core call and a key_put. Instantiation
// and rejection work differently: they rest on an authorisation key in the caller's credentials,
// which keyctl_assume_authority installs and a successful completion removes.
#define KEY_MAX_DESC_SIZE 4096
// One byte short of 1 MiB. It bounds add_key and instantiation, while keyctl_update_key allows no
// more than a page.
#define KEY_MAX_PAYLOAD 1048575

// The position gives the number user space passes, so a new command belongs just before
// KEYCTL_NR_COMMANDS; inserting one earlier would renumber those after it.
enum {
	KEYCTL_GET_KEYRING_ID,
	KEYCTL_JOIN_SESSION_KEYRING,
	KEYCTL_UPDATE,
	KEYCTL_REVOKE,
	KEYCTL_CHOWN,
	KEYCTL_SETPERM,
	KEYCTL_DESCRIBE,
	KEYCTL_CLEAR,
	KEYCTL_LINK,
	KEYCTL_UNLINK,
	KEYCTL_SEARCH,
	KEYCTL_READ,
	KEYCTL_INSTANTIATE,
	KEYCTL_NEGATE,
	KEYCTL_SET_REQKEY_KEYRING,
	KEYCTL_SET_TIMEOUT,
	KEYCTL_ASSUME_AUTHORITY,
	KEYCTL_GET_SECURITY,
	KEYCTL_SESSION_TO_PARENT,
	KEYCTL_REJECT,
	KEYCTL_INSTANTIATE_IOV,
	KEYCTL_INVALIDATE,
	KEYCTL_NR_COMMANDS,
};

namespace {

/* A type name of 1 to 31 bytes into type[32]; a name beginning with "." is not for user space. */
int key_get_type_from_user(char *type, const char __user *_type)
{
	// The result is 32 when no terminator was found in the first 32 bytes, so a name of 31
	// characters passes and one of 32 is refused.
	long ret = strncpy_from_user(type, _type, 32);

	if (ret < 0)
		return (int)ret;
	if (ret == 0 || ret >= 32)
		return -EINVAL;
	if (type[0] == '.')
		return -EPERM;
	type[31] = '\0';
	return 0;
}

char *copy_desc(const char __user *s)
{
	// The limit includes the terminator, so up to 4095 characters fit. The result is an error
	// pointer on failure and otherwise the caller's to kfree.
	return strndup_user(s, KEY_MAX_DESC_SIZE);
}

/* The payload of add_key or instantiation: NULL with *out empty for length 0. */
int copy_payload(const void __user *src, size_t plen, void **out)
{
	*out = nullptr;
	if (!plen)
		return 0;
	// Large payloads may come from memory that is not physically contiguous, so the buffer must be
	// released with kvfree.
	void *payload = kvmalloc(plen, GFP_KERNEL);
	if (!payload)
		return -ENOMEM;
	if (copy_from_user(payload, src, plen)) {
		kvfree(payload);
		return -EFAULT;
	}
	*out = payload;
	return 0;
}

/* The destination keyring of a search or request: NULL for 0. */
key_ref_t lookup_dest(key_serial_t destringid)
{
	// Three outcomes are possible: null, an error pointer or a reference. Callers test IS_ERR
	// first and then put the reference only if it is not null.
	return destringid ? lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE) : nullptr;
}

/* Links a found key into the destination (when given) and gives its serial; drops the key. */
long link_found(key_ref_t key_ref, key_ref_t dest_ref, bool need_link)
{
	long ret = 0;

	if (dest_ref && need_link)
		ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
	if (dest_ref && ret == 0)
		ret = key_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
	// The serial must be read before the reference is dropped. If linking failed, the error is
	// returned instead, although the key was found.
	if (ret == 0)
		ret = key_ref_to_ptr(key_ref)->serial;
	key_put(key_ref_to_ptr(key_ref));
	return ret;
}

bool key_kept(const struct key *key)
{
	return test_bit(KEY_FLAG_KEEP, &key->flags);
}

long keyctl_get_keyring_ID(key_serial_t id, int create)
{
	key_ref_t key_ref = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);

	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	long ret = key_ref_to_ptr(key_ref)->serial;
	key_put(key_ref_to_ptr(key_ref));
	return ret;
}

long keyctl_join_session_keyring(const char __user *_name)
{
	char *name = nullptr;

	if (_name) {
		name = copy_desc(_name);
		if (IS_ERR(name))
			return PTR_ERR(name);
		// A leading dot is refused here as it is for keyrings made through add_key.
		if (name[0] == '.') {
			kfree(name);
			return -EPERM;
		}
	}
	long ret = join_session_keyring(name);
	kfree(name);
	return ret;
}

long keyctl_update_key(key_serial_t id, const void __user *_payload, size_t plen)
{
	void *payload = nullptr;

	// A zero length skips the copy and hands key_update a null payload.
	if (plen > PAGE_SIZE)
		return -EINVAL;
	if (plen) {
		payload = memdup_user(_payload, plen);
		if (IS_ERR(payload))
			return PTR_ERR(payload);
	}
	key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
	long ret;
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
	} else {
		ret = key_update(key_ref, payload, plen);
		key_put(key_ref_to_ptr(key_ref));
	}
	kfree(payload);
	return ret;
}

/* Applies act to the looked-up key unless it is kept (-EPERM), and drops the reference. */
long unless_kept(key_ref_t key_ref, void (*act)(struct key *))
{
	// Accepts an error pointer, so callers can pass a lookup result on without testing it.
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	struct key *key = key_ref_to_ptr(key_ref);
	long ret = 0;
	if (key_kept(key))
		ret = -EPERM;
	else
		act(key);
	key_put(key);
	return ret;
}

long keyctl_revoke_key(key_serial_t id)
{
	key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);

	// The right to set attributes is enough to revoke when write is refused; errors other than
	// -EACCES stand.
	if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES)
		key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
	return unless_kept(key_ref, key_revoke);
}

/*
 * The lookup of invalidate and clear: a refused caller with the
 * system-administration capability may still act on a key that carries
 * root_flag; otherwise the first error stands.
 */
key_ref_t lookup_or_admin(key_serial_t id, unsigned long lflags, unsigned perm, int root_flag)
{
	key_ref_t key_ref = lookup_user_key(id, lflags, perm);

	if (!IS_ERR(key_ref) || !ns_capable(&init_user_ns, CAP_SYS_ADMIN))
		return key_ref;
	// Asks for no rights, so root_flag alone decides. If the flag is clear, this second reference
	// must be dropped before the first error goes back.
	key_ref_t any = lookup_user_key(id, 0, 0);
	if (IS_ERR(any))
		return any;
	if (!test_bit(root_flag, &key_ref_to_ptr(any)->flags)) {
		key_put(key_ref_to_ptr(any));
		return key_ref;
	}
	return any;
}

long keyctl_invalidate_key(key_serial_t id)
{
	return unless_kept(lookup_or_admin(id, 0, KEY_NEED_SEARCH, KEY_FLAG_ROOT_CAN_INVAL), key_invalidate);
}

long keyctl_keyring_clear(key_serial_t ringid)
{
	key_ref_t keyring_ref = lookup_or_admin(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE, KEY_FLAG_ROOT_CAN_CLEAR);

	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	// A kept keyring cannot be emptied, even by an administrator who got here through the root
	// flag.
	long ret = key_kept(keyring) ? -EPERM : keyring_clear(keyring);
	key_put(keyring);
	return ret;
}

long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
	// Linking needs write on the keyring but link on the key, so the two lookups ask for different
	// rights.
	key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);

	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
	long ret;
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
	} else {
		ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
		key_put(key_ref_to_ptr(key_ref));
	}
	key_put(key_ref_to_ptr(keyring_ref));
	return ret;
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
	key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_WRITE);

	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	// No right on the key itself is demanded: taking it out is a change to the keyring, for which
	// write was checked above.
	key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_FOR_UNLINK, 0);
	long ret;
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
	} else {
		struct key *keyring = key_ref_to_ptr(keyring_ref), *key = key_ref_to_ptr(key_ref);
		// Refused only when both are kept, so a kept key can still be removed from an ordinary
		// keyring.
		ret = key_kept(keyring) && key_kept(key) ? -EPERM : key_unlink(keyring, key);
		key_put(key);
	}
	key_put(key_ref_to_ptr(keyring_ref));
	return ret;
}

long keyctl_chown_key(key_serial_t id, uid_t user, gid_t group)
{
	kuid_t uid = make_kuid(current_user_ns(), user);
	kgid_t gid = make_kgid(current_user_ns(), group);

	// An id of -1 means leave unchanged. It also maps to an invalid kernel id, so it has to be
	// excluded before the validity test.
	if (user != (uid_t)-1 && !uid_valid(uid))
		return -EINVAL;
	if (group != (gid_t)-1 && !gid_valid(gid))
		return -EINVAL;
	if (user == (uid_t)-1 && group == (gid_t)-1)
		return 0;

	key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	struct key *key = key_ref_to_ptr(key_ref);
	struct key_user *newowner = nullptr, *zapowner = nullptr;
	long ret = -EACCES;

	down_write(&key->sem);
	bool admin = capable(CAP_SYS_ADMIN);
	// Without the capability the owner cannot be changed, though naming the present owner is
	// accepted. The group may become the present one or one the caller belongs to.
	if (!admin) {
		if (user != (uid_t)-1 && !uid_eq(key->uid, uid))
			goto out;
		if (group != (gid_t)-1 && !gid_eq(gid, key->gid) && !in_group_p(gid))
			goto out;
	}
	if (user != (uid_t)-1 && !uid_eq(uid, key->uid)) {
		ret = -ENOMEM;
		// This reference becomes the key's own. The one the key held on the old owner is put after
		// sem is released.
		newowner = key_user_lookup(uid);
		if (!newowner)
			goto out;
		if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
			// The new owner is charged before the old one is relieved, so a refusal leaves the key
			// wholly with its old owner. No overrun is allowed here.
			ret = charge_quota(newowner, uid, key->quotalen, false);
			if (ret < 0) {
				key_user_put(newowner);
				goto out;
			}
			uncharge_quota(key->user, key->quotalen);
		}
		/*
		 * Instantiation and negation count the key in its owner's nikeys
		 * under the construction mutex, not under sem: the state is read
		 * and the owner changed under that mutex too, so the count goes
		 * to exactly one of the two records.
		 */
		MutexGuard guard(key_construction_mutex);
		atomic_dec(&key->user->nkeys);
		atomic_inc(&newowner->nkeys);
		if (key->state != KEY_IS_UNINSTANTIATED) {
			atomic_dec(&key->user->nikeys);
			atomic_inc(&newowner->nikeys);
		}
		zapowner = key->user;
		key->user = newowner;
		key->uid = uid;
	}
	if (group != (gid_t)-1)
		key->gid = gid;
	ret = 0;
out:
	up_write(&key->sem);
	// Left until the locks are released, as this may be the last reference and free the record.
	if (zapowner)
		key_user_put(zapowner);
	key_put(key);
	return ret;
}

long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
	// Each of the four bytes uses its low six bits: 0x3f010000 passes and 0x40000000 is refused.
	if (perm & 0xc0c0c0c0)
		return -EINVAL;
	key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	struct key *key = key_ref_to_ptr(key_ref);
	long ret = -EACCES;
	down_write(&key->sem);
	// The setattr right alone is not enough; the caller must also own the key by its filesystem
	// uid or be an administrator.
	if (capable(CAP_SYS_ADMIN) || uid_eq(key->uid, current_fsuid())) {
		key->perm = perm;
		ret = 0;
	}
	up_write(&key->sem);
	key_put(key);
	return ret;
}

/*
 * The lookup of describe, set timeout and get security: a program that
 * holds the authorisation key for this very key may act on it without the
 * rights. Without one, -EACCES stands, or (auth_error) the authorisation
 * lookup's error.
 */
key_ref_t lookup_partial(key_serial_t id, unsigned long lflags, unsigned perm, bool auth_error)
{
	key_ref_t key_ref = lookup_user_key(id, lflags, perm);

	if (!IS_ERR(key_ref) || PTR_ERR(key_ref) != -EACCES)
		return key_ref;
	struct key *instkey = key_get_instantiation_authkey(id);
	if (IS_ERR(instkey))
		return auth_error ? (key_ref_t)instkey : key_ref;
	// The authorisation key serves only as proof and is dropped at once. The second lookup then
	// asks for no rights.
	key_put(instkey);
	return lookup_user_key(id, KEY_LOOKUP_PARTIAL, 0);
}

long keyctl_describe_key(key_serial_t id, char __user *buffer, size_t buflen)
{
	key_ref_t key_ref = lookup_partial(id, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW, false);

	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	struct key *key = key_ref_to_ptr(key_ref);
	struct user_namespace *ns = current_user_ns();
	// Room for a 32-byte name, three number fields of 12 and 4 separators, 72 bytes in all.
	char head[32 + 3 * 12 + 4];
	int hlen = snprintf(head, sizeof(head), "%s;%d;%d;%08x;", key->index_key.type->name,
			    from_kuid_munged(ns, key->uid), from_kgid_munged(ns, key->gid), key->perm);
	// The full length with its terminator is returned even if nothing was copied, so a caller can
	// ask for the size with a null buffer. Type user, ids 1000 and 1000, permissions 3f010000 and
	// description abc give 24 + 3 + 1 = 28.
	long ret = hlen + (long)key->index_key.desc_len + 1;
	if (buffer && (size_t)ret <= buflen) {
		// The first copy leaves out the terminator and the second brings one, so user space sees a
		// single string.
		if (copy_to_user(buffer, head, hlen) ||
		    copy_to_user(buffer + hlen, key->description, key->index_key.desc_len + 1))
			ret = -EFAULT;
	}
	key_put(key);
	return ret;
}

long keyctl_keyring_search(key_serial_t ringid, const char __user *_type, const char __user *_description,
			   key_serial_t destringid)
{
	char type_name[32];
	long ret = key_get_type_from_user(type_name, _type);

	if (ret < 0)
		return ret;
	char *description = copy_desc(_description);
	if (IS_ERR(description))
		return PTR_ERR(description);

	// References are taken in the order keyring, destination, type, and the labels below release
	// whatever was reached when a step fails.
	key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_SEARCH), dest_ref = nullptr, key_ref;
	struct key_type *ktype;
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		goto out_desc;
	}
	dest_ref = lookup_dest(destringid);
	if (IS_ERR(dest_ref)) {
		ret = PTR_ERR(dest_ref);
		dest_ref = nullptr;
		goto out_keyring;
	}
	ktype = key_type_lookup(type_name);
	if (IS_ERR(ktype)) {
		ret = -ENOKEY;
		goto out_dest;
	}
	key_ref = keyring_search(keyring_ref, ktype, description);
	// The type is needed only for the search, so the registry is released before the key is
	// linked.
	key_type_put(ktype);
	if (IS_ERR(key_ref)) {
		// A search that ends in -EAGAIN found nothing usable, which user space is told as -ENOKEY.
		ret = PTR_ERR(key_ref) == -EAGAIN ? -ENOKEY : PTR_ERR(key_ref);
		goto out_dest;
	}
	ret = link_found(key_ref, dest_ref, true);
out_dest:
	if (dest_ref)
		key_put(key_ref_to_ptr(dest_ref));
out_keyring:
	key_put(key_ref_to_ptr(keyring_ref));
out_desc:
	kfree(description);
	return ret;
}

long keyctl_read_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	// Looked up without rights, because possession may grant the read below. Whatever goes wrong
	// in the lookup is reported as -ENOKEY.
	key_ref_t key_ref = lookup_user_key(keyid, 0, 0);

	if (IS_ERR(key_ref))
		return -ENOKEY;
	struct key *key = key_ref_to_ptr(key_ref);
	// A rejected key holds its negated error here, and that error becomes the result of the read.
	long ret = key->state;
	if (ret < 0)
		goto out;
	ret = key_task_permission(key_ref, current_cred(), KEY_NEED_READ);
	// Possessing the key makes up for a refused read right; other errors still end the call.
	if (ret < 0 && !(ret == -EACCES && is_key_possessed(key_ref)))
		goto out;
	ret = -EOPNOTSUPP;
	if (!key->index_key.type->read)
		goto out;
	// Held for reading over both the validity check and the copy, so no update or revocation under
	// sem can come between them.
	down_read(&key->sem);
	ret = key_validate(key);
	if (ret == 0)
		ret = key->index_key.type->read(key, buffer, buflen);
	up_read(&key->sem);
out:
	key_put(key);
	return ret;
}

long keyctl_set_reqkey_keyring(int reqkey_defl)
{
	struct cred *new_cred;
	// The previous setting is the return value on success, and for the no-change request it is the
	// whole answer.
	int old_setting = current_cred()->jit_keyring, ret;

	if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
		return old_setting;
	// Accepts 0 to 5 and 7; other values, 6 among them, are refused before credentials are
	// prepared.
	switch (reqkey_defl) {
	case 1: /* the thread keyring */
	case 2: /* the process keyring */
	case 0:
	case 3:
	case 4:
	case 5:
	case 7:
		break;
	default:
		return -EINVAL;
	}
	// Credentials are changed by copy: the new set is either committed or, if installing a keyring
	// fails, aborted, which leaves the running task as it was.
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	ret = 0;
	if (reqkey_defl == 1)
		ret = install_thread_keyring_to_cred(new_cred);
	else if (reqkey_defl == 2)
		ret = install_process_keyring_to_cred(new_cred);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	new_cred->jit_keyring = (unsigned char)reqkey_defl;
	commit_creds(new_cred);
	return old_setting;
}

long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
	key_ref_t key_ref = lookup_partial(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR, false);

	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	struct key *key = key_ref_to_ptr(key_ref);
	long ret = 0;
	// A kept key must not be given an expiry, since that would be another way to end it.
	if (key_kept(key))
		ret = -EPERM;
	else
		key_set_timeout(key, timeout);
	key_put(key);
	return ret;
}

/* Replaces the assumed authority with key (NULL drops it) in new credentials. */
long keyctl_change_reqkey_auth(struct key *key)
{
	// Nothing would change, so no new credentials are made.
	if (current_cred()->request_key_auth == key)
		return 0;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	// The prepared copy holds a reference of its own to the old authority. That one is dropped and
	// one to the new key taken; both calls accept null.
	key_put(new_cred->request_key_auth);
	new_cred->request_key_auth = key_get(key);
	return commit_creds(new_cred);
}

long keyctl_assume_authority(key_serial_t id)
{
	// Special identifiers are negative and cannot name a key under construction, while 0 gives the
	// authority up.
	if (id < 0)
		return -EINVAL;
	if (id == 0)
		return keyctl_change_reqkey_auth(nullptr);
	struct key *authkey = key_get_instantiation_authkey(id);
	if (IS_ERR(authkey))
		return PTR_ERR(authkey);
	long ret = keyctl_change_reqkey_auth(authkey);
	if (ret == 0)
		ret = authkey->serial;
	// The credentials took their own reference, so the one from the lookup goes here on success
	// and failure alike.
	key_put(authkey);
	return ret;
}

long keyctl_get_security(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	key_ref_t key_ref = lookup_partial(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW, true);

	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	struct key *key = key_ref_to_ptr(key_ref);
	char *context = nullptr;
	long ret = security_key_getsecurity(key, &context);
	// A result of 0 is reported as length 1, with one byte copied if the buffer has room.
	if (ret == 0) {
		ret = 1;
		if (buffer && buflen > 0 && copy_to_user(buffer, "", 1))
			ret = -EFAULT;
	} else if (ret > 0) {
		// Copies as much as fits but returns the full length, unlike keyctl_describe_key, which
		// copies nothing into a short buffer.
		if (buffer && copy_to_user(buffer, context, min((size_t)ret, buflen)))
			ret = -EFAULT;
		kfree(context);
	}
	key_put(key);
	return ret;
}

/*
 * The destination of an instantiation or rejection: 0 none, a keyring the
 * caller may write, or (for the special values) the one recorded in the
 * authorisation key.
 */
long get_instantiation_keyring(key_serial_t ringid, struct request_key_auth *rka, struct key **dest_keyring)
{
	*dest_keyring = nullptr;
	if (ringid == 0)
		return 0;
	// This path and the recorded keyring below both take a reference, so the caller can drop the
	// result the same way in either case.
	if (ringid > 0) {
		key_ref_t dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dkref))
			return PTR_ERR(dkref);
		*dest_keyring = key_ref_to_ptr(dkref);
		return 0;
	}
	if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
		return -EINVAL;
	// Special values from here up towards zero, apart from the one refused above, select the
	// recorded keyring, which may be null.
	if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
		*dest_keyring = key_get(rka->dest_keyring);
		return 0;
	}
	return -ENOKEY;
}

/* The authorisation the caller assumed, if it is for the key id. */
struct key *instantiation_authority(key_serial_t id)
{
	// Borrowed from the credentials without a reference, so the result is good only while the
	// caller keeps them.
	struct key *instkey = current_cred()->request_key_auth;

	if (!instkey)
		return nullptr;
	auto *rka = static_cast<struct request_key_auth *>(instkey->payload.data[0]);
	// An authority for key 123 does not cover key 124. A null payload counts as having no
	// authority.
	return rka && rka->target_key->serial == id ? instkey : nullptr;
}

/*
 * Completes the construction of key id under the caller's assumed authority:
 * complete(target, destination keyring, authority key) instantiates or
 * rejects it and links it into the keyring ringid names.
 */
template <typename Complete>
long complete_under_authority(key_serial_t id, key_serial_t ringid, Complete complete)
{
	struct key *instkey = instantiation_authority(id), *dest_keyring;

	if (!instkey)
		return -EPERM;
	auto *rka = static_cast<struct request_key_auth *>(instkey->payload.data[0]);
	long ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
	if (ret < 0)
		return ret;
	// Success revokes the authority key, so what is needed from rka is read before the call and
	// rka is not used after it.
	ret = complete(rka->target_key, dest_keyring, instkey);
	// The destination may be null, which key_put accepts.
	key_put(dest_keyring);
	/* The authority is spent: the caller no longer holds it. */
	if (ret == 0)
		keyctl_change_reqkey_auth(nullptr);
	return ret;
}

long keyctl_instantiate_key_common(key_serial_t id, const void *payload, size_t plen, key_serial_t ringid)
{
	return complete_under_authority(id, ringid, [&](struct key *target, struct key *keyring, struct key *authkey) {
		return (long)key_instantiate_and_link(target, payload, plen, keyring, authkey);
	});
}

long keyctl_instantiate_key(key_serial_t id, const void __user *_payload, size_t plen, key_serial_t ringid)
{
	// Tested before the copy so that a caller without authority costs no allocation;
	// complete_under_authority tests it again.
	if (!instantiation_authority(id))
		return -EPERM;
	if (plen > KEY_MAX_PAYLOAD)
		return -EINVAL;
	void *payload;
	long ret = copy_payload(_payload, plen, &payload);
	if (ret < 0)
		return ret;
	ret = keyctl_instantiate_key_common(id, payload, plen, ringid);
	kvfree(payload);
	return ret;
}

/* Instantiation from a vector of at most 1024 segments (32-bit descriptors for compat). */
long keyctl_instantiate_key_iov(key_serial_t id, const void __user *_iov, unsigned ioc, key_serial_t ringid,
				bool compat)
{
	if (!instantiation_authority(id))
		return -EPERM;
	// No vector means an empty payload, whatever count was given.
	if (!_iov)
		return keyctl_instantiate_key_common(id, nullptr, 0, ringid);
	if (ioc > 1024)
		return -EINVAL;
	struct seg {
		const char __user *base;
		size_t len;
	};
	// Asks for at least one element, so a count of zero follows the ordinary path and yields an
	// empty payload.
	auto *segs = static_cast<struct seg *>(kmalloc_array(ioc ? ioc : 1, sizeof(struct seg), GFP_KERNEL));
	if (!segs)
		return -ENOMEM;
	long ret = 0;
	size_t total = 0;
	for (unsigned i = 0; i < ioc && ret == 0; i++) {
		if (compat) {
			struct compat_iovec c;
			if (copy_from_user(&c, (const struct compat_iovec __user *)_iov + i, sizeof(c)))
				ret = -EFAULT;
			segs[i].base = (const char __user *)(unsigned long)c.iov_base;
			segs[i].len = c.iov_len;
		} else {
			struct iovec v;
			if (copy_from_user(&v, (const struct iovec __user *)_iov + i, sizeof(v)))
				ret = -EFAULT;
			segs[i].base = (const char __user *)v.iov_base;
			segs[i].len = v.iov_len;
		}
		// The single length is checked before it is added, so the sum cannot overflow. Two
		// segments of 700000 pass one by one, but their sum of 1400000 is refused.
		if (ret == 0 && (segs[i].len > KEY_MAX_PAYLOAD || (total += segs[i].len) > KEY_MAX_PAYLOAD))
			ret = -EINVAL;
	}
	void *payload = nullptr;
	if (ret == 0 && total) {
		payload = kvmalloc(total, GFP_KERNEL);
		if (!payload)
			ret = -ENOMEM;
		size_t off = 0;
		// Segments are joined without gaps: lengths 3 and 5 go to offsets 0 and 3.
		for (unsigned i = 0; i < ioc && ret == 0; off += segs[i].len, i++) {
			if (copy_from_user(static_cast<char *>(payload) + off, segs[i].base, segs[i].len))
				ret = -EFAULT;
		}
	}
	kfree(segs);
	if (ret == 0)
		ret = keyctl_instantiate_key_common(id, payload, total, ringid);
	kvfree(payload);
	return ret;
}

long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid)
{
	// The code is stored in the key and later handed back as a system call error. Zero is no
	// error, and the restart codes are internal to the kernel's signal handling and must not reach
	// user space.
	if (error <= 0 || error >= 4095 || error == ERESTARTSYS || error == ERESTARTNOINTR ||
	    error == ERESTARTNOHAND || error == ERESTART_RESTARTBLOCK)
		return -EINVAL;
	return complete_under_authority(id, ringid, [&](struct key *target, struct key *keyring, struct key *authkey) {
		return (long)key_reject_and_link(target, timeout, error, keyring, authkey);
	});
}

/* A negative key is a rejection with "no such key" as its error. */
long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid)
{
	return keyctl_reject_key(id, timeout, ENOKEY, ringid);
}

long compat_keyctl_instantiate_key_iov(key_serial_t id, const void __user *_iov, unsigned ioc, key_serial_t ringid)
{
	return keyctl_instantiate_key_iov(id, _iov, ioc, ringid, true);
}

long keyctl_session_to_parent(void)
{
	key_ref_t keyring_r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);

	if (IS_ERR(keyring_r))
		return PTR_ERR(keyring_r);
	// Allocated before tasklist_lock is taken, because an allocation that may sleep is not allowed
	// with interrupts off.
	struct cred *cred = cred_alloc_blank();
	if (!cred) {
		key_put(key_ref_to_ptr(keyring_r));
		return -ENOMEM;
	}
	/* The reference moves to the blank credentials. */
	cred->session_keyring = key_ref_to_ptr(keyring_r);
	// The work item is the rcu field inside the credentials, so queueing needs no further memory
	// and container_of leads back to them.
	struct callback_head *newwork = &cred->rcu, *oldwork = nullptr;
	init_task_work(newwork, key_change_session_keyring);

	const struct cred *mycred = current_cred(), *pcred;
	struct task_struct *me = current, *parent;
	long ret = -EPERM;
	// Keeps the parent from changing or going away while it is examined and the work is queued.
	write_lock_irq(&tasklist_lock);
	parent = me->real_parent;
	// Refuses init and a parent without user memory, such as a kernel thread.
	if (parent->pid <= 1 || !parent->mm)
		goto unlock;
	// Credentials belong to a thread, so a parent with several threads would end up with differing
	// session keyrings.
	if (!thread_group_empty(parent))
		goto unlock;
	pcred = __task_cred(parent);
	ret = 0;
	// The parent already shares the keyring, so the call succeeds with no work queued.
	if (mycred == pcred || mycred->session_keyring == pcred->session_keyring)
		goto unlock;
	ret = -EPERM;
	// Real, effective and saved ids of the parent must all match the caller's effective ids. A
	// parent with saved uid 0 is refused to a caller with effective uid 1000.
	if (!uid_eq(pcred->uid, mycred->euid) || !uid_eq(pcred->euid, mycred->euid) ||
	    !uid_eq(pcred->suid, mycred->euid) || !gid_eq(pcred->gid, mycred->egid) ||
	    !gid_eq(pcred->egid, mycred->egid) || !gid_eq(pcred->sgid, mycred->egid))
		goto unlock;
	// Both keyrings, the parent's present one if it has any and the caller's, must belong to the
	// caller's effective uid.
	if ((pcred->session_keyring && !uid_eq(pcred->session_keyring->uid, mycred->euid)) ||
	    !uid_eq(mycred->session_keyring->uid, mycred->euid))
		goto unlock;
	// A replacement still pending from an earlier call is withdrawn, so the latest one wins.
	oldwork = task_work_cancel(parent, key_change_session_keyring);
	ret = task_work_add(parent, newwork, true);
	// The queued work now owns the credentials; clearing newwork keeps the exit below from
	// dropping them.
	if (ret == 0)
		newwork = nullptr;
unlock:
	write_unlock_irq(&tasklist_lock);
	// Dropped outside the lock. Putting credentials that were not used also releases the session
	// keyring they carry.
	if (oldwork)
		put_cred(container_of(oldwork, struct cred, rcu));
	if (newwork)
		put_cred(cred);
	return ret;
}

long do_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5, bool compat)
{
	// Cutting to 32 bits first makes both entries agree: the compat argument 0xfffffffd arrives
	// zero-extended and still becomes -3.
	auto id = [](unsigned long a) { return (key_serial_t)(u32)a; };
	auto ptr = [](unsigned long a) { return (void __user *)a; };

	switch (option) {
	case KEYCTL_GET_KEYRING_ID:
		return keyctl_get_keyring_ID(id(arg2), (int)arg3);
	case KEYCTL_JOIN_SESSION_KEYRING:
		return keyctl_join_session_keyring((const char __user *)ptr(arg2));
	case KEYCTL_UPDATE:
		return keyctl_update_key(id(arg2), ptr(arg3), (size_t)arg4);
	case KEYCTL_REVOKE:
		return keyctl_revoke_key(id(arg2));
	case KEYCTL_CHOWN:
		return keyctl_chown_key(id(arg2), (uid_t)arg3, (gid_t)arg4);
	case KEYCTL_SETPERM:
		return keyctl_setperm_key(id(arg2), (key_perm_t)arg3);
	case KEYCTL_DESCRIBE:
		return keyctl_describe_key(id(arg2), (char __user *)ptr(arg3), (size_t)arg4);
	case KEYCTL_CLEAR:
		return keyctl_keyring_clear(id(arg2));
	case KEYCTL_LINK:
		return keyctl_keyring_link(id(arg2), id(arg3));
	case KEYCTL_UNLINK:
		return keyctl_keyring_unlink(id(arg2), id(arg3));
	case KEYCTL_SEARCH:
		return keyctl_keyring_search(id(arg2), (const char __user *)ptr(arg3), (const char __user *)ptr(arg4),
					     id(arg5));
	case KEYCTL_READ:
		return keyctl_read_key(id(arg2), (char __user *)ptr(arg3), (size_t)arg4);
	case KEYCTL_INSTANTIATE:
		return keyctl_instantiate_key(id(arg2), ptr(arg3), (size_t)arg4, id(arg5));
	case KEYCTL_INSTANTIATE_IOV:
		// The vector's element layout differs between native and 32-bit callers, so this command
		// alone looks at compat.
		return compat ? compat_keyctl_instantiate_key_iov(id(arg2), ptr(arg3), (unsigned)arg4, id(arg5))
			      : keyctl_instantiate_key_iov(id(arg2), ptr(arg3), (unsigned)arg4, id(arg5), false);
	case KEYCTL_NEGATE:
		return keyctl_negate_key(id(arg2), (unsigned)arg3, id(arg4));
	case KEYCTL_SET_REQKEY_KEYRING:
		return keyctl_set_reqkey_keyring((int)arg2);
	case KEYCTL_SET_TIMEOUT:
		return keyctl_set_timeout(id(arg2), (unsigned)arg3);
	case KEYCTL_ASSUME_AUTHORITY:
		return keyctl_assume_authority(id(arg2));
	case KEYCTL_GET_SECURITY:
		return keyctl_get_security(id(arg2), (char __user *)ptr(arg3), (size_t)arg4);
	case KEYCTL_SESSION_TO_PARENT:
		return keyctl_session_to_parent();
	case KEYCTL_REJECT:
		return keyctl_reject_key(id(arg2), (unsigned)arg3, (unsigned)arg4, id(arg5));
	case KEYCTL_INVALIDATE:
		return keyctl_invalidate_key(id(arg2));
	default:
		return -EOPNOTSUPP;
	}
}

} // namespace

SYSCALL_DEFINE5(add_key, const char __user *, _type, const char __user *, _description, const void __user *,
		_payload, size_t, plen, key_serial_t, ringid)
{
	char type[32], *description = nullptr;
	void *payload;
	long ret;

	// Checked before anything is copied or allocated.
	if (plen > KEY_MAX_PAYLOAD)
		return -EINVAL;
	ret = key_get_type_from_user(type, _type);
	if (ret < 0)
		return ret;
	if (_description) {
		description = copy_desc(_description);
		if (IS_ERR(description))
			return PTR_ERR(description);
		// An empty description counts as none, which leaves it to the type's preparse to supply
		// one.
		if (!*description) {
			kfree(description);
			description = nullptr;
		} else if (description[0] == '.' && strncmp(type, "keyring", 7) == 0) {
			kfree(description);
			return -EPERM;
		}
	}
	ret = copy_payload(_payload, plen, &payload);
	if (ret < 0)
		goto out_desc;
	{
		key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(keyring_ref)) {
			ret = PTR_ERR(keyring_ref);
			goto out_payload;
		}
		// The keyring reference is held across the call, and the new or updated key is needed only
		// long enough to read its serial.
		key_ref_t key_ref = key_create_or_update(keyring_ref, type, description, payload, plen,
							 KEY_PERM_UNDEF, KEY_ALLOC_IN_QUOTA);
		if (IS_ERR(key_ref)) {
			ret = PTR_ERR(key_ref);
		} else {
			ret = key_ref_to_ptr(key_ref)->serial;
			key_put(key_ref_to_ptr(key_ref));
		}
		key_put(key_ref_to_ptr(keyring_ref));
	}
out_payload:
	kvfree(payload);
out_desc:
	kfree(description);
	return ret;
}

SYSCALL_DEFINE4(request_key, const char __user *, _type, const char __user *, _description,
		const char __user *, _callout_info, key_serial_t, destringid)
{
	char type[32], *description, *callout = nullptr;
	key_ref_t dest_ref = nullptr;
	struct key_type *ktype;
	long ret = key_get_type_from_user(type, _type);

	if (ret < 0)
		return ret;
	description = copy_desc(_description);
	if (IS_ERR(description))
		return PTR_ERR(description);
	if (_callout_info) {
		// A null callout stays null and is passed on as such, so it remains distinct from an empty
		// string.
		callout = copy_desc(_callout_info);
		if (IS_ERR(callout)) {
			ret = PTR_ERR(callout);
			callout = nullptr;
			goto out;
		}
	}
	dest_ref = lookup_dest(destringid);
	if (IS_ERR(dest_ref)) {
		ret = PTR_ERR(dest_ref);
		dest_ref = nullptr;
		goto out;
	}
	ktype = key_type_lookup(type);
	if (IS_ERR(ktype)) {
		ret = -ENOKEY;
		goto out;
	}
	{
		// The type must stay held until the request returns, so the registry is released only
		// after it.
		struct key *key = request_key_and_link(ktype, description, callout, callout ? strlen(callout) : 0,
						       nullptr, dest_ref ? key_ref_to_ptr(dest_ref) : nullptr, 0);
		key_type_put(ktype);
		if (IS_ERR(key)) {
			ret = PTR_ERR(key);
			goto out;
		}
		// The key may come back while still under construction. Waiting here means the caller gets
		// the serial of a finished key, or the error of the wait.
		ret = wait_for_key_construction(key, true);
		if (ret == 0)
			ret = key->serial;
		key_put(key);
	}
out:
	if (dest_ref)
		key_put(key_ref_to_ptr(dest_ref));
	kfree(callout);
	kfree(description);
	return ret;
}

SYSCALL_DEFINE5(keyctl, int, option, unsigned long, arg2, unsigned long, arg3, unsigned long, arg4,
		unsigned long, arg5)
{
	return do_keyctl(option, arg2, arg3, arg4, arg5, false);
}

COMPAT_SYSCALL_DEFINE5(keyctl, u32, option, u32, arg2, u32, arg3, u32, arg4, u32, arg5)
{
	// The 32-bit arguments widen with zeros, which suits pointers and lengths; do_keyctl restores
	// the sign of serials.
	return do_keyctl((int)option, arg2, arg3, arg4, arg5, true);
}
