/*
 * The root device: the options that name it ("root=", "rootfstype=",
 * "rootflags=", "rootwait", "rootdelay=", "ro", "rw") and the sequence that
 * mounts it when the initial root file system holds no program to run.
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The root device, major in bits 20 to 31 and minor in bits 0 to 19. */
extern dev_t ROOT_DEV;
extern int root_mountflags;
/* The "root=" text, empty when the option is absent. */
extern char saved_root_name[64];
/* The "rootfstype=" text, null when the option is absent. */
extern char *root_fs_names;

void prepare_namespace(void);
dev_t name_to_dev_t(const char *name);
void mount_root(void);
void mount_block_root(const char *name, int flags);
bool initrd_load(void);

/* The external 32-bit encoding of device numbers (nodes, hexadecimal "root=" values). */
static inline u32 root_dev_encode(dev_t dev)
{
	unsigned int major = MAJOR(dev), minor = MINOR(dev);

	return (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
}

static inline dev_t root_dev_decode(u32 dev)
{
	unsigned int major = (dev & 0xfff00) >> 8;
	unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);

	return MKDEV(major, minor);
}

#ifdef __cplusplus
}
#endif
