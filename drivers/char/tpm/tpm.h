/*
 * The TPM core's own view of a chip: the chip record shared by the
 * registry, the character device, the command transport and the chip
 * drivers, the wire format of commands and responses, and the command
 * sets of TPM 1.2 and TPM 2.0.
 */
#pragma once
#include <varno/tpm.h>
#include "tpm_tables.h"
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/rwsem.h>
#include <varno/types.h>
#include <varno/wait.h>

struct dentry;
struct attribute_group;

enum tpm_const {
	TPM_MINOR = 224, /* chip 0 is the misc device 10:224 */
	TPM_BUFSIZE = 4096,
	TPM_NUM_DEVICES = 65536,
	TPM_RETRY = 50,
	TPM_NUM_EVENT_LOG_FILES = 3,
};

enum tpm_timeout {
	TPM_TIMEOUT = 5,	/* ms between status polls */
	TPM_TIMEOUT_RETRY = 100, /* ms between retries of a busy command */
};

enum tpm_chip_flags {
	TPM_CHIP_FLAG_REGISTERED = 1 << 0,
	TPM_CHIP_FLAG_TPM2 = 1 << 1,
	TPM_CHIP_FLAG_IRQ = 1 << 2,
	TPM_CHIP_FLAG_VIRTUAL = 1 << 3,
};

enum tpm_transmit_flags {
	TPM_TRANSMIT_UNLOCKED = 1 << 0,
};

struct tpm_chip {
	struct device dev; /* first: the chip is found from its class device */
	struct cdev cdev;

	/* Held for reading by every user of ops, for writing by withdrawal. */
	struct rw_semaphore ops_sem;
	const struct tpm_class_ops *ops;

	unsigned int flags;
	int dev_num;
	unsigned long is_open; /* bit 0: the character device is open */

	struct mutex tpm_mutex; /* one command/response exchange at a time */

	/* In ticks. */
	unsigned long timeout_a;
	unsigned long timeout_b;
	unsigned long timeout_c;
	unsigned long timeout_d;
	bool timeout_adjusted;
	unsigned long duration[3]; /* by enum tpm_duration */
	bool duration_adjusted;

	struct dentry **bios_dir;

	const struct attribute_group *groups[3];
	unsigned int groups_cnt;

	void *acpi_dev_handle;
	char ppi_version[4];
};

#define to_tpm_chip(d) container_of(d, struct tpm_chip, dev)

/*
 * Header fields, big-endian on the wire. Both headers have the same shape:
 * tag, length, then the ordinal (command) or return code (response).
 */
constexpr size_t TPM_HEADER_SIZE = 10;

static inline u16 tpm_get_be16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
static inline u32 tpm_get_be32(const u8 *p)
{
	return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}
static inline void tpm_put_be16(u8 *p, u16 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}
static inline void tpm_put_be32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}
static inline u16 tpm_hdr_tag(const u8 *buf) { return tpm_get_be16(buf); }
static inline u32 tpm_hdr_length(const u8 *buf) { return tpm_get_be32(buf + 2); }
/* The ordinal of a command, the return code of a response. */
static inline u32 tpm_hdr_code(const u8 *buf) { return tpm_get_be32(buf + 6); }
static inline void tpm_hdr_init(u8 *buf, u16 tag, u32 length, u32 code)
{
	tpm_put_be16(buf, tag);
	tpm_put_be32(buf + 2, length);
	tpm_put_be32(buf + 6, code);
}

/* TPM 1.2 */
constexpr u16 TPM_TAG_RQU_COMMAND = 0x00C1;
constexpr u32 TPM_ERR_DEACTIVATED = 0x6;
constexpr u32 TPM_ERR_DISABLED = 0x7;
constexpr u32 TPM_ERR_INVALID_POSTINIT = 38;
constexpr u32 TPM_WARN_RETRY = 0x800;
constexpr u32 TPM_WARN_DOING_SELFTEST = 0x802;

