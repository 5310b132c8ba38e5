/*
 * System V message queues from user space: a table of receives by type
 * (0, positive, negative, MSG_EXCEPT, MSG_COPY) on a queue of known
 * contents, MSG_NOERROR truncation and E2BIG, IPC_NOWAIT errors, the byte
 * limit that also caps the message count, a sleeping receiver served
 * directly, and sleepers woken with EIDRM by IPC_RMID.
 */
#include "uprog.h"
#include <sys/ipc.h>
#include <sys/msg.h>

#ifndef MSG_COPY
#define MSG_COPY 040000
#endif

struct msgbuf_s {
	long mtype;
	char mtext[64];
};

/* The terminating NUL travels with the text, so "a" is a 2-byte message. The text and its NUL must
   fit the 64 bytes of mtext. IPC_NOWAIT turns a full queue into a failed call instead of a hang. */
static void send(int id, long type, const char *text)
{
	struct msgbuf_s m;
	m.mtype = type;
	strcpy(m.mtext, text);
	CHECK_EQ(msgsnd(id, &m, strlen(text) + 1, IPC_NOWAIT), 0);
}

struct rcv_case {
	const char *name;
	long msgtyp;
	int flags;
	/* 0 can mark a failing case because msgsnd refuses types below 1, so no received message has
	   type 0. */
	long want_type;     /* 0: want_err */
	const char *want_text;
	int want_err;
};

/* Queue before every case: (7,"a") (3,"b") (2,"c") (3,"d"), oldest first. */
static const struct rcv_case rcv_cases[] = {
	{ "type 0 takes the oldest", 0, 0, 7, "a", 0 },
	{ "type 3 takes the first 3", 3, 0, 3, "b", 0 },
	{ "type -5 takes the lowest type", -5, 0, 2, "c", 0 },
	{ "type -1 finds nothing", -1, IPC_NOWAIT, 0, NULL, ENOMSG },
	{ "except 7 takes the first other", 7, MSG_EXCEPT, 3, "b", 0 },
	{ "type 9 finds nothing", 9, IPC_NOWAIT, 0, NULL, ENOMSG },
	{ "copy position 1 keeps it", 1, MSG_COPY | IPC_NOWAIT, 3, "b", 0 },
	{ "copy without nowait", 1, MSG_COPY, 0, NULL, EINVAL },
	{ "copy with except", 1, MSG_COPY | MSG_EXCEPT | IPC_NOWAIT, 0, NULL, EINVAL },
	{ "copy past the end", 4, MSG_COPY | IPC_NOWAIT, 0, NULL, ENOMSG },
};

static void receive_table(void)
{
	int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK(id >= 0);
	for (unsigned i = 0; i < sizeof(rcv_cases) / sizeof(rcv_cases[0]); i++) {
		const struct rcv_case *c = &rcv_cases[i];
		struct msgbuf_s m;
		struct msqid_ds ds;

		/* Empty the queue, then fill it. */
		while (msgrcv(id, &m, sizeof(m.mtext), 0, IPC_NOWAIT) >= 0)
			;
		send(id, 7, "a");
		send(id, 3, "b");
		send(id, 2, "c");
		send(id, 3, "d");
		/* Clears what the draining loop left in m, so stale text cannot pass for a received
		   message. */
		memset(&m, 0, sizeof(m));
		errno = 0;
		ssize_t n = msgrcv(id, &m, sizeof(m.mtext), c->msgtyp, c->flags);
		int ok;
		if (c->want_type)
			ok = n == (ssize_t)strlen(c->want_text) + 1 && m.mtype == c->want_type &&
			     !strcmp(m.mtext, c->want_text);
		else
			ok = n == -1 && errno == c->want_err;
		CHECK_EQ(msgctl(id, IPC_STAT, &ds), 0);
		/* A copy or a failed receive leaves all four messages queued; a plain receive takes one.
		   "copy position 1" gets (3,"b") and must still count 4, while "type 3" gets the same
		   message and must count 3. */
		if ((c->flags & MSG_COPY) || !c->want_type)
			ok = ok && ds.msg_qnum == 4;
		else
			ok = ok && ds.msg_qnum == 3;
		if (!ok) {
			put("ipc_msg: case failed: ");
			put(c->name);
			say(" errno ", errno, "");
			_exit(1);
		}
	}
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);
	put("ipc_msg: receive table passed\n");
}

