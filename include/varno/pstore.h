/*
 * Persistent store: records that survive a crash or reboot, kept by one
 * back end (a firmware record store, NVRAM, reserved RAM). Kernel-log
 * dumps go to the back end in numbered parts, compressed when that helps;
 * after the next boot the records are read-only files of the "pstore" file
 * system, and unlinking one erases it from the back end.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>
#include <varno/kmsg_dump.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/time64.h>

struct module;

enum pstore_type_id {
	PSTORE_TYPE_DMESG = 0,
	PSTORE_TYPE_MCE = 1,
	PSTORE_TYPE_CONSOLE = 2,
	PSTORE_TYPE_FTRACE = 3,
	PSTORE_TYPE_PPC_RTAS = 4,
	PSTORE_TYPE_PPC_OF = 5,
	PSTORE_TYPE_PPC_COMMON = 6,
	PSTORE_TYPE_PMSG = 7,
	PSTORE_TYPE_PPC_OPAL = 8,
	PSTORE_TYPE_UNKNOWN = 255,
};

/* flags: the back end wants kernel-log dumps. */
#define PSTORE_FLAGS_DMESG (1 << 0)

struct pstore_info {
	struct module *owner;
	const char *name;
	spinlock_t buf_lock;	/* guards buf */
	char *buf;
	size_t bufsize;
	struct mutex read_mutex;	/* serialises record loading */
	int flags;
	int (*open)(struct pstore_info *psi);
	int (*close)(struct pstore_info *psi);
	/* The size of the next record and a new buffer holding it (the caller frees it). */
	ssize_t (*read)(u64 *id, enum pstore_type_id *type, int *count, struct timespec64 *time,
			char **buf, bool *compressed, ssize_t *ecc_notice_size,
			struct pstore_info *psi);
	/* Writes size bytes from buf. */
	int (*write)(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
		     unsigned int part, int count, bool compressed, size_t size,
		     struct pstore_info *psi);
	int (*write_buf)(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
			 unsigned int part, const char *buf, bool compressed, size_t size,
			 struct pstore_info *psi);
	int (*write_buf_user)(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
			      unsigned int part, const char __user *buf, bool compressed,
			      size_t size, struct pstore_info *psi);
	int (*erase)(enum pstore_type_id type, u64 id, int count, struct timespec64 time,
		     struct pstore_info *psi);
	void *data;
};

/* One 24-byte record of a function-trace dump. */
struct pstore_ftrace_record {
	unsigned long ip;
	unsigned long parent_ip;
	u32 cpu;
	u32 pad;
};

#ifdef __cplusplus
extern "C" {
#endif
int pstore_register(struct pstore_info *psi);
void pstore_unregister(struct pstore_info *psi);
#ifdef __cplusplus
}
#endif
