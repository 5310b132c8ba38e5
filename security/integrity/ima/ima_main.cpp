/*
 * The integrity measurement hooks: opens, executable mappings, program
 * execution and kernel file reads all end in process_measurement, which asks
 * the policy, collects the digest once per file version, measures, appraises
 * and audits, and records time-of-measure/time-of-use violations. The last
 * writer's close forgets a changed file's measurement. Start-up adds the
 * boot aggregate as the first entry.
 */
#include "ima.h"
#include <varno/binfmts.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/integrity.h>
#include <varno/mman.h>
#include <varno/export.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tpm.h>

namespace {

/* Whether a file's content may have changed since its digest was collected. */
bool content_changed(const struct integrity_iint_cache *iint, const struct inode *inode)
{
	/* Without a version counter every last writer's close counts as a change. */
	return !IS_I_VERSION(inode) || iint->version != READ_ONCE(inode->i_version);
}

// Runs under the inode lock held by process_measurement. iint may be null, because the check is
// also made for opens that matched no rule. When a violation is found, the path buffer left in
// *pathbuf belongs to the caller, which frees it.
void ima_rdwr_violation_check(struct file *file, struct integrity_iint_cache *iint, int must_measure,
			      char **pathbuf, const char **pathname, char *namebuf)
{
	struct inode *inode = file_inode(file);
	fmode_t mode = file->f_mode;
	bool send_tomtou = false, send_writers = false;

	// A writer looks for readers that were measured and a reader looks for writers still open, so
	// whichever open comes second reports the conflict. A read-write open takes the writer's
	// branch.
	if (mode & FM_WRITE) {
		if (atomic_read(&inode->i_readcount) && (inode->i_flags & IFL_IMA)) {
			if (!iint)
				iint = integrity_iint_find(inode);
			/* Someone writes a file that was measured for a reader. */
			if (iint && (iint->flags & IINT_MEASURE))
				send_tomtou = true;
		}
	} else {
		if (must_measure && atomic_read(&inode->i_writecount) > 0)
			send_writers = true;
	}

	// The path is built only once a violation is certain, which spares ordinary opens the cost.
	if (!send_tomtou && !send_writers)
		return;

	*pathname = ima_d_path(&file->f_path, pathbuf, namebuf);
	const auto *name = reinterpret_cast<const unsigned char *>(*pathname);
	if (send_tomtou)
		ima_add_violation(file, name, iint, "invalid_pcr", "ToMToU");
	if (send_writers)
		ima_add_violation(file, name, iint, "invalid_pcr", "open_writers");
}

void ima_check_last_writer(struct integrity_iint_cache *iint, struct inode *inode, struct file *file)
{
	fmode_t mode = file->f_mode;

	if (!(mode & FM_WRITE))
		return;

	inode_lock(inode);
	// The closing file still holds its own write count here, so 1 means that no other writer is
	// left. With two writers the first close sees 2 and leaves the cached state alone.
	if (atomic_read(&inode->i_writecount) == 1) {
		if (content_changed(iint, inode) || (iint->flags & IINT_NEW_FILE)) {
			// Clearing the done bits makes the next access collect and appraise again.
			// measured_pcrs has to go with them, or the once-per-register test in
			// process_measurement would drop the measurement of the new content.
			iint->flags &= ~(IINT_DONE_BITS | IINT_NEW_FILE);
			iint->measured_pcrs = 0;
			if (iint->flags & IINT_APPRAISE)
				ima_update_xattr(iint, file);
		}
	}
	inode_unlock(inode);
}

// Callers see only 0 or -EACCES. Failures inside, such as -ENOMEM, deny the access only if the
// policy appraises this file and enforcement is on; otherwise they turn into 0 at the end.
int process_measurement(struct file *file, char *buf, loff_t size, int mask, enum ima_hooks func, int opened)
{
	struct inode *inode = file_inode(file);
	struct integrity_iint_cache *iint = nullptr;
	struct ima_template_desc *template_desc;
	char *pathbuf = nullptr;
	char filename[NAME_MAX + 1];
	const char *pathname = nullptr;
	int rc = 0, action, must_appraise = 0;
	int pcr = CONFIG_IMA_MEASURE_PCR_IDX;
	struct evm_ima_xattr_data *xattr_value = nullptr;
	int xattr_len = 0;
	bool violation_check;
	enum hash_algo hash_algo;

	if (!ima_policy_flag || !S_ISREG(inode->i_mode))
		return 0;

	action = ima_get_action(inode, mask, func, &pcr);
	// Needed even when no rule matched: a write open may have no action of its own and still spoil
	// the measurement of a file that others are reading.
	violation_check = ((func == FILE_CHECK || func == MMAP_CHECK) && (ima_policy_flag & IINT_MEASURE));
	if (!action && !violation_check)
		return 0;

	must_appraise = action & IINT_APPRAISE;
	// A rule without a func= word yields the file appraise bit whatever the hook, so the verdict
	// is looked up and stored under FILE_CHECK.
	if (action & IINT_FILE_APPRAISE)
		func = FILE_CHECK;

	inode_lock(inode);

	if (action) {
		iint = integrity_inode_get(inode);
		if (!iint) {
			rc = -ENOMEM;
			goto out;
		}
	}

	if (violation_check) {
		ima_rdwr_violation_check(file, iint, action & IINT_MEASURE, &pathbuf, &pathname, filename);
		if (!action) {
			rc = 0;
			goto out_free;
		}
	}

	/* Record the request; drop what is already done (every done bit but "measured" cancels its action). */
	iint->flags |= action;
	action &= IINT_DO_BITS;
	// Each done bit sits one place above its action bit, so the shift turns finished work into the
	// actions to clear. IINT_MEASURED stays out because one file version may still have to be
	// measured into another register.
	action &= ~((iint->flags & (IINT_DONE_BITS & ~IINT_MEASURED)) >> 1);

	/* Each file version is measured once per register. */
	if ((action & IINT_MEASURE) && (iint->measured_pcrs & (1UL << pcr)))
		action ^= IINT_MEASURE;

	// Nothing is left to do, yet an appraised file must still give its earlier verdict, or a file
	// that failed once would pass on the second access.
	if (!action) {
		if (must_appraise)
			rc = ima_get_cache_status(iint, func);
		goto out_digsig;
	}

	template_desc = ima_template_desc_current();
	// The extended attribute is read only for appraisal or for a template other than
	// IMA_TEMPLATE_IMA_NAME. Otherwise xattr_value stays null and xattr_len 0, and the algorithm
	// is chosen from those.
	if ((action & (IINT_FILE_APPRAISE | IINT_MMAP_APPRAISE | IINT_BPRM_APPRAISE | IINT_READ_APPRAISE)) ||
	    strcmp(template_desc->name, IMA_TEMPLATE_IMA_NAME))
		xattr_len = ima_read_xattr(file->f_path.dentry, &xattr_value);

	hash_algo = ima_get_hash_algo(xattr_value, xattr_len);
	rc = ima_collect_measurement(iint, file, buf, size, hash_algo);
	if (rc != 0) {
		// When collection fails on a file opened with O_DIRECT, the outcome depends on
		// IINT_DIRECTIO_OK, the flag that the permit_directio word sets on a rule.
		if (file->f_flags & O_DIRECT)
			rc = (iint->flags & IINT_DIRECTIO_OK) ? 0 : -EACCES;
		goto out_digsig;
	}

	/* A name the violation check made is reused only when it is a full path. */
	if (!pathbuf)
		pathname = ima_d_path(&file->f_path, &pathbuf, filename);

	if (action & IINT_MEASURE)
		ima_store_measurement(iint, file, reinterpret_cast<const unsigned char *>(pathname), xattr_value,
				      xattr_len, pcr);
	if (action & (IINT_FILE_APPRAISE | IINT_MMAP_APPRAISE | IINT_BPRM_APPRAISE | IINT_READ_APPRAISE))
		rc = ima_appraise_measurement(func, iint, file, reinterpret_cast<const unsigned char *>(pathname),
					      xattr_value, xattr_len, opened);
	if (action & IINT_AUDIT)
		ima_audit_measurement(iint, reinterpret_cast<const unsigned char *>(pathname));

out_digsig:
	/* A signed file may not be opened for writing unless it is new. */
	if ((mask & MAY_WRITE) && (iint->flags & IINT_SIGNED) && !(iint->flags & IINT_NEW_FILE))
		rc = -EACCES;
	kfree(xattr_value);
out_free:
	if (pathbuf)
		kmem_cache_free(names_cachep, pathbuf);
out:
	inode_unlock(inode);
	if (rc && must_appraise && (ima_appraise & IMA_MODE_ENFORCE))
		return -EACCES;
	return 0;
}

// Indexed by the reason for the kernel read, so the order must follow enum kernel_read_file_id.
const enum ima_hooks read_idmap[READING_MAX_ID] = {
	FILE_CHECK,	    /* READING_UNKNOWN */
	FIRMWARE_CHECK,	    /* READING_FIRMWARE */
	FILE_CHECK,	    /* READING_FIRMWARE_PREALLOC_BUFFER */
	MODULE_CHECK,	    /* READING_MODULE */
	KEXEC_KERNEL_CHECK, /* READING_KEXEC_IMAGE */
	KEXEC_INITRAMFS_CHECK, /* READING_KEXEC_INITRAMFS */
	POLICY_CHECK,	    /* READING_POLICY */
};

} // namespace

