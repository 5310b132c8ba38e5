/*
 * The host world of the crypto core, compiled with the kernel's headers:
 * kernel threads run at once in their creator (so the crypto manager's
 * probe and test threads have finished before anyone waits), completions
 * only ever wait on what is already done, no module answers a request, and
 * the self-test table is left to the in-kernel suites. The bridge below
 * gives the test side plain calls over the inline front ends.
 */
#include <varno/completion.h>
#include <varno/crypto/algapi.h>
#include <varno/crypto/hash.h>
#include <varno/crypto/sha.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "crypto_host.h"
#include "../../../crypto/sha_base.h"

namespace {

struct task_struct env_task;

struct pending_thread {
	int (*fn)(void *);
	void *data;
};
/* One at a time: every thread runs to its end inside wake_up_process. */
pending_thread pending;

/* An unkeyed digest that reads no data: it counts bytes and notes the longest single input. */
struct count_state {
	u64 bytes;
	u8 block[56];
};
unsigned long long count_hash_longest;

count_state *count_ctx(struct shash_desc *desc) { return static_cast<count_state *>(shash_desc_ctx(desc)); }

int count_init(struct shash_desc *desc)
{
	count_ctx(desc)->bytes = 0;
	return 0;
}

int count_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	count_ctx(desc)->bytes += len;
	if (len > count_hash_longest)
		count_hash_longest = len;
	return 0;
}

int count_final(struct shash_desc *desc, u8 *out)
{
	memset(out, 0, 16);
	memcpy(out, &count_ctx(desc)->bytes, sizeof(u64));
	return 0;
}

struct shash_alg count_hash = {
	.init = count_init,
	.update = count_update,
	.final = count_final,
	.descsize = sizeof(count_state),
	.digestsize = 16,
	.base = {
		.cra_flags = CRA_TYPE_SHASH,
		.cra_blocksize = 64,
		.cra_name = "counthash",
		.cra_driver_name = "counthash-host",
	},
};

} // namespace

extern "C" {

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
{
	pending = { threadfn, data };
	return &env_task;
}

int wake_up_process(struct task_struct *p)
{
	pending_thread t = pending;
	pending = {};
	if (t.fn)
		t.fn(t.data);
	return 1;
}

int __request_module(bool wait, const char *fmt, ...) { return -ENOENT; }

void complete(struct completion *x) { x->done++; }
void complete_all(struct completion *x) { x->done = ~0u; }

int wait_for_completion_killable(struct completion *x) { return x->done ? 0 : -ERESTARTSYS; }
int wait_for_completion_interruptible(struct completion *x) { return x->done ? 0 : -ERESTARTSYS; }
/* Nothing can complete later: a wait on an open completion is a time-out. */
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout) { return x->done ? 1 : 0; }

/* The verdicts of the known-answer tests come from the in-kernel suites. */
int alg_test(const char *driver, const char *alg, u32 type, u32 mask) { return 0; }
int crypto_init_proc(void) { return 0; }
void crypto_exit_proc(void) {}
void seq_printf(struct seq_file *m, const char *f, ...) {}
void vmalloc_sync_all(void) {}
/* No configuration message is built here: the kinds' reports are judged in the kernel. */
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data) { return -EMSGSIZE; }

int crypto_chain_init(void);
int cryptomgr_init(void);
int md5_mod_init(void);
int sha1_generic_mod_init(void);
int sha256_generic_mod_init(void);
int sha512_generic_mod_init(void);
int crct10dif_mod_init(void);

int crypto_host_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(current_task, cpu) = &env_task;

	int (*const order[])(void) = { crypto_chain_init, cryptomgr_init, hmac_module_init,
				       md5_mod_init, sha1_generic_mod_init, sha256_generic_mod_init, sha512_generic_mod_init, aes_init,
				       crct10dif_mod_init };
	for (auto fn : order) {
		int err = fn();
		if (err)
			return err;
	}
	return 0;
}

int crypto_host_hash(const char *name, const u8 *key, unsigned int klen, const u8 *data, unsigned int len,
		     const unsigned int *pieces, int npieces, u8 *out, unsigned int *outlen, char *driver)
{
	struct crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);

	int err = key ? crypto_shash_setkey(tfm, key, klen) : 0;
	auto *desc = static_cast<struct shash_desc *>(kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL));
	if (!err && !desc)
		err = -ENOMEM;
	if (!err) {
		desc->tfm = tfm;
		if (!npieces) {
			err = crypto_shash_digest(desc, data, len, out);
		} else {
			/* Piece by piece, the state carried over to a fresh descriptor half-way. */
			err = crypto_shash_init(desc);
			unsigned int done = 0;
			for (int i = 0; !err && i < npieces; i++) {
				err = crypto_shash_update(desc, data + done, pieces[i]);
				done += pieces[i];
				if (!err && i == npieces / 2) {
					u8 state[HASH_MAX_STATESIZE];
					err = crypto_shash_export(desc, state);
					memset(shash_desc_ctx(desc), 0xa5, crypto_shash_descsize(tfm));
					if (!err)
						err = crypto_shash_import(desc, state);
				}
			}
			if (!err)
				err = crypto_shash_finup(desc, data + done, len - done, out);
		}
	}
	*outlen = crypto_shash_digestsize(tfm);
	if (driver)
		strscpy(driver, crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), 64);
	kfree(desc);
	crypto_free_shash(tfm);
	return err;
}

int crypto_host_sha_buffering(const u8 *data, unsigned int first, unsigned int second, unsigned long long *blocks,
			      unsigned long long *count)
{
	auto *desc = static_cast<struct shash_desc *>(kzalloc(sizeof(struct shash_desc) + sizeof(struct sha1_state), GFP_KERNEL));
	if (!desc)
		return -ENOMEM;
	*blocks = 0;
	auto counting = [blocks](struct sha1_state *, const u8 *, unsigned int n) { *blocks += n; };
	sha_base::do_update<struct sha1_state>(desc, data, first, counting);
	sha_base::do_update<struct sha1_state>(desc, data + first, second, counting);
	*count = static_cast<struct sha1_state *>(shash_desc_ctx(desc))->count;
	kfree(desc);
	return 0;
}

int crypto_host_hmac_counted_setkey(const u8 *key, unsigned int klen, unsigned long long *longest)
{
	static bool registered;
	if (!registered) {
		int err = crypto_register_shash(&count_hash);
		if (err)
			return err;
		registered = true;
	}
	struct crypto_shash *tfm = crypto_alloc_shash("hmac(counthash)", 0, 0);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	count_hash_longest = 0;
	int err = crypto_shash_setkey(tfm, key, klen);
	*longest = count_hash_longest;
	crypto_free_shash(tfm);
	return err;
}

int crypto_host_cipher(const char *name, const u8 *key, unsigned int klen, int enc, const u8 *in, u8 *out,
		       unsigned int len, char *driver)
{
	struct crypto_cipher *tfm = crypto_alloc_cipher(name, 0, 0);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	int err = crypto_cipher_setkey(tfm, key, klen);
	unsigned int bs = crypto_cipher_blocksize(tfm);
	for (unsigned int i = 0; !err && i + bs <= len; i += bs) {
		if (enc)
			crypto_cipher_encrypt_one(tfm, out + i, in + i);
		else
			crypto_cipher_decrypt_one(tfm, out + i, in + i);
	}
	if (driver)
		strscpy(driver, crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm)), 64);
	crypto_free_cipher(tfm);
	return err;
}

} // extern "C"
