/*
 * The steps of the measurement path: asking the policy, collecting a file's
 * digest once per version, entering it in the measurement list, auditing it,
 * recording violations, and naming the file for the entries.
 */
#include "ima.h"
#include <varno/audit.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/namei.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {

int ima_get_action(struct inode *inode, int mask, enum ima_hooks func, int *pcr)
{
	int flags = (MEASURE | APPRAISE | AUDIT) & ima_policy_flag;
	return ima_match_policy(inode, func, mask, flags, pcr);
}

void ima_add_violation(struct file *file, const unsigned char *filename, struct integrity_iint_cache *iint,
		       const char *op, const char *cause)
{
	struct ima_template_entry *entry;
	struct inode *inode = file_inode(file);
	struct ima_event_data event_data = { iint, file, filename, nullptr, 0, cause };
	int violation = 1;
	int result;

	/* Only an indicator: it may wrap. */
	atomic_long_add(1, &ima_htable.violations);

	result = ima_alloc_init_template(&event_data, &entry);
	if (result < 0) {
		result = -ENOMEM;
		goto err_out;
	}
	result = ima_store_template(entry, violation, inode, filename, CONFIG_IMA_MEASURE_PCR_IDX);
	if (result < 0)
		ima_free_template_entry(entry);
err_out:
	integrity_audit_msg(AUDIT_INTEGRITY_PCR, inode, filename, op, cause, result, 0);
}

int ima_collect_measurement(struct integrity_iint_cache *iint, struct file *file, void *buf, loff_t size,
			    enum hash_algo algo)
{
	const char *audit_cause = "failed";
	struct inode *inode = file_inode(file);
	const char *filename = reinterpret_cast<const char *>(file->f_path.dentry->d_name.name);
	int result = 0;

	if (iint->flags & IINT_COLLECTED)
		return 0;

	{
		/* The counter is read before hashing: a change during the hash makes the next close see it. */
		u64 i_version = READ_ONCE(inode->i_version);
		struct ima_digest_data hash = {};

		if (file->f_flags & O_DIRECT) {
			audit_cause = "failed(directio)";
			result = -EACCES;
			goto out;
		}

		hash.algo = (u8)algo;
		result = buf ? ima_calc_buffer_hash(buf, size, &hash) : ima_calc_file_hash(file, &hash);
		if (!result) {
			if (!iint->ima_hash) {
				iint->ima_hash =
					static_cast<struct ima_digest_data *>(kmalloc(sizeof(*iint->ima_hash), GFP_NOFS));
				if (!iint->ima_hash) {
					result = -ENOMEM;
					goto out;
				}
			}
			memcpy(iint->ima_hash, &hash, sizeof(hash));
			iint->version = i_version;
			iint->flags |= IINT_COLLECTED;
		}
	}
out:
	if (result)
		integrity_audit_msg(AUDIT_INTEGRITY_DATA, inode, reinterpret_cast<const unsigned char *>(filename),
				    "collect_data", audit_cause, result, 0);
	return result;
}

void ima_store_measurement(struct integrity_iint_cache *iint, struct file *file, const unsigned char *filename,
			   struct evm_ima_xattr_data *xattr_value, int xattr_len, int pcr)
{
	static const char op[] = "add_template_measure";
	static const char audit_cause[] = "ENOMEM";
	struct inode *inode = file_inode(file);
	struct ima_template_entry *entry;
	struct ima_event_data event_data = { iint, file, filename, xattr_value, xattr_len, nullptr };

	if (iint->measured_pcrs & (1UL << pcr))
		return;

	int result = ima_alloc_init_template(&event_data, &entry);
	if (result < 0) {
		integrity_audit_msg(AUDIT_INTEGRITY_PCR, inode, filename, op, audit_cause, result, 0);
		return;
	}

	result = ima_store_template(entry, 0, inode, filename, pcr);
	if (!result || result == -EEXIST) {
		iint->flags |= IINT_MEASURED;
		iint->measured_pcrs |= (1UL << pcr);
	}
	if (result < 0)
		ima_free_template_entry(entry);
}

void ima_audit_measurement(struct integrity_iint_cache *iint, const unsigned char *filename)
{
	const char *algo_name = hash_algo_name[iint->ima_hash->algo];
	char hash[(IMA_MAX_DIGEST_SIZE * 2) + 1];
	char algo_hash[sizeof(hash) + 24];
	int hash_digest_size_ = iint->ima_hash->length;

	if (iint->flags & IINT_AUDITED)
		return;

	for (int i = 0; i < hash_digest_size_; i++)
		snprintf(hash + (i * 2), 3, "%02x", iint->ima_hash->digest[i]);
	hash[hash_digest_size_ * 2] = '\0';

	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_KERNEL, AUDIT_INTEGRITY_RULE);
	if (!ab)
		return;

	audit_log_format(ab, "file=");
	audit_log_untrustedstring(ab, reinterpret_cast<const char *>(filename));
	audit_log_format(ab, " hash=");
	snprintf(algo_hash, sizeof(algo_hash), "%s:%s", algo_name, hash);
	audit_log_untrustedstring(ab, algo_hash);

	audit_log_task_info(ab, current);
	audit_log_end(ab);

	iint->flags |= IINT_AUDITED;
}

const char *ima_d_path(const struct path *path, char **pathbuf, char *namebuf)
{
	char *pathname = nullptr;

	*pathbuf = static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
	if (*pathbuf) {
		pathname = d_path(path, *pathbuf, PATH_MAX);
		if (IS_ERR(pathname)) {
			kmem_cache_free(names_cachep, *pathbuf);
			*pathbuf = nullptr;
			pathname = nullptr;
		}
	}

	if (!pathname) {
		strscpy(namebuf, reinterpret_cast<const char *>(path->dentry->d_name.name), NAME_MAX);
		pathname = namebuf;
	}
	return pathname;
}

} // extern "C"
