/*
 * Directory notification (fcntl F_NOTIFY): a process asks to be signalled
 * when the entries of a directory, or the files in it, change. All requests
 * share one notification group; each watched directory carries one mark of
 * it, and the mark carries the list of requests.
 */
#pragma once
#include <varno/fs.h>

/* Request bits of the fcntl argument. */
#define DN_ACCESS	0x00000001u	/* file read */
#define DN_MODIFY	0x00000002u	/* file written */
#define DN_CREATE	0x00000004u	/* name created or renamed in */
#define DN_DELETE	0x00000008u	/* name removed or renamed away */
#define DN_RENAME	0x00000010u	/* rename within the directory */
#define DN_ATTRIB	0x00000020u	/* attributes changed */
#define DN_MULTISHOT	0x80000000u	/* stay armed after firing */

struct fsnotify_mark;
struct files_struct;

/* One request: a descriptor of one process on one directory. */
struct dnotify_struct {
	struct dnotify_struct *dn_next;
	u32 dn_mask;			/* notification bits */
	int dn_fd;
	struct file *dn_filp;
	struct files_struct *dn_owner;	/* the requesting descriptor table */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Set to 0 to refuse new requests (existing ones keep firing). */
extern int dir_notify_enable;

int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
/* Removes filp's request made through descriptor table id. */
void dnotify_flush(struct file *filp, void *id);
/* Marks of directory watches not yet released (leak checks). */
long dnotify_live_marks(void);

#ifdef __cplusplus
}
#endif
