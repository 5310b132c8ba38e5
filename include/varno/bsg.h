/* The generic SCSI character devices of request queues (/dev/bsg/<name>). */
#pragma once
#include <varno/types.h>
#include <varno/kref.h>

struct device;
struct request_queue;
struct bsg_job;

/* A queue's registration with the bsg driver, kept in the queue. */
struct bsg_class_device {
	struct device *class_dev;	/* the node's device; none while unregistered */
	struct device *parent;
	int minor;
	struct request_queue *queue;
	struct kref ref;
	void (*release)(struct device *parent);	/* after the last reference, with the parent */
};

extern "C" {
int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
		       void (*release)(struct device *parent));
void bsg_unregister_queue(struct request_queue *q);
}

/* Sense bytes a packet command may answer with. */
constexpr unsigned int SCSI_SENSE_BUFFERSIZE = 96;

/* The version-4 generic SCSI header programs write and read (160 bytes). */
struct sg_io_v4 {
	s32 guard;		/* 'Q' */
	u32 protocol;		/* 0: SCSI */
	u32 subprotocol;	/* 0: a SCSI command, 2: a SCSI transport request */
	u32 request_len;	/* command bytes at request */
	u64 request;
	u64 request_tag;
	u32 request_attr;
	u32 request_priority;
	u32 request_extra;
	u32 max_response_len;	/* room for sense bytes at response */
	u64 response;
	u32 dout_iovec_count;
	u32 dout_xfer_len;	/* bytes to the device, from dout_xferp */
	u32 din_iovec_count;
	u32 din_xfer_len;	/* bytes from the device, to din_xferp */
	u64 dout_xferp;
	u64 din_xferp;
	u32 timeout;		/* ms */
	u32 flags;		/* 0x10: queue at the tail */
	u64 usr_ptr;
	u32 spare_in;
	/* The answer. */
	u32 driver_status;
	u32 transport_status;
	u32 device_status;
	u32 retry_delay;
	u32 info;		/* 1: something to check */
	u32 duration;		/* ms */
	u32 response_len;	/* sense bytes written */
	s32 din_resid;
	s32 dout_resid;
	u64 generated_tag;
	u32 spare_out;
	u32 padding;
};
static_assert(sizeof(struct sg_io_v4) == 160);

struct bio;
struct request;
extern "C" int blk_complete_sgv4_hdr_rq(struct request *rq, struct sg_io_v4 *hdr, struct bio *bio,
					struct bio *bidi_bio);
