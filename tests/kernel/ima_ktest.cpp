/*
 * The integrity measurement internals in the running kernel: template format
 * strings, the field data and template digests of each template, the
 * measurement list's duplicate rule, the integrity cache, file digests
 * against the crypto API, the hash algorithm named by "security.ima", and
 * appraisal verdicts over a tmpfs file with that attribute. The boots these
 * cases join run without IMA rules, so no hook measures behind their back.
 */
#include <varno/ktest.h>
#include <varno/crypto/hash.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/shmem_fs.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/xattr.h>
#include "../../security/integrity/ima/ima.h"

namespace {

/* An independent digest of a buffer through the crypto API. */
bool digest_of(const char *alg, const void *buf, size_t len, u8 *out)
{
	struct crypto_shash *tfm = crypto_alloc_shash(alg, 0, 0);
	if (IS_ERR(tfm))
		return false;
	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;
	desc->flags = 0;
	int err = crypto_shash_digest(desc, static_cast<const u8 *>(buf), (unsigned int)len, out);
	crypto_free_shash(tfm);
	return err == 0;
}

const u8 *field_bytes(const struct ima_field_data &f) { return f.data; }

void template_formats_parse(struct ktest *t)
{
	static constexpr struct {
		const char *fmt;
		int expect;
	} cases[] = {
		{ "d|n", 0 },
		{ "d-ng|n-ng|sig", 0 },
		{ "sig", 0 },
		{ "d|n|d|n|d|n|d|n|d|n|d|n|d|n|d", 0 },	     /* 15 fields */
		{ "d|n|d|n|d|n|d|n|d|n|d|n|d|n|d|n", -EINVAL }, /* 16 fields */
		{ "d||n", -EINVAL },
		{ "", -EINVAL },
		{ "d|", -EINVAL },
		{ "abcdefghijklmnopq", -EINVAL }, /* 17 characters */
		{ "abcdefghijklmnop", -ENOENT },  /* 16: long enough, but no such field */
		{ "d|x", -ENOENT },
		{ "d-n", -ENOENT },
		{ "D", -ENOENT },
	};
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.fmt, template_desc_init_fields(c.fmt, nullptr, nullptr), c.expect);

	const struct ima_template_field **fields = nullptr;
	int n = 0;
	KTEST_ASSERT(t, template_desc_init_fields("d-ng|n-ng|sig", &fields, &n) == 0);
	KTEST_EXPECT_EQ(t, n, 3);
	KTEST_EXPECT_STREQ(t, fields[2]->field_id, "sig");
	kfree(fields);

	KTEST_EXPECT(t, lookup_template_desc("ima-sig") != nullptr);
	KTEST_EXPECT(t, lookup_template_desc("ima-ng2") == nullptr);
	/* An empty name ("ima_template=") is no template while no custom format was given. */
	KTEST_EXPECT(t, lookup_template_desc("") == nullptr);
	KTEST_EXPECT_STREQ(t, ima_template_desc_current()->name, "ima-ng");
}

/* A template descriptor with its fields resolved (only the current one is resolved at start-up). */
struct ima_template_desc *resolved(struct ktest *t, const char *name)
{
	struct ima_template_desc *d = lookup_template_desc(name);
	if (d && !d->fields && template_desc_init_fields(d->fmt, &d->fields, &d->num_fields))
		return nullptr;
	return d;
}

void init_fields(struct ima_template_desc *d, struct ima_event_data *ev, struct ima_field_data *out, int *results)
{
	for (int i = 0; i < d->num_fields; i++)
		results[i] = d->fields[i]->field_init(ev, &out[i]);
}

void free_fields(struct ima_field_data *f, int n)
{
	for (int i = 0; i < n; i++) {
		kfree(f[i].data);
		f[i] = {};
	}
}