extern "C" {

int ima_file_check(struct file *file, int mask, int opened)
{
	return process_measurement(file, nullptr, 0, mask & (MAY_READ | MAY_WRITE | MAY_EXEC), FILE_CHECK, opened);
}
EXPORT_SYMBOL_GPL(ima_file_check);

int ima_file_mmap(struct file *file, unsigned long prot)
{
	// Anonymous mappings have no file, and mappings without PROT_EXEC are not checked by this
	// hook.
	if (file && (prot & PROT_EXEC))
		return process_measurement(file, nullptr, 0, MAY_EXEC, MMAP_CHECK, 0);
	return 0;
}

int ima_bprm_check(struct varno_binprm *bprm)
{
	return process_measurement(bprm->file, nullptr, 0, MAY_EXEC, BPRM_CHECK, 0);
}

int ima_read_file(struct file *file, enum kernel_read_file_id read_id)
{
	if (!file && read_id == READING_MODULE) {
		if ((ima_appraise & IMA_MODE_MODULES) && (ima_appraise & IMA_MODE_ENFORCE))
			return -EACCES; /* a module from a buffer cannot be appraised */
	}
	return 0;
}

int ima_post_read_file(struct file *file, void *buf, loff_t size, enum kernel_read_file_id read_id)
{
	if (!file && read_id == READING_FIRMWARE) {
		if ((ima_appraise & IMA_MODE_FIRMWARE) && (ima_appraise & IMA_MODE_ENFORCE))
			return -EACCES;
		return 0;
	}
	// A module handed over without a file was already accepted or refused by ima_read_file.
	if (!file && read_id == READING_MODULE)
		return 0;
	// With no file or no content there is nothing to appraise, so enforcement refuses the read and
	// any other mode lets it pass.
	if (!file || !buf || size == 0) {
		if (ima_appraise & IMA_MODE_ENFORCE)
			return -EACCES;
		return 0;
	}
	enum ima_hooks func = (read_id >= 0 && read_id < READING_MAX_ID) ? read_idmap[read_id] : FILE_CHECK;
	// The other hooks pass a null buffer and size 0; here the content already read goes along to
	// ima_collect_measurement.
	return process_measurement(file, static_cast<char *>(buf), size, MAY_READ, func, 0);
}

void ima_file_free(struct file *file)
{
	struct inode *inode = file_inode(file);

	if (!ima_policy_flag || !S_ISREG(inode->i_mode))
		return;
	// Without an iint nothing was recorded for this inode, so there is nothing to forget.
	struct integrity_iint_cache *iint = integrity_iint_find(inode);
	if (!iint)
		return;
	ima_check_last_writer(iint, inode, file);
}

// Marks a freshly created file as new. The mark exempts it from the ban on writing signed files,
// and makes the last writer's close reset its state even if the version did not move.
void ima_post_path_mknod(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	if (!inode || !ima_must_appraise(inode, MAY_ACCESS, FILE_CHECK))
		return;
	struct integrity_iint_cache *iint = integrity_inode_get(inode);
	if (iint)
		iint->flags |= IINT_NEW_FILE;
}

int ima_add_boot_aggregate(void)
{
	static const char op[] = "add_boot_aggregate";
	const char *audit_cause = "ENOMEM";
	struct ima_template_entry *entry;
	struct integrity_iint_cache tmp_iint = {};
	struct ima_digest_data hash = {};
	struct ima_event_data event_data = { &tmp_iint, nullptr, reinterpret_cast<const unsigned char *>("boot_aggregate"),
					     nullptr, 0, nullptr };
	int result = -ENOMEM;

	tmp_iint.ima_hash = &hash;
	hash.algo = HASH_ALGO_SHA1;
	hash.length = IMA_DIGEST_SIZE;

	// Without a chip the digest keeps the zeros it was initialised with, and the entry is still
	// added.
	if (ima_used_chip) {
		result = ima_calc_boot_aggregate(&hash);
		if (result < 0) {
			audit_cause = "hashing_error";
			goto err_out;
		}
	}

	result = ima_alloc_init_template(&event_data, &entry);
	if (result < 0) {
		audit_cause = "alloc_entry";
		goto err_out;
	}

	result = ima_store_template(entry, 0, nullptr, reinterpret_cast<const unsigned char *>("boot_aggregate"),
				   CONFIG_IMA_MEASURE_PCR_IDX);
	if (result < 0) {
		// ima_store_template puts the entry on the measurement list only when it succeeds, so on
		// failure it still belongs to this function.
		ima_free_template_entry(entry);
		audit_cause = "store_entry";
		goto err_out;
	}
	return 0;
err_out:
	integrity_audit_msg(AUDIT_INTEGRITY_PCR, nullptr, reinterpret_cast<const unsigned char *>("boot_aggregate"), op,
			    audit_cause, result, 0);
	return result;
}

int ima_init(void)
{
	u8 pcr_i[IMA_DIGEST_SIZE];
	int rc;

	ima_used_chip = 0;
	// Reading register 0 serves as the probe for a chip. A failure does not stop start-up: the
	// list is still kept, and ima_pcr_extend returns 0 without extending.
	rc = tpm_pcr_read(TPM_ANY_NUM, 0, pcr_i);
	if (rc == 0)
		ima_used_chip = 1;
	if (!ima_used_chip)
		pr_info("ima: No TPM chip found, activating TPM-bypass!\n");

	rc = ima_init_crypto();
	if (rc)
		return rc;
	rc = ima_init_template();
	if (rc != 0)
		return rc;
	// Must come before ima_init_policy. Until that call ima_policy_flag is zero and
	// process_measurement returns at once, so no file can be measured ahead of the boot aggregate.
	rc = ima_add_boot_aggregate();
	if (rc != 0)
		return rc;

	ima_init_policy();
	return ima_fs_init();
}

} // extern "C"

namespace {

int init_ima(void)
{
	char sha256[] = "sha256";
	hash_setup(sha256); /* a choice made by "ima_hash=" wins */
	int error = ima_init();
	if (!error)
		ima_update_policy_flag();
	return error;
}

} // namespace

// Late initcalls run after the device initcalls, which gives a TPM driver the chance to register
// before ima_init probes for it.
late_initcall(init_ima);
