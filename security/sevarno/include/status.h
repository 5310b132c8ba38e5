/* The status page and the netlink notices of enforcement changes and policy loads. */
#pragma once
#include <varno/types.h>

#define SEVARNO_KERNEL_STATUS_VERSION 1

/* The record at the start of the status page, as user space maps it. */
struct sevarno_kernel_status {
	u32 version;
	u32 sequence; /* odd while being updated */
	u32 enforcing;
	u32 policyload;
	u32 deny_unknown;
};

/* Notice message types on the module's netlink protocol. */
#define SEVNL_MSG_SETENFORCE 16
#define SEVNL_MSG_POLICYLOAD 17
#define SEVNLGRP_AVC 1

/* Their payloads. */
struct sevnl_msg_setenforce {
	s32 val;
};
struct sevnl_msg_policyload {
	u32 seqno;
};
static_assert(sizeof(struct sevnl_msg_setenforce) == 4 && sizeof(struct sevnl_msg_policyload) == 4,
	      "the notices carry one 32-bit value");

struct page;

extern "C" {
struct page *sevarno_kernel_status_page(void);
void sevarno_status_update_setenforce(int enforcing);
void sevarno_status_update_policyload(int seqno);
void sevnl_notify_setenforce(int val);
void sevnl_notify_policyload(u32 seqno);
}
