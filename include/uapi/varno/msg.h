/* System V message queues as user space sees them. */
#pragma once
#include <uapi/varno/ipc.h>

/* msgrcv flags */
#define MSG_NOERROR 010000
#define MSG_EXCEPT  020000
#define MSG_COPY    040000

/* msgctl commands */
#define MSG_STAT 11
#define MSG_INFO 12

#define MSGMNI 32000
#define MSGMAX 8192
/* Twice MSGMAX: a queue filled to this byte limit holds two messages of the largest size, 2 * 8192
   = 16384. */
#define MSGMNB 16384
#define MSGPOOL 16384
/* This and MSGMAP expand to MSGMNB, so a change to that byte limit moves both of them too. */
#define MSGTQL  MSGMNB
#define MSGMAP  MSGMNB
#define MSGSSZ  16
#define MSGSEG  0xffff

struct msqid64_ds {
	struct ipc64_perm msg_perm;
	long msg_stime;
	long msg_rtime;
	long msg_ctime;
	unsigned long msg_cbytes;
	unsigned long msg_qnum;
	unsigned long msg_qbytes;
	int msg_lspid;
	int msg_lrpid;
	unsigned long __unused4;
	unsigned long __unused5;
};

struct msginfo {
	int msgpool;
	int msgmap;
	int msgmax;
	int msgmnb;
	int msgmni;
	int msgssz;
	int msgtql;
	unsigned short msgseg;
};
