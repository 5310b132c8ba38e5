/*
 * The bsg job library: a driver that is not a SCSI host serves a bsg queue
 * through a job callback; each request becomes a job with its command, a
 * reply area and scatter lists of both directions' data, and the driver
 * ends it with bsg_job_done.
 */
#include <varno/bsg-lib.h>
#include <varno/blkdev.h>
#include <varno/device.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/errno.h>

namespace {

void bsg_destroy_job(struct bsg_job *job)
{
	put_device(job->dev);
	kfree(job->request_payload.sg_list);
	kfree(job->reply_payload.sg_list);
	kfree(job);
}

/* The completion softirq's end of a job's request. */
void bsg_softirq_done(struct request *rq)
{
	auto *job = static_cast<struct bsg_job *>(rq->special);

	rq->special = nullptr;
	blk_end_request_all(rq, rq->errors);
	bsg_destroy_job(job);
}

int bsg_map_buffer(struct bsg_buffer *buf, struct request *req)
{
	const size_t sz = sizeof(struct scatterlist) * req->nr_phys_segments;

	BUG_ON(!req->nr_phys_segments);
	buf->sg_list = (struct scatterlist *)kzalloc(sz, GFP_KERNEL);
	if (!buf->sg_list)
		return -ENOMEM;
	sg_init_table(buf->sg_list, req->nr_phys_segments);
	buf->sg_cnt = blk_rq_map_sg(req->q, req, buf->sg_list);
	buf->payload_len = blk_rq_bytes(req);
	return 0;
}

int bsg_create_job(struct device *dev, struct request *req)
{
	struct request *rsp = req->next_rq;
	struct request_queue *q = req->q;

	auto *job = (struct bsg_job *)kzalloc(sizeof(struct bsg_job) + (size_t)q->bsg_job_size, GFP_KERNEL);
	if (!job)
		return -ENOMEM;
	req->special = job;
	job->req = req;
	if (q->bsg_job_size)
		job->dd_data = (void *)&job[1];
	job->request = req->cmd;
	job->request_len = req->cmd_len;
	job->reply = req->sense;
	job->reply_len = SCSI_SENSE_BUFFERSIZE;
	int ret = 0;
	if (req->bio) {
		ret = bsg_map_buffer(&job->request_payload, req);
		if (ret)
			goto failjob_rls_job;
	}
	if (rsp && rsp->bio) {
		ret = bsg_map_buffer(&job->reply_payload, rsp);
		if (ret)
			goto failjob_rls_rqst_payload;
	}
	job->dev = dev;
	get_device(job->dev);
	return 0;
failjob_rls_rqst_payload:
	kfree(job->request_payload.sg_list);
failjob_rls_job:
	req->special = nullptr;
	kfree(job);
	return -ENOMEM;
}

} // namespace

extern "C" {

void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len)
{
	struct request *req = job->req;
	struct request *rsp = req->next_rq;

	req->errors = result;
	/* A failure answers with its code alone. */
	req->sense_len = result < 0 ? sizeof(u32) : job->reply_len;
	req->resid_len = 0;
	if (rsp) {
		WARN_ON(reply_payload_rcv_len > rsp->resid_len);
		rsp->resid_len -= min(reply_payload_rcv_len, rsp->resid_len);
	}
	blk_complete_request(req);
}
EXPORT_SYMBOL_GPL(bsg_job_done);

/* The queue lock is held on entry and exit; it is dropped around each job. */
void bsg_request_fn(struct request_queue *q)
{
	auto *dev = static_cast<struct device *>(q->queuedata);

	if (!get_device(dev))
		return;
	for (;;) {
		struct request *req = blk_fetch_request(q);

		if (!req)
			break;
		spin_unlock_irq(q->queue_lock);
		int ret = bsg_create_job(dev, req);
		if (ret) {
			req->errors = ret;
			blk_end_request_all(req, ret);
			spin_lock_irq(q->queue_lock);
			continue;
		}
		ret = q->bsg_job_fn(static_cast<struct bsg_job *>(req->special));
		spin_lock_irq(q->queue_lock);
		/* The driver keeps a request it cannot take now. */
		if (ret)
			break;
	}
	spin_unlock_irq(q->queue_lock);
	put_device(dev);
	spin_lock_irq(q->queue_lock);
}
EXPORT_SYMBOL_GPL(bsg_request_fn);

int bsg_setup_queue(struct device *dev, struct request_queue *q, const char *name, bsg_job_fn *job_fn,
		    int dd_job_size)
{
	q->queuedata = dev;
	q->bsg_job_size = dd_job_size;
	q->bsg_job_fn = job_fn;
	blk_queue_flag_set(QUEUE_FLAG_BIDI, q);
	q->softirq_done_fn = bsg_softirq_done;
	q->rq_timeout = 60 * HZ;
	int ret = bsg_register_queue(q, dev, name, nullptr);
	if (ret)
		printk(KERN_ERR "%s: bsg interface failed to initialize - register queue\n", dev_name(dev));
	return ret;
}
EXPORT_SYMBOL_GPL(bsg_setup_queue);

} // extern "C"