void entry_fields_and_template_digests(struct ktest *t)
{
	struct integrity_iint_cache iint = {};
	struct ima_digest_data hash = {};
	iint.ima_hash = &hash;
	struct ima_field_data f[3] = {};
	int rc[3] = {};

	/* ima-ng: "sha256:" NUL digest, then the name with blanks as underscores. */
	hash.algo = HASH_ALGO_SHA256;
	hash.length = 32;
	for (int i = 0; i < 32; i++)
		hash.digest[i] = (u8)(i * 7 + 1);
	struct ima_event_data ev = { &iint, nullptr, reinterpret_cast<const unsigned char *>("/a b/c d"), nullptr, 0, nullptr };
	struct ima_template_desc *ng = resolved(t, "ima-ng");
	KTEST_ASSERT(t, ng && ng->num_fields == 2);
	init_fields(ng, &ev, f, rc);
	KTEST_ASSERT(t, rc[0] == 0 && rc[1] == 0);
	KTEST_EXPECT_EQ(t, f[0].len, 7u + 1 + 32);
	KTEST_EXPECT(t, !memcmp(field_bytes(f[0]), "sha256:\0", 8) && !memcmp(field_bytes(f[0]) + 8, hash.digest, 32));
	KTEST_EXPECT_EQ(t, f[1].len, 9u);
	KTEST_EXPECT(t, !memcmp(field_bytes(f[1]), "/a_b/c_d\0", 9));

	/* Its template digest: SHA-1 over each field's little-endian length and data. */
	u8 buf[4 + 40 + 4 + 9], want[20];
	size_t o = 0;
	for (int i = 0; i < 2; i++) {
		u32 l = f[i].len;
		memcpy(buf + o, &l, 4);
		memcpy(buf + o + 4, f[i].data, l);
		o += 4 + l;
	}
	KTEST_ASSERT(t, digest_of("sha1", buf, o, want));
	struct ima_digest_data td = {};
	td.algo = HASH_ALGO_SHA1;
	KTEST_ASSERT(t, ima_calc_field_array_hash(f, ng, 2, &td) == 0);
	KTEST_EXPECT_EQ(t, td.length, 20);
	KTEST_EXPECT(t, !memcmp(td.digest, want, 20));
	free_fields(f, 2);

	/* A violation: sha1 and twenty zero bytes (26 bytes). */
	ev.violation = "ToMToU";
	init_fields(ng, &ev, f, rc);
	static const u8 zeros[20] = {};
	KTEST_EXPECT_EQ(t, f[0].len, 26u);
	KTEST_EXPECT(t, !memcmp(field_bytes(f[0]), "sha1:\0", 6) && !memcmp(field_bytes(f[0]) + 6, zeros, 20));
	free_fields(f, 2);
	ev.violation = nullptr;

	/* ima: a sha256 record cannot fill "d" without the file to hash again. */
	struct ima_template_desc *ima = resolved(t, "ima");
	KTEST_ASSERT(t, ima && ima->num_fields == 2);
	init_fields(ima, &ev, f, rc);
	KTEST_EXPECT_EQ(t, rc[0], -EINVAL);
	free_fields(f, 2);

	/* ima with sha1: "d" is the bare digest, "n" is cut to 255 characters and hashed as 256 bytes. */
	hash.algo = HASH_ALGO_SHA1;
	hash.length = 20;
	char longname[301];
	memset(longname, 'x', 300);
	longname[300] = '\0';
	ev.filename = reinterpret_cast<const unsigned char *>(longname);
	init_fields(ima, &ev, f, rc);
	KTEST_ASSERT(t, rc[0] == 0 && rc[1] == 0);
	KTEST_EXPECT_EQ(t, f[0].len, 20u);
	KTEST_EXPECT(t, !memcmp(field_bytes(f[0]), hash.digest, 20));
	KTEST_EXPECT_EQ(t, f[1].len, 256u);
	u8 old[20 + 256] = {};
	memcpy(old, hash.digest, 20);
	memcpy(old + 20, longname, 255);
	KTEST_ASSERT(t, digest_of("sha1", old, sizeof(old), want));
	td = {};
	td.algo = HASH_ALGO_SHA1;
	KTEST_ASSERT(t, ima_calc_field_array_hash(f, ima, 2, &td) == 0);
	KTEST_EXPECT(t, !memcmp(td.digest, want, 20));
	free_fields(f, 2);

	/* The same short name: still 256 bytes hashed, whatever its length. */
	ev.filename = reinterpret_cast<const unsigned char *>("short");
	init_fields(ima, &ev, f, rc);
	memset(old + 20, 0, 256);
	memcpy(old + 20, "short", 5);
	KTEST_ASSERT(t, digest_of("sha1", old, sizeof(old), want));
	td = {};
	td.algo = HASH_ALGO_SHA1;
	KTEST_ASSERT(t, ima_calc_field_array_hash(f, ima, 2, &td) == 0);
	KTEST_EXPECT(t, !memcmp(td.digest, want, 20));
	free_fields(f, 2);

	/* n-ng has no limit. */
	ev.filename = reinterpret_cast<const unsigned char *>(longname);
	init_fields(ng, &ev, f, rc);
	KTEST_EXPECT_EQ(t, f[1].len, 301u);
	free_fields(f, 2);

	/* ima-sig: a signature value is kept whole, a digest value leaves the field empty. */
	struct ima_template_desc *sig = resolved(t, "ima-sig");
	KTEST_ASSERT(t, sig && sig->num_fields == 3);
	u8 sigval[12] = { EVM_IMA_XATTR_DIGSIG, 2, HASH_ALGO_SHA1, 1, 2, 3, 4, 0, 3, 9, 8, 7 };
	ev.filename = reinterpret_cast<const unsigned char *>("s");
	ev.xattr_value = reinterpret_cast<struct evm_ima_xattr_data *>(sigval);
	ev.xattr_len = sizeof(sigval);
	init_fields(sig, &ev, f, rc);
	KTEST_EXPECT_EQ(t, rc[2], 0);
	KTEST_EXPECT_EQ(t, f[2].len, 12u);
	KTEST_EXPECT(t, f[2].data && !memcmp(f[2].data, sigval, 12));
	free_fields(f, 3);
	sigval[0] = IMA_XATTR_DIGEST_NG;
	init_fields(sig, &ev, f, rc);
	KTEST_EXPECT_EQ(t, rc[2], 0);
	KTEST_EXPECT_EQ(t, f[2].len, 0u);
	free_fields(f, 3);
}

