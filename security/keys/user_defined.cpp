/*
 * The general-purpose key types: "user" keys hold a blob that anyone with
 * read permission may read back; "logon" keys hold a secret only the
 * kernel reads, and their description must name a service ("proto:...").
 */
#include <varno/key.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr size_t USER_KEY_MAX = 32767;

int logon_vet_description(const char *desc)
{
	const char *p = strchr(desc, ':');

	/* A service prefix is required: a colon that is not the first character. */
	if (!p || p == desc)
		return -EINVAL;
	return 0;
}

struct user_key_payload *payload_of(const struct key *key)
{
	return static_cast<struct user_key_payload *>(key->payload.data[0]);
}

} // namespace

extern "C" {

int user_preparse(struct key_preparsed_payload *prep)
{
	size_t datalen = prep->datalen;

	if (datalen == 0 || datalen > USER_KEY_MAX || !prep->data)
		return -EINVAL;

	auto *upayload = static_cast<struct user_key_payload *>(
		kmalloc(sizeof(struct user_key_payload) + datalen, GFP_KERNEL));
	if (!upayload)
		return -ENOMEM;

	prep->quotalen = datalen;
	prep->payload.data[0] = upayload;
	upayload->datalen = (unsigned short)datalen;
	memcpy(upayload->data, prep->data, datalen);
	return 0;
}
EXPORT_SYMBOL_GPL(user_preparse);

void user_free_preparse(struct key_preparsed_payload *prep)
{
	kfree(prep->payload.data[0]);
}
EXPORT_SYMBOL_GPL(user_free_preparse);

int user_update(struct key *key, struct key_preparsed_payload *prep)
{
	struct user_key_payload *zap = nullptr;
	int ret = key_payload_reserve(key, prep->datalen);

	if (ret < 0)
		return ret;

	/*
	 * The update paths pass TIME64_MAX, "no expiry", which a key records
	 * as 0: an updated key no longer expires.
	 */
	key->expiry = prep->expiry == TIME64_MAX ? 0 : prep->expiry;
	if (key_is_positive(key))
		zap = payload_of(key);
	rcu_assign_pointer(key->payload.rcu_data0, prep->payload.data[0]);
	prep->payload.data[0] = nullptr;
	if (zap)
		kfree_rcu(zap, rcu);
	return ret;
}
EXPORT_SYMBOL_GPL(user_update);

void user_revoke(struct key *key)
{
	struct user_key_payload *upayload = payload_of(key);

	key_payload_reserve(key, 0);
	if (upayload) {
		rcu_assign_pointer(key->payload.rcu_data0, nullptr);
		kfree_rcu(upayload, rcu);
	}
}
EXPORT_SYMBOL(user_revoke);

void user_destroy(struct key *key)
{
	kfree(payload_of(key));
}
EXPORT_SYMBOL_GPL(user_destroy);

void user_describe(const struct key *key, struct seq_file *m)
{
	seq_puts(m, key->description);
	if (key_is_positive(key))
		seq_printf(m, ": %u", key->datalen);
}
EXPORT_SYMBOL_GPL(user_describe);

/* The payload's length; with a buffer, as much of it as fits. */
long user_read(const struct key *key, char __user *buffer, size_t buflen)
{
	const struct user_key_payload *upayload = payload_of(key);
	long ret = upayload->datalen;

	if (buffer && buflen > 0) {
		if (buflen > upayload->datalen)
			buflen = upayload->datalen;
		if (copy_to_user(buffer, upayload->data, buflen) != 0)
			ret = -EFAULT;
	}
	return ret;
}
EXPORT_SYMBOL_GPL(user_read);

} // extern "C"

namespace {

/* "user" and "logon" share every operation but the description check and reading. */
constexpr struct key_type user_key_type(const char *name, int (*vet_description)(const char *),
					long (*read)(const struct key *, char __user *, size_t))
{
	return {
		.name = name,
		.def_datalen = 0,
		.vet_description = vet_description,
		.preparse = user_preparse,
		.free_preparse = user_free_preparse,
		.instantiate = generic_key_instantiate,
		.update = user_update,
		.match_preparse = nullptr,
		.match_free = nullptr,
		.revoke = user_revoke,
		.destroy = user_destroy,
		.describe = user_describe,
		.read = read,
		.request_key = nullptr,
		.link = {},
	};
}

} // namespace

extern "C" {

constinit struct key_type key_type_user = user_key_type("user", nullptr, user_read);
EXPORT_SYMBOL_GPL(key_type_user);

/* Readable by the kernel alone: no read operation. */
constinit struct key_type key_type_logon = user_key_type("logon", logon_vet_description, nullptr);
EXPORT_SYMBOL_GPL(key_type_logon);

} // extern "C"
