/*
 * IMA's digests: whole files (read a page at a time, or from a buffer the
 * kernel already read), the fields of a measurement entry, and the boot
 * aggregate over the TPM's boot registers. The default algorithm's
 * transform is shared; every computation keeps its state in its own
 * descriptor on the stack.
 */
#define MODULE_PARAM_PREFIX "ima."
#include "ima.h"
#include <varno/cmdline.h>
#include <varno/completion.h>
#include <varno/crypto/ahash.h>
#include <varno/crypto/hash.h>
#include <varno/gfp.h>
#include <varno/moduleparam.h>
#include <varno/ratelimit.h>
#include <varno/scatterlist.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tpm.h>

extern "C" {

// The index is the HASH_ALGO number. The same strings are matched against the ima_hash= option and
// passed to the crypto API, so a new algorithm needs its entry at the same position here and in
// hash_digest_size.
const char *const hash_algo_name[HASH_ALGO__LAST] = {
	"md4",	  "md5",    "sha1",  "rmd160", "sha256", "sha384", "sha512", "sha224", "rmd128",
	"rmd256", "rmd320", "wp256", "wp384",  "wp512",  "tgr128", "tgr160", "tgr192", "sm3-256",
};

const int hash_digest_size[HASH_ALGO__LAST] = {
	16, 16, 20, 20, 32, 48, 64, 28, 16, 32, 40, 32, 48, 64, 16, 20, 24, 32,
};

// ima_alloc_tfm compares against this to decide whether the shared transform fits. It must not
// change once ima_init_crypto has allocated that transform, or the new number would be paired with
// the old algorithm.
int ima_hash_algo = HASH_ALGO_SHA1;
// Smallest input in bytes that is tried asynchronously first; 0 turns that path off.
unsigned long ima_ahash_minsize;

} // extern "C"

namespace {

int hash_setup_done;
struct crypto_shash *ima_shash_tfm;
// Allocated by the first asynchronous digest in the default algorithm. Once set it stays, which
// lets ima_free_atfm tell it from a private transform by comparing pointers.
struct crypto_ahash *ima_ahash_tfm;

/* Asynchronous hashing is for hardware engines: large buffers cut the number of requests. */
constexpr int IMA_MAX_ORDER = 10; /* 4 MiB */
int ima_maxorder;
unsigned int ima_bufsize = PAGE_SIZE;

// Rounds the request up to a power-of-two number of pages, as the page allocator works in orders.
// With 4 KiB pages "10000" gives order 2 and is stored as 16384; anything above 4 MiB is refused
// and the old setting stays.
int param_set_bufsize(const char *val, const struct kernel_param *kp)
{
	unsigned long long size = memparse(val, nullptr);
	int order = 0;
	/* A size of 0 counts as enormous. */
	if (size == 0)
		return -EINVAL;
	while ((PAGE_SIZE << order) < size) {
		if (++order > IMA_MAX_ORDER)
			return -EINVAL;
	}
	ima_maxorder = order;
	ima_bufsize = (unsigned int)(PAGE_SIZE << order);
	return 0;
}

const struct kernel_param_ops param_ops_bufsize = {
	.flags = 0,
	.set = param_set_bufsize,
	.get = param_get_uint,
	.free = nullptr,
};

// Links a request to its waiter: ahash_complete stores err before it signals, and ahash_wait reads
// it after waking. It lives on the waiter's stack, so a digest function must not return while its
// request is still running.
struct ahash_completion {
	struct completion completion;
	int err;
};

constexpr unsigned int IMA_READ_CHUNK = 4096;

// Returns the shared transform for the default algorithm, also when algo is out of range, and
// otherwise a new one. Callers test the result with IS_ERR and hand it to ima_free_tfm in both
// cases, which frees only the private kind.
struct crypto_shash *ima_alloc_tfm(int algo)
{
	if (algo < 0 || algo >= HASH_ALGO__LAST)
		algo = ima_hash_algo;
	if (algo == ima_hash_algo)
		return ima_shash_tfm;

