/*
 * Authorisation keys (".request_key_auth"): the authority a program
 * started by a key request holds to instantiate exactly that key, with the
 * requester's credentials, so that it sees the requester's keyrings. The
 * type is not in the registry: user space can never name it.
 */
#include "internal.h"
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

// Keeps the record of one key request as the payload of an authorisation key. request_key_auth_new
// gathers the callout data, the target, the destination and the requester's credentials, and hands
// the structure itself to the new key, which then owns it. key_get_instantiation_authkey later
// finds that key by the target's serial number, which both functions must print in the same
// format. Revocation gives up only the credentials; the rest stays until the key is destroyed.
struct request_key_auth *get_request_key_auth(const struct key *key)
{
	return static_cast<struct request_key_auth *>(key->payload.data[0]);
}

int request_key_auth_preparse(struct key_preparsed_payload *prep)
{
	return 0;
}

void request_key_auth_free_preparse(struct key_preparsed_payload *prep)
{
}

int request_key_auth_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	// Takes over the caller's pointer instead of copying, which is why request_key_auth_new passes
	// a length of 0 and must not free the structure once this has succeeded.
	key->payload.data[0] = const_cast<void *>(prep->data);
	return 0;
}

void request_key_auth_describe(const struct key *key, struct seq_file *m)
{
	struct request_key_auth *rka = get_request_key_auth(key);

	seq_puts(m, "key:");
	seq_puts(m, key->description);
	if (key_is_positive(key))
		seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

// Returns the full callout length even when less was copied: with 10 bytes of data and a 4-byte
// buffer, 4 bytes are copied and 10 returned, which tells the reader to retry with more room. A
// null buffer just asks for the size.
long request_key_auth_read(const struct key *key, char __user *buffer, size_t buflen)
{
	struct request_key_auth *rka = get_request_key_auth(key);
	size_t datalen = rka->callout_len;

	if (buffer && buflen > 0) {
		if (buflen > datalen)
			buflen = datalen;
		if (copy_to_user(buffer, rka->callout_info, buflen) != 0)
			return -EFAULT;
	}
	return (long)datalen;
}

/* A revoked authorisation key can no longer lend the requester's credentials. */
void request_key_auth_revoke(struct key *key)
{
	struct request_key_auth *rka = get_request_key_auth(key);

	if (rka && rka->cred) {
		put_cred(rka->cred);
		// Cleared so that free_request_key_auth does not put the same credentials again when the
		// key is destroyed.
		rka->cred = nullptr;
	}
}

// Also used on a half-built structure: kzalloc leaves the fields not yet filled in as null.
void free_request_key_auth(struct request_key_auth *rka)
{
	if (!rka)
		return;
	key_put(rka->target_key);
	key_put(rka->dest_keyring);
	if (rka->cred)
		put_cred(rka->cred);
	kfree(rka->callout_info);
	kfree(rka);
}

void request_key_auth_destroy(struct key *key)
{
	free_request_key_auth(get_request_key_auth(key));
	key->payload.data[0] = nullptr;
}

} // namespace

extern "C" {

// With no update operation the payload is never replaced, so an authorisation key stays tied to
// the request it was made for.
constinit struct key_type key_type_request_key_auth = {
	.name = ".request_key_auth",
	.def_datalen = sizeof(struct request_key_auth),
	.vet_description = nullptr,
	.preparse = request_key_auth_preparse,
	.free_preparse = request_key_auth_free_preparse,
	.instantiate = request_key_auth_instantiate,
	.update = nullptr,
	.match_preparse = nullptr,
	.match_free = nullptr,
	.revoke = request_key_auth_revoke,
	.destroy = request_key_auth_destroy,
	.describe = request_key_auth_describe,
	.read = request_key_auth_read,
	.request_key = nullptr,
	.link = {},
};

struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len,
				 struct key *dest_keyring)
{
	const struct cred *cred = current_cred();
	char desc[20];
	int ret = -ENOMEM;

	auto *rka = static_cast<struct request_key_auth *>(kzalloc(sizeof(struct request_key_auth), GFP_KERNEL));
	if (!rka)
		return static_cast<struct key *>(ERR_PTR(-ENOMEM));
	// At least one byte is asked for, so empty callout data gets a real buffer too and a null
	// result can only mean that memory ran out.
	rka->callout_info = static_cast<char *>(kmalloc(callout_len ? callout_len : 1, GFP_KERNEL));
	if (!rka->callout_info)
		goto error_free_rka;

	if (cred->request_key_auth) {
		/* A helper requesting keys for the request it serves acts for the original requester. */
		struct key *irka_key = cred->request_key_auth;
		// Revocation drops irka->cred, so the flag has to be tested before the credentials are
		// used, and the semaphore is held until they have a reference of their own.
		down_read(&irka_key->sem);
		if (test_bit(KEY_FLAG_REVOKED, &irka_key->flags)) {
			up_read(&irka_key->sem);
			ret = -EKEYREVOKED;
			goto error_free_rka;
		}
		struct request_key_auth *irka = get_request_key_auth(irka_key);
		// Credentials and pid are copied from the outer request, so however deep requests nest,
		// each record names the first requester and not a helper.
		rka->cred = get_cred(irka->cred);
		rka->pid = irka->pid;
		up_read(&irka_key->sem);
	} else {
		rka->cred = get_cred(cred);
		rka->pid = task_tgid_vnr(current);
	}
	rka->target_key = key_get(target);
	rka->dest_keyring = key_get(dest_keyring);
	if (callout_len)
		memcpy(rka->callout_info, callout_info, callout_len);
	rka->callout_len = callout_len;

	{
		// The description is the target's serial in hexadecimal, so serial 255 gives "ff". At most
		// 8 digits and the terminator are needed.
		snprintf(desc, sizeof(desc), "%x", target->serial);
		// The key is owned by the current task's ids, even when the credentials in its payload are
		// those of an outer requester. It is not charged to a quota, so a full one does not stop
		// the request.
		struct key *authkey =
			key_alloc(&key_type_request_key_auth, desc, cred->fsuid, cred->fsgid, cred,
				  KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW, KEY_ALLOC_NOT_IN_QUOTA,
				  nullptr);
		if (IS_ERR(authkey)) {
			ret = (int)PTR_ERR(authkey);
			goto error_free_rka;
		}
		// No keyring is given here; call_sbin_request_key links the key into the helper's session
		// keyring itself.
		ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
		if (ret < 0) {
			key_revoke(authkey);
			key_put(authkey);
			goto error_free_rka;
		}
		return authkey;
	}

error_free_rka:
	free_request_key_auth(rka);
	return static_cast<struct key *>(ERR_PTR(ret));
}

// Returns the authorisation key for target_id with a reference the caller must put. Possession is
// what counts: the search covers only the current task's keyrings.
struct key *key_get_instantiation_authkey(key_serial_t target_id)
{
	char description[16];

	snprintf(description, sizeof(description), "%x", target_id);
	key_ref_t authkey_ref = search_process_keyrings(&key_type_request_key_auth, description, current_cred());
	if (IS_ERR(authkey_ref)) {
		long err = PTR_ERR(authkey_ref);
		// A plain miss is reported as -ENOKEY, since here it means the task has no authority over
		// the key. Other search errors pass through unchanged.
		return static_cast<struct key *>(ERR_PTR(err == -EAGAIN ? -ENOKEY : err));
	}
	struct key *authkey = key_ref_to_ptr(authkey_ref);
	if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
		key_put(authkey);
		return static_cast<struct key *>(ERR_PTR(-EKEYREVOKED));
	}
	return authkey;
}

} // extern "C"
