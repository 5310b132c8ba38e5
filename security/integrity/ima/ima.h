/* The integrity measurement architecture's own declarations: hooks, rule actions and the policy. */
#pragma once
#include "../integrity.h"
#include <varno/integrity.h>
#include <varno/list.h>
#include <varno/uidgid.h>
#include <varno/atomic.h>

struct inode;
struct file;
struct dentry;
struct path;

enum ima_hooks {
	FILE_CHECK = 1,
	MMAP_CHECK,
	BPRM_CHECK,
	POST_SETATTR,
	MODULE_CHECK,
	FIRMWARE_CHECK,
	KEXEC_KERNEL_CHECK,
	KEXEC_INITRAMFS_CHECK,
	POLICY_CHECK,
	MAX_CHECK
};

/* Rule actions: each "do" bit has its "don't" bit directly above it. */
#define UNKNOWN       0
#define MEASURE       0x0001
#define DONT_MEASURE  0x0002
#define APPRAISE      0x0004
#define DONT_APPRAISE 0x0008
#define AUDIT         0x0040

#define IMA_MODE_ENFORCE  0x01
#define IMA_MODE_FIX      0x02
#define IMA_MODE_LOG      0x04
#define IMA_MODE_MODULES  0x08
#define IMA_MODE_FIRMWARE 0x10
#define IMA_MODE_POLICY   0x20

#define RULE_FUNC    0x0001
#define RULE_MASK    0x0002
#define RULE_FSMAGIC 0x0004
#define RULE_UID     0x0008
#define RULE_FOWNER  0x0010
#define RULE_FSUUID  0x0020
#define RULE_INMASK  0x0040
#define RULE_EUID    0x0080
#define RULE_PCR     0x0100

enum lsm_rule_types { LSM_OBJ_USER, LSM_OBJ_ROLE, LSM_OBJ_TYPE, LSM_SUBJ_USER, LSM_SUBJ_ROLE, LSM_SUBJ_TYPE };
#define MAX_LSM_RULES 6

enum policy_types { ORIGINAL_TCB = 1, DEFAULT_TCB };

struct ima_rule_entry {
	struct list_head list;
	int action;
	unsigned int flags;
	enum ima_hooks func;
	int mask;
	unsigned long fsmagic;
	u8 fsuuid[16];
	kuid_t uid;
	kuid_t fowner;
	int pcr;
	struct {
		void *rule;
		char *args_p;
		int type;
	} lsm[MAX_LSM_RULES];
};

extern "C" {
extern struct list_head ima_default_rules;
extern struct list_head ima_policy_rules;
extern struct list_head ima_temp_rules;
extern struct list_head *ima_rules;
extern int ima_policy_flag;
extern int ima_appraise;
extern int temp_ima_appraise;

ssize_t ima_parse_add_rule(char *rule);
int ima_parse_policy_data(char *data, loff_t size);
int ima_match_policy(struct inode *inode, enum ima_hooks func, int mask, int flags, int *pcr);
void ima_update_policy_flag(void);
int ima_check_policy(void);
void ima_update_policy(void);
void ima_delete_rules(void);
void ima_init_policy(void);
}

/* ---- what the measurement path, templates, list and appraisal share ---- */

/* Hash algorithm indexes, shared by the measurement-list formats and "security.ima". */
enum hash_algo {
	HASH_ALGO_MD4,
	HASH_ALGO_MD5,
	HASH_ALGO_SHA1,
	HASH_ALGO_RIPE_MD_160,
	HASH_ALGO_SHA256,
	HASH_ALGO_SHA384,
	HASH_ALGO_SHA512,
	HASH_ALGO_SHA224,
	HASH_ALGO_RIPE_MD_128,
	HASH_ALGO_RIPE_MD_256,
	HASH_ALGO_RIPE_MD_320,
	HASH_ALGO_WP_256,
	HASH_ALGO_WP_384,
	HASH_ALGO_WP_512,
	HASH_ALGO_TGR_128,
	HASH_ALGO_TGR_160,
	HASH_ALGO_TGR_192,
	HASH_ALGO__LAST = 18
};

enum evm_ima_xattr_type {
	IMA_XATTR_DIGEST = 0x01,
	EVM_XATTR_HMAC,
	EVM_IMA_XATTR_DIGSIG,
	IMA_XATTR_DIGEST_NG,
	IMA_XATTR_LAST
};

#define XATTR_NAME_IMA "security.ima"
#define IMA_DIGEST_SIZE 20 /* SHA-1: template digests and PCR values */
#define IMA_EVENT_NAME_LEN_MAX 255
#define IMA_TEMPLATE_NUM_FIELDS_MAX 15
#define IMA_TEMPLATE_FIELD_ID_MAX_LEN 16
#define IMA_TEMPLATE_IMA_NAME "ima"
#define IMA_TEMPLATE_IMA_FMT "d|n"
#define CONFIG_IMA_MEASURE_PCR_IDX 10
#define TPM_ANY_NUM 0xFFFF
#define IMA_HASH_BITS 9
#define IMA_MEASURE_HTABLE_SIZE (1 << IMA_HASH_BITS)