/* An ima-ng entry for a record whose sha256 digest is all `fill`, named name. */
struct ima_template_entry *entry_for(struct integrity_iint_cache *iint, u8 fill, const char *name)
{
	iint->ima_hash->algo = HASH_ALGO_SHA256;
	iint->ima_hash->length = 32;
	memset(iint->ima_hash->digest, fill, 32);
	struct ima_event_data ev = { iint, nullptr, reinterpret_cast<const unsigned char *>(name), nullptr, 0, nullptr };
	struct ima_template_entry *e = nullptr;
	return ima_alloc_init_template(&ev, &e) == 0 ? e : nullptr;
}

/* Stores and frees what was not added, as the measurement path does. */
int store(struct ima_template_entry *e, int violation, int pcr)
{
	int rc = ima_store_template(e, violation, nullptr, reinterpret_cast<const unsigned char *>("ktest"), pcr);
	if (rc < 0)
		ima_free_template_entry(e);
	return rc;
}

void list_keeps_one_entry_per_digest_and_register(struct ktest *t)
{
	struct integrity_iint_cache iint = {};
	struct ima_digest_data hash = {};
	iint.ima_hash = &hash;
	long len0 = atomic_long_read(&ima_htable.len);

	KTEST_ASSERT(t, store(entry_for(&iint, 0x5a, "ktest-same"), 0, 11) == 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ima_htable.len), len0 + 1);
	struct ima_queue_entry *last = list_last_entry(&ima_measurements, struct ima_queue_entry, later);
	KTEST_EXPECT_EQ(t, last->entry->pcr, 11);

	/* The same content and name on the same register: a duplicate. */
	KTEST_EXPECT_EQ(t, store(entry_for(&iint, 0x5a, "ktest-same"), 0, 11), -EEXIST);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ima_htable.len), len0 + 1);
	/* On another register, or under another name: new entries. */
	KTEST_EXPECT_EQ(t, store(entry_for(&iint, 0x5a, "ktest-same"), 0, 12), 0);
	KTEST_EXPECT_EQ(t, store(entry_for(&iint, 0x5a, "ktest-other"), 0, 11), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ima_htable.len), len0 + 3);

	/* Violations skip the duplicate test and keep a zero template digest. */
	KTEST_EXPECT_EQ(t, store(entry_for(&iint, 0, "ktest-violation"), 1, 10), 0);
	KTEST_EXPECT_EQ(t, store(entry_for(&iint, 0, "ktest-violation"), 1, 10), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ima_htable.len), len0 + 5);
	last = list_last_entry(&ima_measurements, struct ima_queue_entry, later);
	static const u8 zeros[20] = {};
	KTEST_EXPECT(t, !memcmp(last->entry->digest, zeros, 20));
	KTEST_EXPECT_EQ(t, last->entry->pcr, 10);

	/* The boot aggregate is first and, without a TPM, its file digest is zeros. */
	struct ima_queue_entry *first = list_first_entry(&ima_measurements, struct ima_queue_entry, later);
	KTEST_EXPECT_EQ(t, first->entry->pcr, 10);
	KTEST_EXPECT(t, !strcmp(reinterpret_cast<char *>(first->entry->template_data[1].data), "boot_aggregate"));
	if (!ima_used_chip)
		KTEST_EXPECT(t, !memcmp(first->entry->template_data[0].data + 6, zeros, 20));
}