	struct crypto_shash *tfm = crypto_alloc_shash(hash_algo_name[algo], 0, 0);
	if (IS_ERR(tfm))
		pr_err("ima: Can not allocate %s (reason: %d)\n", hash_algo_name[algo], (int)PTR_ERR(tfm));
	return tfm;
}

void ima_free_tfm(struct crypto_shash *tfm)
{
	if (tfm != ima_shash_tfm)
		crypto_free_shash(tfm);
}

/* Starts a digest in desc; the header's length becomes the transform's digest size. */
int hash_start(struct shash_desc *desc, struct crypto_shash *tfm, struct ima_digest_data *hash)
{
	desc->tfm = tfm;
	desc->flags = 0;
	hash->length = (u8)crypto_shash_digestsize(tfm);
	return crypto_shash_init(desc);
}

// Hashes the file from offset 0 until the size seen at the start is reached. A 10000-byte file
// takes reads of 4096, 4096 and 1808 bytes; an empty one skips the loop and gets the digest of no
// data.
int ima_calc_file_hash_tfm(struct file *file, struct ima_digest_data *hash, struct crypto_shash *tfm)
{
	SHASH_DESC_ON_STACK(shash, tfm);
	int rc = hash_start(shash, tfm, hash);
	if (rc)
		return rc;

	loff_t i_size = READ_ONCE(file_inode(file)->i_size);
	if (i_size) {
		u8 *rbuf = static_cast<u8 *>(kzalloc(IMA_READ_CHUNK, GFP_KERNEL));
		if (!rbuf)
			return -ENOMEM;

		/* Files opened only for writing are still hashed; the mode is lent for the reads. */
		bool read_lent = false;
		if (!(file->f_mode & FM_READ)) {
			file->f_mode |= FM_READ;
			read_lent = true;
		}
		loff_t offset = 0;
		while (offset < i_size) {
			int rbuf_len = integrity_kernel_read(file, offset, rbuf, IMA_READ_CHUNK);
			if (rbuf_len < 0) {
				rc = rbuf_len;
				break;
			}
			if (rbuf_len == 0) /* the file shrank: the digest covers what was read */
				break;
			offset += rbuf_len;
			rc = crypto_shash_update(shash, rbuf, rbuf_len);
			if (rc)
				break;
		}
		// Reached after a failed read or update too, because the loop leaves by break and not by
		// return. Otherwise the file would keep a mode it was not opened with.
		if (read_lent)
			file->f_mode &= ~FM_READ;
		kfree(rbuf);
	}
	if (!rc)
		rc = crypto_shash_final(shash, hash->digest);
	return rc;
}

// The chunks only bound the length of each update and do not affect the digest. A size of 0 goes
// straight to the final step.
int calc_buffer_shash_tfm(const void *buf, loff_t size, struct ima_digest_data *hash, struct crypto_shash *tfm)
{
	SHASH_DESC_ON_STACK(shash, tfm);
	int rc = hash_start(shash, tfm, hash);
	if (rc)
		return rc;

	const u8 *p = static_cast<const u8 *>(buf);
	while (size > 0) {
		unsigned int len = size < (loff_t)IMA_READ_CHUNK ? (unsigned int)size : IMA_READ_CHUNK;
		rc = crypto_shash_update(shash, p, len);
		if (rc)
			return rc;
		p += len;
		size -= len;
	}
	return crypto_shash_final(shash, hash->digest);
}

// Digests the fields of an entry in order. Except in the original format, each field is preceded
// by its length, so that "ab" followed by "c" cannot give the same digest as "a" followed by "bc".
// Both td->fields and field_data must hold num_fields elements.
int ima_calc_field_array_hash_tfm(struct ima_field_data *field_data, struct ima_template_desc *td,
				  int num_fields, struct ima_digest_data *hash, struct crypto_shash *tfm)
{
	SHASH_DESC_ON_STACK(shash, tfm);
	int rc = hash_start(shash, tfm, hash);
	if (rc)
		return rc;

	bool ima_fmt = !strcmp(td->name, IMA_TEMPLATE_IMA_NAME);
	for (int i = 0; i < num_fields; i++) {
		u8 buffer[IMA_EVENT_NAME_LEN_MAX + 1] = {};
		u8 *data_to_hash = field_data[i].data;
		u32 datalen = field_data[i].len;

		if (!ima_fmt) {
			// Lowest byte first whatever the host order: a length of 300 goes in as 2c 01 00 00.
			u8 len_le[4] = { (u8)datalen, (u8)(datalen >> 8), (u8)(datalen >> 16), (u8)(datalen >> 24) };
			rc = crypto_shash_update(shash, len_le, sizeof(len_le));
			if (rc)
				break;
		} else if (!strcmp(td->fields[i]->field_id, "n")) {
			/* The original format hashes the name as a fixed, zero-padded area. */
			memcpy(buffer, data_to_hash, datalen < sizeof(buffer) ? datalen : sizeof(buffer));
			data_to_hash = buffer;
			datalen = IMA_EVENT_NAME_LEN_MAX + 1;
		}
		rc = crypto_shash_update(shash, data_to_hash, datalen);
		if (rc)
			break;
	}
	if (!rc)
		rc = crypto_shash_final(shash, hash->digest);
	return rc;
}

// Takes registers 0 to 7 in that order, IMA_DIGEST_SIZE bytes each. Only the raw digest area is
// passed in, so the caller sets the header's length itself.
int ima_calc_boot_aggregate_tfm(u8 *digest, struct crypto_shash *tfm)
{
	SHASH_DESC_ON_STACK(shash, tfm);
	shash->tfm = tfm;
	shash->flags = 0;
	int rc = crypto_shash_init(shash);
	if (rc)
		return rc;

	for (int i = 0; i < 8; i++) {
		u8 pcr_i[IMA_DIGEST_SIZE] = {};
		/* A register that cannot be read counts as zeros rather than stale stack bytes. */
		if (tpm_pcr_read(TPM_ANY_NUM, i, pcr_i)) {
			pr_err("ima: Error Communicating to TPM chip\n");
			memset(pcr_i, 0, sizeof(pcr_i));
		}
		rc = crypto_shash_update(shash, pcr_i, IMA_DIGEST_SIZE);
	}
	if (!rc)
		rc = crypto_shash_final(shash, digest);
	return rc;
}

struct crypto_ahash *ima_alloc_atfm(int algo)
{
	if (algo < 0 || algo >= HASH_ALGO__LAST)
		algo = ima_hash_algo;

