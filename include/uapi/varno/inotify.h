/*
 * inotify as user programs see it: the event bits of a watch mask, the
 * request flags of inotify_add_watch, the flags of inotify_init1 and the
 * record that read returns.
 */
#pragma once
#include <varno/types.h>

/* Events; the same values as the notification core's event bits. */
#define IN_ACCESS		0x00000001	/* file data was read */
#define IN_MODIFY		0x00000002	/* file data was written */
#define IN_ATTRIB		0x00000004	/* metadata changed */
#define IN_CLOSE_WRITE		0x00000008	/* a file open for writing was closed */
#define IN_CLOSE_NOWRITE	0x00000010	/* a file not open for writing was closed */
#define IN_OPEN			0x00000020	/* a file was opened */
#define IN_MOVED_FROM		0x00000040	/* a name was renamed away from the directory */
#define IN_MOVED_TO		0x00000080	/* a name was renamed into the directory */
#define IN_CREATE		0x00000100	/* a name was created in the directory */
#define IN_DELETE		0x00000200	/* a name was removed from the directory */
#define IN_DELETE_SELF		0x00000400	/* the watched object was deleted */
#define IN_MOVE_SELF		0x00000800	/* the watched object was renamed */
#define IN_ALL_EVENTS		0x00000fff

#define IN_CLOSE		(IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)
#define IN_MOVE			(IN_MOVED_FROM | IN_MOVED_TO)

/* Only ever reported. */
#define IN_UNMOUNT		0x00002000	/* the file system was unmounted */
#define IN_Q_OVERFLOW		0x00004000	/* the queue overflowed; wd is -1 */
#define IN_IGNORED		0x00008000	/* the watch is gone */

/* Request flags of inotify_add_watch. */
#define INOTIFY_ONLYDIR		0x01000000	/* the path must name a directory */
#define INOTIFY_DONT_FOLLOW	0x02000000	/* do not follow a final symbolic link */
#define IN_EXCL_UNLINK		0x04000000	/* no events on children once unlinked */
#define INOTIFY_MASK_ADD	0x20000000	/* widen an existing watch's mask */
#define IN_ISDIR		0x40000000	/* the event's object is a directory */
#define IN_ONESHOT		0x80000000	/* remove the watch after its first event */

/* Every bit inotify_add_watch accepts, and every bit a record may carry. */
#define INOTIFY_REQUEST_BITS	0xe700efffU
#define INOTIFY_REPORT_BITS	0x4000efffU

/* inotify_init1 flags: close-on-exec and non-blocking, as for open. */
#define IN_CLOEXEC		0x00080000
#define IN_NONBLOCK		0x00000800

/* One record of read: the header, then len bytes of NUL-padded name. */
struct inotify_event {
	s32 wd;
	u32 mask;
	u32 cookie;
	u32 len;
	char name[];
};