void integrity_cache_by_inode_address(struct ktest *t)
{
	auto *inodes = static_cast<struct inode *>(kcalloc(2, sizeof(struct inode), GFP_KERNEL));
	KTEST_ASSERT(t, inodes);
	struct inode *a = &inodes[0], *b = &inodes[1];

	KTEST_EXPECT(t, integrity_iint_find(a) == nullptr);
	struct integrity_iint_cache *ia = integrity_inode_get(a);
	struct integrity_iint_cache *ib = integrity_inode_get(b);
	KTEST_ASSERT(t, ia && ib && ia != ib);
	KTEST_EXPECT(t, (a->i_flags & IFL_IMA) && (b->i_flags & IFL_IMA));
	KTEST_EXPECT(t, integrity_inode_get(a) == ia);
	KTEST_EXPECT(t, integrity_iint_find(b) == ib);
	KTEST_EXPECT_EQ(t, ia->ima_file_status, INTEGRITY_UNKNOWN);
	KTEST_EXPECT_EQ(t, ia->evm_status, INTEGRITY_UNKNOWN);
	KTEST_EXPECT(t, ia->inode == a && !ia->flags && !ia->ima_hash);

	integrity_inode_free(a);
	KTEST_EXPECT(t, integrity_iint_find(a) == nullptr);
	KTEST_EXPECT(t, integrity_iint_find(b) == ib);
	integrity_inode_free(b);
	KTEST_EXPECT(t, integrity_iint_find(b) == nullptr);
	kfree(inodes);
}

/*
 * Two callers whose unlocked lookups both ran before either inserted (file
 * creation marks a new file without the inode lock an opener of it holds):
 * the later insertion finds the earlier record and hands it back, so freeing
 * the inode leaves no record behind for the next inode at that address.
 */
void integrity_cache_late_insert_finds_the_first(struct ktest *t)
{
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	KTEST_ASSERT(t, inode);
	struct integrity_iint_cache *first = integrity_inode_get(inode);
	KTEST_ASSERT(t, first);
	first->flags |= IINT_MEASURED;

	/* What the second caller saw: no flag yet, so no record. */
	inode->i_flags &= ~IFL_IMA;
	struct integrity_iint_cache *second = integrity_inode_get(inode);
	/* The first caller's insertion had set it by then. */
	inode->i_flags |= IFL_IMA;
	KTEST_EXPECT(t, second == first && (first->flags & IINT_MEASURED));

	integrity_inode_free(inode);
	KTEST_EXPECT(t, integrity_iint_find(inode) == nullptr);
	/* Whatever was left must not outlive the inode in the tree. */
	while (integrity_iint_find(inode))
		integrity_inode_free(inode);
	kfree(inode);
}