	struct crypto_ahash *tfm = algo == ima_hash_algo ? AtomicRef(ima_ahash_tfm).load(MemoryOrder::Acquire) : nullptr;
	if (tfm)
		return tfm;
	tfm = crypto_alloc_ahash(hash_algo_name[algo], 0, 0);
	if (IS_ERR(tfm)) {
		pr_err("ima: Can not allocate %s (reason: %d)\n", hash_algo_name[algo], (int)PTR_ERR(tfm));
		return tfm;
	}
	/* Two first users may race: the one whose transform is not kept frees its own after use. */
	if (algo == ima_hash_algo) {
		struct crypto_ahash *none = nullptr;
		// The outcome needs no test. If A stores first, B's exchange fails and B returns its own
		// transform, which ima_free_atfm later finds to differ from the kept one and frees.
		AtomicRef(ima_ahash_tfm).compare_exchange(none, tfm);
	}
	return tfm;
}

void ima_free_atfm(struct crypto_ahash *tfm)
{
	if (tfm != AtomicRef(ima_ahash_tfm).load(MemoryOrder::Acquire))
		crypto_free_ahash(tfm);
}

void ahash_complete(struct crypto_async_request *req, int err)
{
	auto *res = static_cast<struct ahash_completion *>(req->data);
	// Not the end of the request: a signal now would let the waiter reuse a buffer the engine
	// still reads.
	if (err == -EINPROGRESS) /* a backlogged request started */
		return;
	res->err = err;
	complete(&res->completion);
}

// Turns the return value of a crypto_ahash call into its final result. 0 and plain errors pass
// through; -EINPROGRESS and -EBUSY mean the request was queued and its outcome arrives through
// ahash_complete. Each started step must be waited for before the request is used again.
int ahash_wait(int err, struct ahash_completion *res)
{
	switch (err) {
	case 0:
		break;
	case -EINPROGRESS:
	case -EBUSY:
		wait_for_completion(&res->completion);
		// Rearmed so that the next step on this request waits for its own signal and not for this
		// one.
		reinit_completion(&res->completion);
		err = res->err;
		break;
	default:
		break;
	}
	if (err) {
		static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
		if (__ratelimit(&rs))
			pr_crit("ima: ahash calculation failed: err: %d\n", err);
	}
	return err;
}

/* Up to the wanted size in one allocation, falling back to smaller orders and at last one page. */
void *ima_alloc_pages(loff_t max_size, size_t *allocated_size, int last_warn)
{
	int order = ima_maxorder;
	// The larger orders are mere attempts: they give up early and stay out of the log, since a
	// smaller order can still serve.
	gfp_t gfp_mask = __GFP_RECLAIM | __GFP_NOWARN | __GFP_NORETRY;

	// The smallest order that holds max_size caps the wish: for 10000 bytes and 4 KiB pages that
	// is 2, even if ima_maxorder is 5.
	int size_order = 0;
	while ((loff_t)(PAGE_SIZE << size_order) < max_size && size_order < IMA_MAX_ORDER)
		size_order++;
	if (order > size_order)
		order = size_order;

	for (; order; order--) {
		void *ptr = (void *)__get_free_pages(gfp_mask, (unsigned int)order);
		if (ptr) {
			*allocated_size = PAGE_SIZE << order;
			return ptr;
		}
	}

	gfp_mask = GFP_KERNEL;
	if (!last_warn)
		gfp_mask |= __GFP_NOWARN;
	void *ptr = (void *)__get_free_pages(gfp_mask, 0);
	*allocated_size = ptr ? PAGE_SIZE : 0;
	return ptr;
}

// The size must be the one ima_alloc_pages reported, as the order is worked back from it: 16384
// bytes in 4 KiB pages give order 2. A null pointer stands for a second buffer that was never
// obtained.
void ima_free_pages(void *ptr, size_t size)
{
	if (!ptr)
		return;
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	free_pages((unsigned long)ptr, order);
}

// Hashes the file through one request with at most one update in flight. With two buffers the next
// piece is read while the previous one is hashed; with one, each read waits for the update before
// it. The result can be a positive count after a short read, so callers must test for nonzero and
// not for negative.
int ima_calc_file_hash_atfm(struct file *file, struct ima_digest_data *hash, struct crypto_ahash *tfm)
{
	loff_t i_size, offset;
	char *rbuf[2] = { nullptr, nullptr };
	int rc, read = 0, rbuf_len, active = 0, ahash_rc = 0;
	struct scatterlist sg[1];
	struct ahash_completion res;
	size_t rbuf_size[2] = { 0, 0 };

	hash->length = (u8)crypto_ahash_digestsize(tfm);

	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	if (!req)
		return -ENOMEM;

	init_completion(&res.completion);
	ahash_request_set_callback(req, CRT_REQ_MAY_BACKLOG | CRT_REQ_MAY_SLEEP, ahash_complete, &res);

	rc = ahash_wait(crypto_ahash_init(req), &res);
	if (rc)
		goto out1;

	i_size = READ_ONCE(file_inode(file)->i_size);
	if (i_size == 0)
		goto out2;

	rbuf[0] = static_cast<char *>(ima_alloc_pages(i_size, &rbuf_size[0], 1));
	if (!rbuf[0]) {
		rc = -ENOMEM;
		goto out1;
	}
	/* A second buffer lets the next read overlap the previous update. */
	if (i_size > (loff_t)rbuf_size[0])
		rbuf[1] = static_cast<char *>(ima_alloc_pages(i_size - rbuf_size[0], &rbuf_size[1], 0));

	if (!(file->f_mode & FM_READ)) {
		file->f_mode |= FM_READ;
		read = 1;
	}

	for (offset = 0; offset < i_size; offset += rbuf_len) {
		// With a single buffer the read below would overwrite data the running update may still
		// need. At offset 0 no update has been started.
		if (!rbuf[1] && offset) {
			rc = ahash_wait(ahash_rc, &res);
			// Cleared once waited for, so that the code after the loop does not wait again for a
			// signal already consumed.
			ahash_rc = 0;
			if (rc)
				break;
		}
		loff_t rbuf_size_l = (loff_t)rbuf_size[active];
		// The buffers may differ in size, so the active one sets the limit. A 10000-byte file with
		// two 4096-byte buffers puts 4096 bytes in the first, 4096 in the second and 1808 in the
		// first again.
		rbuf_len = (int)(i_size - offset < rbuf_size_l ? i_size - offset : rbuf_size_l);
		rc = integrity_kernel_read(file, offset, rbuf[active], rbuf_len);
		if (rc != rbuf_len) {
			/* A short positive count is the result too: the synchronous way then takes over. */
			break;
		}
		rc = 0;
		if (rbuf[1] && offset) {
			// The read could overlap the previous update, but req and sg belong to that update
			// until this wait returns.
			rc = ahash_wait(ahash_rc, &res);
			ahash_rc = 0;
			if (rc)
				break;
		}
		sg_init_one(&sg[0], rbuf[active], (unsigned int)rbuf_len);
		ahash_request_set_crypt(req, sg, nullptr, (unsigned int)rbuf_len);
		ahash_rc = crypto_ahash_update(req);
		if (rbuf[1])
			active = !active;
	}
	/* An update still running is waited for before its buffer goes. */
	if (ahash_rc) {
		int wrc = ahash_wait(ahash_rc, &res);
		if (!rc)
			rc = wrc;
	}
	if (read)
		file->f_mode &= ~FM_READ;
	ima_free_pages(rbuf[0], rbuf_size[0]);
	ima_free_pages(rbuf[1], rbuf_size[1]);
out2:
	if (!rc) {
		ahash_request_set_crypt(req, nullptr, hash->digest, 0);
		rc = ahash_wait(crypto_ahash_final(req), &res);
	}
out1:
	ahash_request_free(req);
	return rc;
}

int ima_calc_file_ahash(struct file *file, struct ima_digest_data *hash)
{
	struct crypto_ahash *tfm = ima_alloc_atfm(hash->algo);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	int rc = ima_calc_file_hash_atfm(file, hash, tfm);
	ima_free_atfm(tfm);
	return rc;
}

int calc_buffer_ahash_atfm(const void *buf, loff_t len, struct ima_digest_data *hash, struct crypto_ahash *tfm)
{
	struct scatterlist sg;
	struct ahash_completion res;

	hash->length = (u8)crypto_ahash_digestsize(tfm);
	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	if (!req)
		return -ENOMEM;

	init_completion(&res.completion);
	ahash_request_set_callback(req, CRT_REQ_MAY_BACKLOG | CRT_REQ_MAY_SLEEP, ahash_complete, &res);
	int rc = ahash_wait(crypto_ahash_init(req), &res);
	if (!rc) {
		sg_init_one(&sg, buf, (unsigned int)len);
		ahash_request_set_crypt(req, &sg, nullptr, (unsigned int)len);
		rc = ahash_wait(crypto_ahash_update(req), &res);
	}
	if (!rc) {
		ahash_request_set_crypt(req, nullptr, hash->digest, 0);
		rc = ahash_wait(crypto_ahash_final(req), &res);
	}
	ahash_request_free(req);
	return rc;
}

int calc_buffer_ahash(const void *buf, loff_t len, struct ima_digest_data *hash)
{
	struct crypto_ahash *tfm = ima_alloc_atfm(hash->algo);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	int rc = calc_buffer_ahash_atfm(buf, len, hash, tfm);
	ima_free_atfm(tfm);
	return rc;
}

} // namespace

