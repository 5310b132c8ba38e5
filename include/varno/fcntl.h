/*
 * Asynchronous I/O signals: the lists of files that asked to be told when an
 * event source becomes ready (fasync_struct), the delivery of the
 * I/O-possible and urgent-data signals to a file's owner, and the owner
 * changes fcntl and the event sources make.
 */
#pragma once
#include <varno/fs.h>
#include <varno/rcupdate.h>
#include <uapi/varno/fcntl.h>

struct pid;

/* Changeable through F_SETFL. */
#define SETFL_MASK	(O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME)

#define FASYNC_MAGIC	0x4601

/* One file on an event source's notification list. */
struct fasync_struct {
	spinlock_t fa_lock;		/* fa_file and fa_fd */
	int magic;			/* FASYNC_MAGIC while valid */
	int fa_fd;			/* descriptor reported to the owner */
	struct fasync_struct *fa_next;	/* read under RCU */
	struct file *fa_file;		/* NULL once removed */
	struct callback_head fa_rcu;
};

/* Owner kinds (fown_struct.pid_type). */
#define FOWN_PIDTYPE_PID	0	/* a process: the whole thread group */
#define FOWN_PIDTYPE_PGID	1	/* a process group */
#define FOWN_PIDTYPE_SID	2	/* a session (not set through fcntl) */
#define FOWN_PIDTYPE_TID	3	/* one thread only */

/* Poll reasons of kill_fasync and send_sigio (the si_code values of SIGIO). */
#define FASYNC_POLL_IN		0x20001
#define FASYNC_POLL_OUT		0x20002
#define FASYNC_POLL_MSG		0x20003
#define FASYNC_POLL_ERR		0x20004
#define FASYNC_POLL_PRI		0x20005
#define FASYNC_POLL_HUP		0x20006

#ifdef __cplusplus
extern "C" {
#endif

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *fa);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_fa);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
void kill_fasync(struct fasync_struct **fp, int sig, int band);

void send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct fown_struct *fown);

int f_setown(struct file *filp, unsigned long arg, int force);
void __f_setown(struct file *filp, struct pid *pid, int type, int force);
void f_delown(struct file *filp);
pid_t f_getown(struct file *filp);

int setfl(int fd, struct file *filp, unsigned long arg);

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_flock(unsigned int fd, unsigned int cmd);

/* Creates the slab cache of the notification lists; start-up. */
void fcntl_init(void);

#ifdef __cplusplus
}
#endif