void hash_algorithm_from_attribute(struct ktest *t)
{
	static constexpr struct {
		const char *what;
		u8 v[24];
		int len;
		int expect; /* -1: the default */
	} cases[] = {
		{ "no value", {}, 0, -1 },
		{ "one byte", { IMA_XATTR_DIGEST_NG }, 1, -1 },
		{ "digest-ng names sha512", { IMA_XATTR_DIGEST_NG, HASH_ALGO_SHA512 }, 66, HASH_ALGO_SHA512 },
		{ "digest-ng out of range", { IMA_XATTR_DIGEST_NG, 40 }, 34, -1 },
		{ "signature v2", { EVM_IMA_XATTR_DIGSIG, 2, HASH_ALGO_SHA224, 0, 0, 0, 0, 0, 1, 0 }, 10, HASH_ALGO_SHA224 },
		{ "signature v2 header only", { EVM_IMA_XATTR_DIGSIG, 2, HASH_ALGO_SHA224 }, 9, -1 },
		{ "signature v1", { EVM_IMA_XATTR_DIGSIG, 1, HASH_ALGO_SHA224 }, 12, -1 },
		{ "digest of 17 bytes is md5", { IMA_XATTR_DIGEST, 1 }, 17, HASH_ALGO_MD5 },
		{ "21 bytes, four zeros last: md5", { IMA_XATTR_DIGEST, 1, 2 }, 21, HASH_ALGO_MD5 },
		{ "21 bytes: sha1",
		  { IMA_XATTR_DIGEST, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 }, 21, HASH_ALGO_SHA1 },
		{ "digest of another length", { IMA_XATTR_DIGEST }, 33, -1 },
		{ "hmac", { EVM_XATTR_HMAC, HASH_ALGO_SHA1 }, 21, -1 },
	};
	for (const auto &c : cases) {
		u8 buf[80] = {};
		memcpy(buf, c.v, sizeof(c.v));
		auto *xv = c.len ? reinterpret_cast<struct evm_ima_xattr_data *>(buf) : nullptr;
		KTEST_CASE_EQ(t, c.what, ima_get_hash_algo(xv, c.len), c.expect < 0 ? ima_hash_algo : c.expect);
	}
}

struct file *tmpfs_file_with(const char *content, size_t len)
{
	struct file *f = shmem_kernel_file_setup("ima-ktest", 0, 0);
	if (IS_ERR(f))
		return nullptr;
	loff_t pos = 0;
	if (len && __kernel_write(f, content, len, &pos) != (ssize_t)len) {
		fput(f);
		return nullptr;
	}
	return f;
}

void file_digests_match_the_crypto_api(struct ktest *t)
{
	static constexpr size_t N = 10000; /* two full reads and a short one */
	char *content = static_cast<char *>(kmalloc(N, GFP_KERNEL));
	KTEST_ASSERT(t, content);
	for (size_t i = 0; i < N; i++)
		content[i] = (char)(i * 131 + 7);

	static constexpr struct {
		const char *alg;
		int algo;
		size_t len;
	} cases[] = {
		{ "sha256", HASH_ALGO_SHA256, N }, { "sha1", HASH_ALGO_SHA1, N },     { "md5", HASH_ALGO_MD5, 4096 },
		{ "sha224", HASH_ALGO_SHA224, 1 }, { "sha256", HASH_ALGO_SHA256, 0 },
		{ "sha512", HASH_ALGO_SHA512, N }, { "sha384", HASH_ALGO_SHA384, 129 },
	};
	unsigned long saved_minsize = ima_ahash_minsize;
	/* Synchronously, then asynchronously (two one-page buffers by default) for every size. */
	static constexpr unsigned long minsizes[] = { 0, 1 };
	for (unsigned long minsize : minsizes) {
	ima_ahash_minsize = minsize;
	for (const auto &c : cases) {
		struct file *f = tmpfs_file_with(content, c.len);
		KTEST_ASSERT(t, f);
		u8 want[64];
		KTEST_ASSERT(t, digest_of(c.alg, content, c.len, want));

		struct ima_digest_data h = {};
		h.algo = (u8)c.algo;
		KTEST_CASE_EQ(t, c.alg, ima_calc_file_hash(f, &h), 0);
		KTEST_CASE_EQ(t, c.alg, h.length, hash_digest_size[c.algo]);
		KTEST_CASE_EQ(t, c.alg, memcmp(h.digest, want, h.length), 0);

		/* A file open only for writing is hashed too, and keeps its mode. */
		f->f_mode &= ~FM_READ;
		h = {};
		h.algo = (u8)c.algo;
		KTEST_CASE_EQ(t, c.alg, ima_calc_file_hash(f, &h), 0);
		KTEST_CASE_EQ(t, c.alg, memcmp(h.digest, want, h.length), 0);
		KTEST_CASE_EQ(t, c.alg, f->f_mode & FM_READ, 0u);
		f->f_mode |= FM_READ;

		h = {};
		h.algo = (u8)c.algo;
		KTEST_CASE_EQ(t, c.alg, ima_calc_buffer_hash(content, (loff_t)c.len, &h), 0);
		KTEST_CASE_EQ(t, c.alg, memcmp(h.digest, want, h.length), 0);
		fput(f);
	}
	}
	ima_ahash_minsize = saved_minsize;
	kfree(content);
}