enum ima_show_type { IMA_SHOW_BINARY, IMA_SHOW_BINARY_NO_FIELD_LEN, IMA_SHOW_BINARY_OLD_STRING_FMT, IMA_SHOW_ASCII };
enum data_formats { DATA_FMT_DIGEST = 0, DATA_FMT_DIGEST_WITH_ALGO, DATA_FMT_STRING, DATA_FMT_HEX };

struct ima_event_data {
	struct integrity_iint_cache *iint;
	struct file *file;
	const unsigned char *filename;
	struct evm_ima_xattr_data *xattr_value;
	int xattr_len;
	const char *violation;
};

struct ima_field_data {
	u8 *data;
	u32 len;
};

struct seq_file;

struct ima_template_field {
	const char field_id[IMA_TEMPLATE_FIELD_ID_MAX_LEN];
	int (*field_init)(struct ima_event_data *event_data, struct ima_field_data *field_data);
	void (*field_show)(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
};

struct ima_template_desc {
	const char *name;
	const char *fmt;
	int num_fields;
	const struct ima_template_field **fields;
};

struct ima_template_entry {
	int pcr;
	u8 digest[IMA_DIGEST_SIZE];
	struct ima_template_desc *template_desc;
	u32 template_data_len;
	struct ima_field_data template_data[];
};

struct ima_queue_entry {
	struct hlist_node hnext;
	struct list_head later;
	struct ima_template_entry *entry;
};

struct ima_h_table {
	atomic_long_t len;
	atomic_long_t violations;
	struct hlist_head queue[IMA_MEASURE_HTABLE_SIZE];
};

/* The first byte of a "security.ima" value says which of the formats follows. */
struct evm_ima_xattr_data {
	u8 type;
	u8 digest[];
};


extern "C" {
extern const char *const hash_algo_name[HASH_ALGO__LAST];
extern const int hash_digest_size[HASH_ALGO__LAST];
extern int ima_hash_algo;
extern int ima_used_chip;
extern struct list_head ima_measurements;
extern struct ima_h_table ima_htable;
extern unsigned long ima_ahash_minsize;

/* hashing */
int ima_init_crypto(void);
int ima_calc_file_hash(struct file *file, struct ima_digest_data *hash);
int ima_calc_buffer_hash(const void *buf, loff_t len, struct ima_digest_data *hash);
int ima_calc_field_array_hash(struct ima_field_data *field_data, struct ima_template_desc *desc, int num_fields,
			      struct ima_digest_data *hash);
int ima_calc_boot_aggregate(struct ima_digest_data *hash);
int hash_setup(char *str);

/* templates */
struct ima_template_desc *ima_template_desc_current(void);
struct ima_template_desc *lookup_template_desc(const char *name);
int template_desc_init_fields(const char *template_fmt, const struct ima_template_field ***fields, int *num_fields);
int ima_init_template(void);
int ima_alloc_init_template(struct ima_event_data *event_data, struct ima_template_entry **entry);
void ima_free_template_entry(struct ima_template_entry *entry);
int ima_fs_init(void);
void ima_putc(struct seq_file *m, const void *data, int datalen);

/* measurement list */
int ima_store_template(struct ima_template_entry *entry, int violation, struct inode *inode,
		       const unsigned char *filename, int pcr);
int ima_add_template_entry(struct ima_template_entry *entry, int violation, const char *op, struct inode *inode,
			   const unsigned char *filename);
int ima_init(void);
int ima_add_boot_aggregate(void);

/* measurement path */
int ima_get_action(struct inode *inode, int mask, enum ima_hooks func, int *pcr);
int ima_collect_measurement(struct integrity_iint_cache *iint, struct file *file, void *buf, loff_t size,
			    enum hash_algo algo);
void ima_store_measurement(struct integrity_iint_cache *iint, struct file *file, const unsigned char *filename,
			   struct evm_ima_xattr_data *xattr_value, int xattr_len, int pcr);
void ima_audit_measurement(struct integrity_iint_cache *iint, const unsigned char *filename);
void ima_add_violation(struct file *file, const unsigned char *filename, struct integrity_iint_cache *iint,
		       const char *op, const char *cause);
const char *ima_d_path(const struct path *path, char **pathbuf, char *namebuf);

/* appraisal */
int ima_appraise_measurement(enum ima_hooks func, struct integrity_iint_cache *iint, struct file *file,
			     const unsigned char *filename, struct evm_ima_xattr_data *xattr_value, int xattr_len,
			     int opened);
int ima_must_appraise(struct inode *inode, int mask, enum ima_hooks func);
enum integrity_status ima_get_cache_status(struct integrity_iint_cache *iint, enum ima_hooks func);
enum hash_algo ima_get_hash_algo(struct evm_ima_xattr_data *xattr_value, int xattr_len);
int ima_read_xattr(struct dentry *dentry, struct evm_ima_xattr_data **xattr_value);
void ima_update_xattr(struct integrity_iint_cache *iint, struct file *file);

/* the policy file */
extern const struct file_operations ima_measure_policy_ops;
}