constexpr u32 TPM_ORD_PCR_EXTEND = 0x14;
constexpr u32 TPM_ORD_PCRREAD = 0x15;
constexpr u32 TPM_ORD_GET_RANDOM = 0x46;
constexpr u32 TPM_ORD_CONTINUE_SELFTEST = 0x53;
constexpr u32 TPM_ORD_GET_CAP = 0x65;
constexpr u32 TPM_ORD_READPUBEK = 0x7C;
constexpr u32 TPM_ORD_SAVESTATE = 0x98;
constexpr u32 TPM_ORD_STARTUP = 0x99;

/* Capability areas and sub-capabilities of GetCapability. */
constexpr u32 TPM_CAP_FLAG = 4;
constexpr u32 TPM_CAP_PROP = 5;
constexpr u32 TPM_CAP_VERSION_1_1 = 6;
constexpr u32 TPM_CAP_VERSION_1_2 = 0x1A;
constexpr u32 TPM_CAP_PROP_PCR = 0x101;
constexpr u32 TPM_CAP_PROP_MANUFACTURER = 0x103;
constexpr u32 TPM_CAP_FLAG_PERM = 0x108;
constexpr u32 TPM_CAP_FLAG_VOL = 0x109;
constexpr u32 TPM_CAP_PROP_OWNER = 0x111;
constexpr u32 TPM_CAP_PROP_TIS_TIMEOUT = 0x115;
constexpr u32 TPM_CAP_PROP_TIS_DURATION = 0x120;

/* The 24 bytes of capability data that follow cap_size in a response. */
constexpr size_t TPM_CAP_DATA_SIZE = 24;
union cap_t {
	u8 raw[TPM_CAP_DATA_SIZE];
};

/* TPM 2.0 */
enum tpm2_structures {
	TPM2_ST_NO_SESSIONS = 0x8001,
	TPM2_ST_SESSIONS = 0x8002,
};

enum tpm2_return_codes {
	TPM2_RC_HASH = 0x0083,
	TPM2_RC_INITIALIZE = 0x0100,
	TPM2_RC_DISABLED = 0x0120,
	TPM2_RC_TESTING = 0x090A,
};

enum tpm2_algorithms {
	TPM2_ALG_SHA1 = 0x0004,
	TPM2_ALG_KEYEDHASH = 0x0008,
	TPM2_ALG_SHA256 = 0x000B,
	TPM2_ALG_SHA384 = 0x000C,
	TPM2_ALG_SHA512 = 0x000D,
	TPM2_ALG_NULL = 0x0010,
	TPM2_ALG_SM3_256 = 0x0012,
};

enum tpm2_command_codes {
	TPM2_CC_FIRST = TPM2_CC_TABLE_FIRST,
	TPM2_CC_SELF_TEST = 0x0143,
	TPM2_CC_STARTUP = 0x0144,
	TPM2_CC_SHUTDOWN = 0x0145,
	TPM2_CC_CREATE = 0x0153,
	TPM2_CC_LOAD = 0x0157,
	TPM2_CC_UNSEAL = 0x015E,
	TPM2_CC_FLUSH_CONTEXT = 0x0165,
	TPM2_CC_GET_CAPABILITY = 0x017A,
	TPM2_CC_GET_RANDOM = 0x017B,
	TPM2_CC_PCR_READ = 0x017E,
	TPM2_CC_PCR_EXTEND = 0x0182,
	TPM2_CC_LAST = TPM2_CC_TABLE_LAST,
};

constexpr u32 TPM2_RS_PW = 0x40000009;
constexpr u32 TPM2_CAP_TPM_PROPERTIES = 6;
constexpr u32 TPM2_OA_USER_WITH_AUTH = 0x40;
constexpr u8 TPM2_SA_CONTINUE_SESSION = 1;
constexpr int TPM2_PLATFORM_PCR = 24;
constexpr int TPM2_PCR_SELECT_MIN = 3;
constexpr u16 TPM2_SU_CLEAR = 0;
constexpr u16 TPM2_SU_STATE = 1;

/*
 * A command being built in one page. An append that would pass TPM_BUFSIZE
 * marks the buffer overflowed and is dropped, as is every later one.
 */
enum tpm_buf_flags {
	TPM_BUF_OVERFLOW = 1 << 0,
};

struct tpm_buf {
	struct page *data_page;
	unsigned int flags;
	u8 *data;
};