void appraisal_verdicts(struct ktest *t)
{
	static const char content[] = "appraised content";
	struct file *f = tmpfs_file_with(content, sizeof(content) - 1);
	KTEST_ASSERT(t, f);
	struct dentry *dentry = f->f_path.dentry;
	struct inode *inode = file_inode(f);
	KTEST_ASSERT(t, inode->i_opflags & I_OPFLAG_HAS_XATTR);
	struct integrity_iint_cache *iint = integrity_inode_get(inode);
	KTEST_ASSERT(t, iint);
	KTEST_ASSERT(t, ima_collect_measurement(iint, f, nullptr, 0, HASH_ALGO_SHA256) == 0);
	u8 good[32];
	KTEST_ASSERT(t, digest_of("sha256", content, sizeof(content) - 1, good));
	KTEST_ASSERT(t, !memcmp(iint->ima_hash->digest, good, 32));

	enum { NONE, NG_GOOD, NG_BAD, NG_SHORT, V1_GOOD_PREFIX, SIG, HMAC };
	static constexpr struct {
		const char *what;
		int value;
		unsigned long flags; /* record flags before appraising */
		int opened;
		int mode;
		enum integrity_status expect;
		unsigned long flags_after; /* must be set afterwards */
	} cases[] = {
		{ "no attribute", NONE, 0, 0, IMA_MODE_ENFORCE, INTEGRITY_NOLABEL, 0 },
		{ "no attribute, new file", NONE, IINT_NEW_FILE, 0, IMA_MODE_ENFORCE, INTEGRITY_PASS, IINT_FILE_APPRAISED },
		{ "no attribute, created by this open", NONE, 0, FILE_CREATED, IMA_MODE_ENFORCE, INTEGRITY_PASS,
		  IINT_NEW_FILE | IINT_FILE_APPRAISED | IINT_APPRAISED },
		{ "no attribute, new file needing a signature", NONE, IINT_NEW_FILE | IINT_SIG_REQUIRED, 0, IMA_MODE_ENFORCE,
		  INTEGRITY_NOLABEL, 0 },
		{ "the right sha256", NG_GOOD, 0, 0, IMA_MODE_ENFORCE, INTEGRITY_PASS, IINT_FILE_APPRAISED | IINT_APPRAISED },
		{ "a wrong sha256", NG_BAD, 0, 0, IMA_MODE_ENFORCE, INTEGRITY_FAIL, 0 },
		{ "a digest too short", NG_SHORT, 0, 0, IMA_MODE_ENFORCE, INTEGRITY_FAIL, 0 },
		{ "a digest where a signature is required", NG_GOOD, IINT_SIG_REQUIRED, 0, IMA_MODE_ENFORCE, INTEGRITY_FAIL, 0 },
		{ "a signature", SIG, 0, 0, IMA_MODE_ENFORCE, INTEGRITY_UNKNOWN, IINT_SIGNED },
		{ "an hmac", HMAC, 0, 0, IMA_MODE_ENFORCE, INTEGRITY_UNKNOWN, 0 },
		{ "fix mode writes a missing value", NONE, 0, 0, IMA_MODE_FIX, INTEGRITY_PASS, 0 },
		{ "fix mode rewrites a wrong value", NG_BAD, 0, 0, IMA_MODE_FIX, INTEGRITY_PASS, 0 },
		{ "fix mode keeps a signature", SIG, 0, 0, IMA_MODE_FIX, INTEGRITY_UNKNOWN, IINT_SIGNED },
	};
	int saved_appraise = ima_appraise;
	for (const auto &c : cases) {
		u8 v[40] = {};
		int vlen = 0;
		switch (c.value) {
		case NG_GOOD:
		case NG_BAD:
		case NG_SHORT:
			v[0] = IMA_XATTR_DIGEST_NG;
			v[1] = HASH_ALGO_SHA256;
			memcpy(v + 2, good, 32);
			if (c.value == NG_BAD)
				v[33] ^= 1;
			vlen = c.value == NG_SHORT ? 20 : 34;
			break;
		case SIG:
			v[0] = EVM_IMA_XATTR_DIGSIG;
			v[1] = 2;
			v[2] = HASH_ALGO_SHA256;
			vlen = 16;
			break;
		case HMAC:
			v[0] = EVM_XATTR_HMAC;
			vlen = 21;
			break;
		}
		__vfs_removexattr(dentry, XATTR_NAME_IMA);
		if (vlen)
			KTEST_ASSERT(t, __vfs_setxattr_noperm(dentry, XATTR_NAME_IMA, v, vlen, 0) == 0);
		iint->flags = IINT_COLLECTED | c.flags;
		iint->ima_file_status = INTEGRITY_UNKNOWN;
		ima_appraise = c.mode;

		struct evm_ima_xattr_data *xv = nullptr;
		int xlen = ima_read_xattr(dentry, &xv);
		KTEST_CASE_EQ(t, c.what, vlen ? xlen : (xlen == -ENODATA ? 0 : xlen), vlen);
		int got = ima_appraise_measurement(FILE_CHECK, iint, f, reinterpret_cast<const unsigned char *>("ktest"),
						   xv, xlen, c.opened);
		kfree(xv);
		KTEST_CASE_EQ(t, c.what, got, c.expect);
		KTEST_CASE_EQ(t, c.what, iint->ima_file_status, c.expect);
		KTEST_CASE_EQ(t, c.what, iint->flags & c.flags_after, c.flags_after);
		/* Only a true pass marks the appraisal done: a fixed value is appraised again next time. */
		bool done = iint->flags & IINT_FILE_APPRAISED;
		KTEST_CASE_EQ(t, c.what, done, c.expect == INTEGRITY_PASS && c.mode == IMA_MODE_ENFORCE);

		if (c.mode == IMA_MODE_FIX && c.value != SIG) {
			/* The written value is type 4 with the sha256 digest. */
			xv = nullptr;
			xlen = ima_read_xattr(dentry, &xv);
			const u8 *p = reinterpret_cast<const u8 *>(xv);
			KTEST_CASE_EQ(t, c.what, xlen, 34);
			KTEST_CASE_EQ(t, c.what, xv && p[0] == IMA_XATTR_DIGEST_NG && p[1] == HASH_ALGO_SHA256 &&
							 !memcmp(p + 2, good, 32), true);
			kfree(xv);
		}
	}
	ima_appraise = saved_appraise;
	fput(f);
}