static void sizes_and_limits(void)
{
	int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK(id >= 0);
	struct msgbuf_s m;

	send(id, 1, "twenty bytes long!!");
	errno = 0;
	/* The text is 19 characters plus NUL, 20 bytes against room for 10. The refused message stays
	   queued, which the next receive relies on. */
	CHECK_EQ(msgrcv(id, &m, 10, 0, IPC_NOWAIT), -1);
	CHECK_EQ(errno, E2BIG);
	memset(&m, 0, sizeof(m));
	/* Takes the first 10 bytes and drops the other 10 with the message, leaving the queue empty
	   for the count of ten below. */
	CHECK_EQ(msgrcv(id, &m, 10, 0, IPC_NOWAIT | MSG_NOERROR), 10);
	CHECK(!memcmp(m.mtext, "twenty byt", 10));
	CHECK_EQ(m.mtext[10], 0);

	/* Bad arguments. */
	m.mtype = 0;
	CHECK_EQ(msgsnd(id, &m, 1, IPC_NOWAIT), -1);
	CHECK_EQ(errno, EINVAL);
	m.mtype = 1;
	CHECK_EQ(msgsnd(id, &m, 8193, IPC_NOWAIT), -1);
	CHECK_EQ(errno, EINVAL);
	/* EINVAL rather than EFAULT shows the command itself is refused before the NULL buffer
	   matters. */
	CHECK_EQ(msgctl(id, 0x100 | IPC_STAT, NULL), -1);
	CHECK_EQ(errno, EINVAL);

	/* msg_qbytes 10 holds at most ten messages, even empty ones. */
	struct msqid_ds ds;
	/* IPC_SET also applies the owner and mode held in ds, so they must be read in before only
	   msg_qbytes is changed. */
	CHECK_EQ(msgctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.msg_qbytes, 16384);
	ds.msg_qbytes = 10;
	CHECK_EQ(msgctl(id, IPC_SET, &ds), 0);
	/* m.mtype is still 1 from above. The queued bytes stay at 0, so only the message count can
	   stop the eleventh send. */
	for (int i = 0; i < 10; i++)
		CHECK_EQ(msgsnd(id, &m, 0, IPC_NOWAIT), 0);
	CHECK_EQ(msgsnd(id, &m, 0, IPC_NOWAIT), -1);
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(msgctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.msg_qnum, 10);
	CHECK_EQ(ds.msg_lspid, getpid());
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);

	/* A big message crosses page-sized blocks intact. */
	id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK(id >= 0);
	static struct {
		long mtype;
		unsigned char t[8192];
	} big, back;
	big.mtype = 5;
	for (int i = 0; i < 8192; i++)
		big.t[i] = (unsigned char)(i * 7 + 3);
	/* 8192 is the default msgmax and fits the default 16384-byte queue, so this send does not
	   sleep. */
	CHECK_EQ(msgsnd(id, &big, 8192, 0), 0);
	CHECK_EQ(msgrcv(id, &back, 8192, 5, 0), 8192);
	CHECK(!memcmp(big.t, back.t, 8192));
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);
	put("ipc_msg: sizes and limits passed\n");
}

static void sleepers(void)
{
	int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK(id >= 0);
	struct msqid_ds ds;
	int status;

	/* A receiver waiting for type 4 gets it straight from the sender. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct msgbuf_s m;
		ssize_t n = msgrcv(id, &m, sizeof(m.mtext), 4, 0);
		_exit(n == 5 && !strcmp(m.mtext, "four") ? 0 : 2);
	}
	usleep(100000);
	/* Type 2 does not match the waiting receiver, so this message stays behind: it is the one
	   counted below, and its 4 bytes keep the queue over the later limit of 3. */
	send(id, 2, "two");
	send(id, 4, "four");
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(msgctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.msg_qnum, 1);
	CHECK_EQ(ds.msg_lrpid, pid);

	/* A sleeping receiver and a sleeping sender both see EIDRM. */
	ds.msg_qbytes = 3;
	CHECK_EQ(msgctl(id, IPC_SET, &ds), 0);
	pid_t rcv = fork();
	CHECK(rcv >= 0);
	if (rcv == 0) {
		struct msgbuf_s m;
		errno = 0;
		_exit(msgrcv(id, &m, sizeof(m.mtext), 9, 0) == -1 && errno == EIDRM ? 0 : 2);
	}
	pid_t snd = fork();
	CHECK(snd >= 0);
	if (snd == 0) {
		struct msgbuf_s m = { 1, "xyz" };
		errno = 0;
		_exit(msgsnd(id, &m, 3, 0) == -1 && errno == EIDRM ? 0 : 2);
	}
	/* Both children must be asleep before the removal; one that calls in later finds no queue,
	   gets EINVAL and exits with 2. */
	usleep(200000);
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);
	CHECK_EQ(waitpid(rcv, &status, 0), rcv);
	CHECK_EQ(status, 0);
	CHECK_EQ(waitpid(snd, &status, 0), snd);
	CHECK_EQ(status, 0);
	put("ipc_msg: sleepers passed\n");
}

static void other_user(void)
{
	int id = msgget(IPC_PRIVATE, IPC_CREAT | 0640);
	CHECK(id >= 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		/* The group goes first, since after setuid the process may no longer change it. */
		if (setgid(65534) || setuid(65534))
			_exit(2);
		struct msgbuf_s m = { 1, "x" };
		errno = 0;
		if (msgsnd(id, &m, 1, IPC_NOWAIT) != -1 || errno != EACCES)
			_exit(3);
		if (msgrcv(id, &m, 8, 0, IPC_NOWAIT) != -1 || errno != EACCES)
			_exit(4);
		/* Removal depends on being owner, creator or privileged, not on the mode bits, hence EPERM
		   instead of EACCES. */
		if (msgctl(id, IPC_RMID, NULL) != -1 || errno != EPERM)
			_exit(5);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);
	put("ipc_msg: other user passed\n");
}

int main(void)
{
	receive_table();
	sizes_and_limits();
	sleepers();
	other_user();
	put("ipc_msg: passed\n");
	return 0;
}
