/* What the integrity measurement and appraisal share: the integrity record's bits and audit records. */
#pragma once
#include <varno/types.h>
#include <varno/rbtree.h>

struct inode;
struct file;

#define IINT_MEASURE        0x00000001
#define IINT_MEASURED       0x00000002
#define IINT_APPRAISE       0x00000004
#define IINT_APPRAISED      0x00000008
#define IINT_COLLECTED      0x00000020
#define IINT_AUDIT          0x00000040
#define IINT_AUDITED        0x00000080
#define IINT_FILE_APPRAISE  0x00000100
#define IINT_FILE_APPRAISED 0x00000200
#define IINT_MMAP_APPRAISE  0x00000400
#define IINT_MMAP_APPRAISED 0x00000800
#define IINT_BPRM_APPRAISE  0x00001000
#define IINT_BPRM_APPRAISED 0x00002000
#define IINT_READ_APPRAISE  0x00004000
#define IINT_READ_APPRAISED 0x00008000
#define IINT_SIGNED         0x01000000
#define IINT_SIG_REQUIRED   0x02000000
#define IINT_DIRECTIO_OK    0x04000000
#define IINT_NEW_FILE       0x08000000
#define IINT_DO_BITS        0x00005545
#define IINT_DONE_BITS      0x0000aaaa
#define IINT_RULE_BITS      0xff000000

/* The integrity record types of the audit protocol. */
#define AUDIT_INTEGRITY_DATA   1800
#define AUDIT_INTEGRITY_STATUS 1802
#define AUDIT_INTEGRITY_PCR    1804
#define AUDIT_INTEGRITY_RULE   1805

enum integrity_status {
	INTEGRITY_PASS = 0,
	INTEGRITY_FAIL,
	INTEGRITY_NOLABEL,
	INTEGRITY_NOXATTRS,
	INTEGRITY_UNKNOWN,
};

/*
 * Digests are at most 64 bytes. The xattr bytes sit right before the digest,
 * so that type byte(s) and digest form one contiguous "security.ima" value.
 */
#define IMA_MAX_DIGEST_SIZE 64

struct ima_digest_data {
	u8 algo;
	u8 length;
	union {
		struct {
			u8 unused;
			u8 type;
		} sha1;
		struct {
			u8 type;
			u8 algo;
		} ng;
		u8 data[2];
	} xattr;
	u8 digest[IMA_MAX_DIGEST_SIZE];
};

struct integrity_iint_cache {
	struct rb_node rb_node;
	struct inode *inode;
	u64 version;
	unsigned long flags;
	unsigned long measured_pcrs;
	enum integrity_status ima_file_status : 4;
	enum integrity_status ima_mmap_status : 4;
	enum integrity_status ima_bprm_status : 4;
	enum integrity_status ima_read_status : 4;
	enum integrity_status evm_status : 4;
	struct ima_digest_data *ima_hash;
};

extern "C" {
extern int integrity_audit_info;
struct integrity_iint_cache *integrity_iint_find(struct inode *inode);
struct integrity_iint_cache *integrity_inode_get(struct inode *inode);
int integrity_kernel_read(struct file *file, loff_t offset, void *addr, unsigned long count);
int integrity_read_file(const char *path, char **data);
void integrity_audit_msg(int audit_msgno, struct inode *inode, const unsigned char *fname, const char *op,
			 const char *cause, int result, int info);
}
