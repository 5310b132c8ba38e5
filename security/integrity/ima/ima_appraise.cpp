/*
 * Appraisal: a file's collected digest against the reference in its
 * "security.ima" attribute, the verdict cached per kind of access, the fix
 * mode that writes missing or wrong references, and the hooks that keep the
 * cached verdicts honest when attributes change. Signatures are recognised
 * (a signed file stays read-only) but not verified.
 */
#include "ima.h"
#include <varno/capability.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/integrity.h>
#include <varno/namei.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/xattr.h>

namespace {

int default_appraise_setup(char *str)
{
	if (strncmp(str, "off", 3) == 0)
		ima_appraise = 0;
	else if (strncmp(str, "log", 3) == 0)
		ima_appraise = IMA_MODE_LOG;
	else if (strncmp(str, "fix", 3) == 0)
		ima_appraise = IMA_MODE_FIX;
	return 1;
}

bool inode_has_xattrs(const struct inode *inode) { return inode->i_opflags & I_OPFLAG_HAS_XATTR; }

int ima_fix_xattr(struct dentry *dentry, struct integrity_iint_cache *iint)
{
	int offset = 0;
	u8 algo = iint->ima_hash->algo;

	if (algo <= HASH_ALGO_SHA1) {
		offset = 1;
		iint->ima_hash->xattr.sha1.type = IMA_XATTR_DIGEST;
	} else {
		iint->ima_hash->xattr.ng.type = IMA_XATTR_DIGEST_NG;
		iint->ima_hash->xattr.ng.algo = algo;
	}
	return __vfs_setxattr_noperm(dentry, XATTR_NAME_IMA, &iint->ima_hash->xattr.data[offset],
				     (sizeof(iint->ima_hash->xattr) - offset) + iint->ima_hash->length, 0);
}

void ima_cache_flags(struct integrity_iint_cache *iint, enum ima_hooks func)
{
	switch (func) {
	case MMAP_CHECK:
		iint->flags |= (IINT_MMAP_APPRAISED | IINT_APPRAISED);
		break;
	case BPRM_CHECK:
		iint->flags |= (IINT_BPRM_APPRAISED | IINT_APPRAISED);
		break;
	case FILE_CHECK:
	case POST_SETATTR:
		iint->flags |= (IINT_FILE_APPRAISED | IINT_APPRAISED);
		break;
	default:
		iint->flags |= (IINT_READ_APPRAISED | IINT_APPRAISED);
		break;
	}
}

void ima_set_cache_status(struct integrity_iint_cache *iint, enum ima_hooks func, enum integrity_status status)
{
	switch (func) {
	case MMAP_CHECK:
		iint->ima_mmap_status = status;
		break;
	case BPRM_CHECK:
		iint->ima_bprm_status = status;
		break;
	case FILE_CHECK:
	case POST_SETATTR:
		iint->ima_file_status = status;
		break;
	default:
		iint->ima_read_status = status;
		break;
	}
}

void ima_reset_appraise_flags(struct inode *inode, int digsig)
{
	if (!(ima_policy_flag & IINT_APPRAISE) || !S_ISREG(inode->i_mode))
		return;
	struct integrity_iint_cache *iint = integrity_iint_find(inode);
	if (!iint)
		return;
	iint->flags &= ~IINT_DONE_BITS;
	iint->measured_pcrs = 0;
	if (digsig)
		iint->flags |= IINT_SIGNED;
}

} // namespace

__setup("ima_appraise=", default_appraise_setup);