module_param_named(ahash_minsize, ima_ahash_minsize, ulong, 0644);
module_param_cb(ahash_bufsize, &param_ops_bufsize, &ima_bufsize, 0644);

extern "C" {

// With the original template only sha1 and md5 are taken, and by prefix, so "sha256" leaves the
// default as it was. Other templates need an exact name from hash_algo_name. The first accepted
// value wins, and the result is 1 even for an unknown name, which tells the option parser that the
// option was dealt with.
int hash_setup(char *str)
{
	struct ima_template_desc *template_desc = ima_template_desc_current();

	if (hash_setup_done)
		return 1;

	if (!strcmp(template_desc->name, IMA_TEMPLATE_IMA_NAME)) {
		if (!strncmp(str, "sha1", 4))
			ima_hash_algo = HASH_ALGO_SHA1;
		else if (!strncmp(str, "md5", 3))
			ima_hash_algo = HASH_ALGO_MD5;
		else
			return 1;
		hash_setup_done = 1;
		return 1;
	}

	for (int i = 0; i < HASH_ALGO__LAST; i++) {
		if (!strcmp(str, hash_algo_name[i])) {
			ima_hash_algo = i;
			hash_setup_done = 1;
			break;
		}
	}
	return 1;
}

// Must run after ima_hash= has been parsed and succeed before the first digest in the default
// algorithm, since ima_alloc_tfm hands out this pointer as it is.
int ima_init_crypto(void)
{
	ima_shash_tfm = crypto_alloc_shash(hash_algo_name[ima_hash_algo], 0, 0);
	if (IS_ERR(ima_shash_tfm)) {
		long rc = PTR_ERR(ima_shash_tfm);
		pr_err("ima: Can not allocate %s (reason: %ld)\n", hash_algo_name[ima_hash_algo], rc);
		ima_shash_tfm = nullptr;
		return (int)rc;
	}
	return 0;
}

// The synchronous retry starts again at offset 0 with a fresh descriptor and sets length and
// digest anew, so nothing of a failed asynchronous attempt is left in the result.
int ima_calc_file_hash(struct file *file, struct ima_digest_data *hash)
{
	loff_t i_size = READ_ONCE(file_inode(file)->i_size);
	if (ima_ahash_minsize && i_size >= (loff_t)ima_ahash_minsize) {
		/* Any failure, a short read included, leaves the file to the synchronous way. */
		if (!ima_calc_file_ahash(file, hash))
			return 0;
	}

	struct crypto_shash *tfm = ima_alloc_tfm(hash->algo);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	int rc = ima_calc_file_hash_tfm(file, hash, tfm);
	ima_free_tfm(tfm);
	return rc;
}

int ima_calc_buffer_hash(const void *buf, loff_t len, struct ima_digest_data *hash)
{
	if (ima_ahash_minsize && len >= (loff_t)ima_ahash_minsize) {
		if (!calc_buffer_ahash(buf, len, hash))
			return 0;
	}

	struct crypto_shash *tfm = ima_alloc_tfm(hash->algo);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	int rc = calc_buffer_shash_tfm(buf, len, hash, tfm);
	ima_free_tfm(tfm);
	return rc;
}

int ima_calc_field_array_hash(struct ima_field_data *field_data, struct ima_template_desc *desc, int num_fields,
			      struct ima_digest_data *hash)
{
	struct crypto_shash *tfm = ima_alloc_tfm(hash->algo);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	int rc = ima_calc_field_array_hash_tfm(field_data, desc, num_fields, hash, tfm);
	ima_free_tfm(tfm);
	return rc;
}

int ima_calc_boot_aggregate(struct ima_digest_data *hash)
{
	struct crypto_shash *tfm = ima_alloc_tfm(hash->algo);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	hash->length = (u8)crypto_shash_digestsize(tfm);
	int rc = ima_calc_boot_aggregate_tfm(hash->digest, tfm);
	ima_free_tfm(tfm);
	return rc;
}

} // extern "C"

namespace {
int hash_setup_option(char *str) { return hash_setup(str); }
} // namespace
__setup("ima_hash=", hash_setup_option);
