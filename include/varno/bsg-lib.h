/* Serving a bsg queue without a SCSI host: each request becomes a job for the driver. */
#pragma once
#include <varno/types.h>
#include <varno/bsg.h>

struct device;
struct request;
struct request_queue;
struct scatterlist;

struct bsg_buffer {
	unsigned int payload_len;
	int sg_cnt;
	struct scatterlist *sg_list;
};

struct bsg_job {
	struct device *dev;
	struct request *req;
	void *request;		/* the command or transport request bytes */
	void *reply;		/* the sense area, answered into */
	unsigned int request_len;
	unsigned int reply_len;
	struct bsg_buffer request_payload;
	struct bsg_buffer reply_payload;
	void *dd_data;		/* the driver's area, right after the job */
};

typedef int(bsg_job_fn)(struct bsg_job *job);

extern "C" {
void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len);
int bsg_setup_queue(struct device *dev, struct request_queue *q, const char *name, bsg_job_fn *job_fn,
		    int dd_job_size);
void bsg_request_fn(struct request_queue *q);
}