void attribute_writes_checked(struct ktest *t)
{
	static constexpr struct {
		const char *what;
		const char *name;
		u8 first;
		size_t len;
		int mode;
		int expect;
	} cases[] = {
		{ "another attribute", "security.other", IMA_XATTR_DIGEST_NG, 34, IMA_MODE_ENFORCE, 0 },
		{ "an empty value", XATTR_NAME_IMA, 0, 0, IMA_MODE_ENFORCE, -EINVAL },
		{ "an unknown type", XATTR_NAME_IMA, IMA_XATTR_LAST, 34, IMA_MODE_ENFORCE, -EINVAL },
		{ "a digest by hand while enforcing", XATTR_NAME_IMA, IMA_XATTR_DIGEST_NG, 34, IMA_MODE_ENFORCE, -EPERM },
		{ "a digest by hand in fix mode", XATTR_NAME_IMA, IMA_XATTR_DIGEST_NG, 34, IMA_MODE_FIX, 0 },
		{ "a signature while enforcing", XATTR_NAME_IMA, EVM_IMA_XATTR_DIGSIG, 16, IMA_MODE_ENFORCE, 0 },
	};
	struct file *f = tmpfs_file_with("x", 1);
	KTEST_ASSERT(t, f);
	int saved_appraise = ima_appraise;
	for (const auto &c : cases) {
		u8 v[40] = { c.first };
		ima_appraise = c.mode;
		KTEST_CASE_EQ(t, c.what, ima_inode_setxattr(f->f_path.dentry, c.name, v, c.len), c.expect);
	}
	ima_appraise = saved_appraise;
	KTEST_EXPECT_EQ(t, ima_inode_removexattr(f->f_path.dentry, XATTR_NAME_IMA), 0);
	fput(f);
}

} // namespace

KTEST_SUITE(ima, KTEST_CASE(template_formats_parse), KTEST_CASE(entry_fields_and_template_digests),
	    KTEST_CASE(list_keeps_one_entry_per_digest_and_register), KTEST_CASE(integrity_cache_by_inode_address),
	    KTEST_CASE(integrity_cache_late_insert_finds_the_first),
	    KTEST_CASE(hash_algorithm_from_attribute), KTEST_CASE(file_digests_match_the_crypto_api),
	    KTEST_CASE(appraisal_verdicts), KTEST_CASE(attribute_writes_checked));