extern "C" {
extern struct class_ *tpm_class;
extern dev_t tpm_devt;
extern const struct file_operations tpm_fops;

/* Registry (tpm-chip.cpp) */
struct tpm_chip *tpm_chip_alloc(struct device *pdev, const struct tpm_class_ops *ops);
struct tpm_chip *tpmm_chip_alloc(struct device *pdev, const struct tpm_class_ops *ops);
int tpm_chip_register(struct tpm_chip *chip);
void tpm_chip_unregister(struct tpm_chip *chip);
int tpm_try_get_ops(struct tpm_chip *chip);
void tpm_put_ops(struct tpm_chip *chip);
struct tpm_chip *tpm_chip_find_get(int chip_num);

/* Transport and TPM 1.2 (tpm-interface.cpp) */
ssize_t tpm_transmit(struct tpm_chip *chip, u8 *buf, size_t bufsiz, unsigned int flags);
ssize_t tpm_transmit_cmd(struct tpm_chip *chip, void *cmd, size_t len, unsigned int flags, const char *desc);
int wait_for_tpm_stat(struct tpm_chip *chip, u8 mask, unsigned long timeout, wait_queue_head_t *queue,
		      bool check_cancel);
unsigned long tpm_calc_ordinal_duration(struct tpm_chip *chip, u32 ordinal);
int tpm_get_timeouts(struct tpm_chip *chip);
ssize_t tpm_getcap(struct tpm_chip *chip, u32 subcap_id, cap_t *cap, const char *desc);
int tpm_do_selftest(struct tpm_chip *chip);
int tpm1_auto_startup(struct tpm_chip *chip);
int tpm_pcr_read_dev(struct tpm_chip *chip, int pcr_idx, u8 *res_buf);
int tpm_pm_suspend(struct device *dev);
int tpm_pm_resume(struct device *dev);

/* TPM 2.0 (tpm2-cmd.cpp) */
int tpm2_probe(struct tpm_chip *chip);
int tpm2_auto_startup(struct tpm_chip *chip);
ssize_t tpm2_get_tpm_pt(struct tpm_chip *chip, u32 property_id, u32 *value, const char *desc);
int tpm2_pcr_read(struct tpm_chip *chip, int pcr_idx, u8 *res_buf);
int tpm2_pcr_extend(struct tpm_chip *chip, int pcr_idx, const u8 *hash);
int tpm2_get_random(struct tpm_chip *chip, u8 *out, size_t max);
void tpm2_shutdown(struct tpm_chip *chip, u16 shutdown_type);
int tpm2_seal_trusted(struct tpm_chip *chip, struct trusted_key_payload *payload,
		      struct trusted_key_options *options);
int tpm2_unseal_trusted(struct tpm_chip *chip, struct trusted_key_payload *payload,
			struct trusted_key_options *options);
unsigned long tpm2_calc_ordinal_duration(struct tpm_chip *chip, u32 ordinal);

int tpm_buf_init(struct tpm_buf *buf, u16 tag, u32 ordinal);
void tpm_buf_destroy(struct tpm_buf *buf);
u32 tpm_buf_length(const struct tpm_buf *buf);
void tpm_buf_append(struct tpm_buf *buf, const u8 *data, unsigned int len);
void tpm_buf_append_u8(struct tpm_buf *buf, u8 value);
void tpm_buf_append_u16(struct tpm_buf *buf, u16 value);
void tpm_buf_append_u32(struct tpm_buf *buf, u32 value);

/* Status attributes (tpm-sysfs.cpp) */
void tpm_sysfs_add_device(struct tpm_chip *chip);

/* Firmware event log under securityfs (tpm_eventlog.cpp) */
struct dentry **tpm_bios_log_setup(const char *name);
/* Room for a record's bracketed name: "[", up to 999 bytes of text, "]" and the terminator. */
#define TPM_BIOS_EVENT_NAME_SIZE 1002
/* The bracketed name the text log shows for the record at record (its header and data). */
void tpm_bios_event_name(char *dest, const u8 *record);
void tpm_bios_log_teardown(struct dentry **lst);

/* Physical-presence interface (tpm_ppi.cpp) */
void tpm_add_ppi(struct tpm_chip *chip);
}
