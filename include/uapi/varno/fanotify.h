/*
 * fanotify as user programs see it: the flags of fanotify_init and
 * fanotify_mark, the event bits of a mark, the record that read returns and
 * the answer a listener writes to a permission event.
 */
#pragma once
#include <varno/types.h>

/* Event bits; the same values as the notification core's. */
#define FAN_ACCESS		0x00000001
#define FAN_MODIFY		0x00000002
#define FAN_CLOSE_WRITE		0x00000008
#define FAN_CLOSE_NOWRITE	0x00000010
#define FAN_OPEN		0x00000020
#define FAN_Q_OVERFLOW		0x00004000	/* reported only: the queue overflowed */
#define FAN_OPEN_PERM		0x00010000	/* permission request before an open */
#define FAN_ACCESS_PERM		0x00020000	/* permission request before a read */
#define FAN_ONDIR		0x40000000	/* in a request: directories too */
#define FAN_EVENT_ON_CHILD	0x08000000	/* a directory mark: its children too */
#define FAN_CLOSE		(FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE)

/* The event bits a record can carry. */
#define FANOTIFY_REPORT_BITS	0x0003403bU

/* fanotify_init flags. */
#define FANOTIFY_INIT_CLOEXEC		0x00000001
#define FANOTIFY_INIT_NONBLOCK		0x00000002
#define FANOTIFY_CLASS_NOTIF		0x00000000	/* notification only, priority 0 */
#define FANOTIFY_CLASS_CONTENT		0x00000004	/* may ask permission, priority 1 */
#define FANOTIFY_CLASS_PRE_CONTENT	0x00000008	/* may ask permission, priority 2 */
#define FANOTIFY_CLASS_BITS		0x0000000c
#define FANOTIFY_UNLIMITED_QUEUE	0x00000010
#define FANOTIFY_UNLIMITED_MARKS	0x00000020
#define FANOTIFY_INIT_FLAGS		0x0000003f

/* fanotify_mark flags. */
#define FANOTIFY_MARK_ADD			0x00000001
#define FANOTIFY_MARK_REMOVE			0x00000002
#define FANOTIFY_MARK_DONT_FOLLOW		0x00000004
#define FANOTIFY_MARK_ONLYDIR			0x00000008
#define FANOTIFY_MARK_MOUNT			0x00000010
#define FANOTIFY_MARK_IGNORED_MASK		0x00000020
#define FANOTIFY_MARK_IGNORED_SURV_MODIFY	0x00000040
#define FANOTIFY_MARK_FLUSH			0x00000080
#define FANOTIFY_MARK_FLAGS			0x000000ff

/* The version of the record layout below. */
#define FANOTIFY_METADATA_VERSION	3

/* One record of read, 24 bytes. */
struct fanotify_event_metadata {
	u32 event_len;
	u8 vers;
	u8 reserved;
	u16 metadata_len;
	u64 mask __attribute__((aligned(8)));
	s32 fd;		/* open on the object; -1 for the overflow record */
	s32 pid;	/* the thread group that caused the event */
};

/* The answer to a permission event. */
#define FANOTIFY_ALLOW	0x01
#define FANOTIFY_DENY	0x02

struct fanotify_response {
	s32 fd;
	u32 response;
};
