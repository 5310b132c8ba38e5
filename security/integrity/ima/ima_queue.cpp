/*
 * The measurement list: every entry in the order it was added, a hash table
 * of template digests for the duplicate test, and the TPM register each
 * entry extends. Entries are never removed, so readers walk the list under
 * RCU alone; additions and extensions are serialised so that the list order
 * is the extension order.
 */
#include "ima.h"
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tpm.h>

extern "C" {

LIST_HEAD(ima_measurements);
struct ima_h_table ima_htable;
int ima_used_chip;

} // extern "C"

namespace {

DEFINE_MUTEX(ima_extend_list_mutex);

/* Only the first digest byte takes part: the top 9 bits of its golden-ratio product. */
constexpr unsigned int ima_hash_key(const u8 *digest)
{
	return (unsigned int)(((u64)digest[0] * 0x61C8864680B583EBull) >> (64 - IMA_HASH_BITS));
}

struct ima_queue_entry *ima_lookup_digest_entry(const u8 *digest_value, int pcr)
{
	struct ima_queue_entry *qe, *ret = nullptr;
	unsigned int key = ima_hash_key(digest_value);

	rcu_read_lock();
	hlist_for_each_entry_rcu(qe, &ima_htable.queue[key], hnext) {
		if (!memcmp(qe->entry->digest, digest_value, IMA_DIGEST_SIZE) && qe->entry->pcr == pcr) {
			ret = qe;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

int ima_add_digest_entry(struct ima_template_entry *entry)
{
	auto *qe = static_cast<struct ima_queue_entry *>(kmalloc(sizeof(struct ima_queue_entry), GFP_KERNEL));
	if (!qe) {
		pr_err("ima: OUT OF MEMORY ERROR creating queue entry\n");
		return -ENOMEM;
	}
	qe->entry = entry;
	INIT_LIST_HEAD(&qe->later);
	list_add_tail_rcu(&qe->later, &ima_measurements);
	atomic_long_add(1, &ima_htable.len);
	hlist_add_head_rcu(&qe->hnext, &ima_htable.queue[ima_hash_key(entry->digest)]);
	return 0;
}

int ima_pcr_extend(const u8 *hash, int pcr)
{
	if (!ima_used_chip)
		return 0;
	int result = tpm_pcr_extend(TPM_ANY_NUM, pcr, hash);
	if (result != 0)
		pr_err("ima: Error Communicating to TPM chip, result: %d\n", result);
	return result;
}

} // namespace

extern "C" {

int ima_add_template_entry(struct ima_template_entry *entry, int violation, const char *op, struct inode *inode,
			   const unsigned char *filename)
{
	u8 digest[IMA_DIGEST_SIZE];
	const char *audit_cause = "hash_added";
	char tpm_audit_cause[32];
	int audit_info = 1;
	int result = 0;

	mutex_lock(&ima_extend_list_mutex);
	if (!violation) {
		memcpy(digest, entry->digest, sizeof(digest));
		if (ima_lookup_digest_entry(digest, entry->pcr)) {
			audit_cause = "hash_exists";
			result = -EEXIST;
			goto out;
		}
	}

	result = ima_add_digest_entry(entry);
	if (result < 0) {
		audit_cause = "ENOMEM";
		audit_info = 0;
		goto out;
	}

	/* A violation extends a value no list can reproduce: remote checks fail until reboot. */
	if (violation)
		memset(digest, 0xff, sizeof(digest));

	{
		int tpmresult = ima_pcr_extend(digest, entry->pcr);
		if (tpmresult != 0) {
			snprintf(tpm_audit_cause, sizeof(tpm_audit_cause), "TPM_error(%d)", tpmresult);
			audit_cause = tpm_audit_cause;
			audit_info = 0;
		}
	}
out:
	mutex_unlock(&ima_extend_list_mutex);
	integrity_audit_msg(AUDIT_INTEGRITY_PCR, inode, filename, op, audit_cause, result, audit_info);
	return result;
}

int ima_store_template(struct ima_template_entry *entry, int violation, struct inode *inode,
		       const unsigned char *filename, int pcr)
{
	static const char op[] = "add_template_measure";
	static const char audit_cause[] = "hashing_error";
	const char *template_name = entry->template_desc->name;

	if (!violation) {
		struct ima_digest_data hash = {};
		hash.algo = HASH_ALGO_SHA1;
		int result = ima_calc_field_array_hash(&entry->template_data[0], entry->template_desc,
						       entry->template_desc->num_fields, &hash);
		if (result < 0) {
			integrity_audit_msg(AUDIT_INTEGRITY_PCR, inode, reinterpret_cast<const unsigned char *>(template_name),
					    op, audit_cause, result, 0);
			return result;
		}
		memcpy(entry->digest, hash.digest, hash.length);
	}
	entry->pcr = pcr;
	return ima_add_template_entry(entry, violation, op, inode, filename);
}

} // extern "C"