extern "C" {

int ima_must_appraise(struct inode *inode, int mask, enum ima_hooks func)
{
	if (!ima_appraise)
		return 0;
	return ima_match_policy(inode, func, mask, IINT_APPRAISE, nullptr);
}

enum integrity_status ima_get_cache_status(struct integrity_iint_cache *iint, enum ima_hooks func)
{
	switch (func) {
	case MMAP_CHECK:
		return iint->ima_mmap_status;
	case BPRM_CHECK:
		return iint->ima_bprm_status;
	case FILE_CHECK:
	case POST_SETATTR:
		return iint->ima_file_status;
	default:
		return iint->ima_read_status;
	}
}

enum hash_algo ima_get_hash_algo(struct evm_ima_xattr_data *xattr_value, int xattr_len)
{
	if (!xattr_value || xattr_len < 2)
		return (enum hash_algo)ima_hash_algo;

	const u8 *v = reinterpret_cast<const u8 *>(xattr_value);
	switch (xattr_value->type) {
	case EVM_IMA_XATTR_DIGSIG:
		/* signature_v2_hdr: type, version, hash algorithm, ... */
		if (v[1] != 2 || xattr_len <= 9)
			break;
		if (v[2] < HASH_ALGO__LAST)
			return (enum hash_algo)v[2];
		break;
	case IMA_XATTR_DIGEST_NG:
		if (v[1] < HASH_ALGO__LAST)
			return (enum hash_algo)v[1];
		break;
	case IMA_XATTR_DIGEST:
		/* An md5 digest padded to 20 bytes by older writers ends in four zero bytes. */
		if (xattr_len == 21) {
			static const u8 zero[4] = {};
			if (!memcmp(&v[17], zero, 4))
				return HASH_ALGO_MD5;
			return HASH_ALGO_SHA1;
		}
		if (xattr_len == 17)
			return HASH_ALGO_MD5;
		break;
	}
	return (enum hash_algo)ima_hash_algo;
}

int ima_read_xattr(struct dentry *dentry, struct evm_ima_xattr_data **xattr_value)
{
	char *value = nullptr;
	ssize_t ret = vfs_getxattr_alloc(dentry, XATTR_NAME_IMA, &value, 0, GFP_NOFS);
	if (ret == -EOPNOTSUPP)
		ret = 0;
	if (ret <= 0) {
		kfree(value);
		value = nullptr;
	}
	*xattr_value = reinterpret_cast<struct evm_ima_xattr_data *>(value);
	return (int)ret;
}

int ima_appraise_measurement(enum ima_hooks func, struct integrity_iint_cache *iint, struct file *file,
			     const unsigned char *filename, struct evm_ima_xattr_data *xattr_value, int xattr_len,
			     int opened)
{
	static const char op[] = "appraise_data";
	const char *cause = "unknown";
	struct dentry *dentry = file->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	enum integrity_status status = INTEGRITY_UNKNOWN;
	int rc = xattr_len;

	if (!inode_has_xattrs(inode))
		return INTEGRITY_UNKNOWN;

	if (rc <= 0) {
		if (rc && rc != -ENODATA) {
			cause = "unknown";
			goto out;
		}
		if (opened & FILE_CREATED)
			iint->flags |= IINT_NEW_FILE;
		if ((iint->flags & IINT_NEW_FILE) && !(iint->flags & IINT_SIG_REQUIRED)) {
			status = INTEGRITY_PASS;
			goto pass;
		}
		cause = "missing-hash";
		status = INTEGRITY_NOLABEL;
		goto out;
	}

	switch (xattr_value->type) {
	case IMA_XATTR_DIGEST_NG:
	case IMA_XATTR_DIGEST: {
		if (iint->flags & IINT_SIG_REQUIRED) {
			cause = "IMA-signature-required";
			status = INTEGRITY_FAIL;
			break;
		}
		/* The stored digest follows the type byte, or the type and algorithm bytes. */
		int hash_start = xattr_value->type == IMA_XATTR_DIGEST_NG ? 2 : 1;
		if (xattr_len - hash_start < iint->ima_hash->length) {
			rc = -EINVAL;
			cause = "invalid-hash";
			status = INTEGRITY_FAIL;
			break;
		}
		const u8 *stored = reinterpret_cast<const u8 *>(xattr_value) + hash_start;
		rc = memcmp(stored, iint->ima_hash->digest, iint->ima_hash->length);
		if (rc) {
			cause = "invalid-hash";
			status = INTEGRITY_FAIL;
			break;
		}
		status = INTEGRITY_PASS;
		goto pass;
	}
	case EVM_IMA_XATTR_DIGSIG:
		iint->flags |= IINT_SIGNED;
		rc = -EOPNOTSUPP;
		cause = "unknown";
		status = INTEGRITY_UNKNOWN;
		break;
	default:
		status = INTEGRITY_UNKNOWN;
		cause = "unknown-ima-data";
		break;
	}

out:
	if (status != INTEGRITY_PASS) {
		if ((ima_appraise & IMA_MODE_FIX) && (!xattr_value || xattr_value->type != EVM_IMA_XATTR_DIGSIG)) {
			if (!ima_fix_xattr(dentry, iint))
				status = INTEGRITY_PASS;
		} else if (READ_ONCE(inode->i_size) == 0 && (iint->flags & IINT_NEW_FILE) && xattr_value &&
			   xattr_value->type == EVM_IMA_XATTR_DIGSIG) {
			status = INTEGRITY_PASS;
		}
		integrity_audit_msg(AUDIT_INTEGRITY_DATA, inode, filename, op, cause, rc, 0);
		ima_set_cache_status(iint, func, status);
		return status;
	}
pass:
	ima_cache_flags(iint, func);
	ima_set_cache_status(iint, func, status);
	return status;
}

void ima_update_xattr(struct integrity_iint_cache *iint, struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;

	/* A signature is never replaced by a digest. */
	if ((iint->flags & IINT_SIGNED) || iint->ima_file_status != INTEGRITY_PASS)
		return;
	if (ima_collect_measurement(iint, file, nullptr, 0, (enum hash_algo)ima_hash_algo) < 0)
		return;
	ima_fix_xattr(dentry, iint);
}

void ima_inode_post_setattr(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	if (!(ima_policy_flag & IINT_APPRAISE) || !S_ISREG(inode->i_mode) || !inode_has_xattrs(inode))
		return;

	int must_appraise = ima_must_appraise(inode, MAY_ACCESS, POST_SETATTR);
	struct integrity_iint_cache *iint = integrity_iint_find(inode);
	if (iint) {
		iint->flags &= ~(IINT_APPRAISE | IINT_APPRAISED | IINT_FILE_APPRAISE | IINT_FILE_APPRAISED |
				 IINT_MMAP_APPRAISE | IINT_MMAP_APPRAISED | IINT_BPRM_APPRAISE | IINT_BPRM_APPRAISED |
				 IINT_READ_APPRAISE | IINT_READ_APPRAISED | IINT_SIG_REQUIRED | IINT_DIRECTIO_OK);
		if (must_appraise)
			iint->flags |= IINT_APPRAISE;
	}
	/* A file that left the appraised set loses its reference value. */
	if (!must_appraise)
		__vfs_removexattr(dentry, XATTR_NAME_IMA);
}

int ima_inode_setxattr(struct dentry *dentry, const char *xattr_name, const void *xattr_value,
		       size_t xattr_value_len)
{
	if (strcmp(xattr_name, XATTR_NAME_IMA) != 0)
		return 0;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	const u8 *v = static_cast<const u8 *>(xattr_value);
	if (!xattr_value_len || v[0] >= IMA_XATTR_LAST)
		return -EINVAL;
	/* Under enforcement only a signature may be set by hand: a digest would bless any content. */
	if (v[0] != EVM_IMA_XATTR_DIGSIG && (ima_appraise & IMA_MODE_ENFORCE))
		return -EPERM;
	ima_reset_appraise_flags(dentry->d_inode, v[0] == EVM_IMA_XATTR_DIGSIG);
	return 0;
}

int ima_inode_removexattr(struct dentry *dentry, const char *xattr_name)
{
	if (strcmp(xattr_name, XATTR_NAME_IMA) != 0)
		return 0;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	ima_reset_appraise_flags(dentry->d_inode, 0);
	return 0;
}

} // extern "C"
