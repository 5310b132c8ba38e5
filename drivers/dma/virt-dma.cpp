/*
 * Virtual DMA channels: cookies, the descriptor lists, and the tasklet that
 * recycles or frees completed descriptors and then runs their callbacks.
 */
#include <varno/virt-dma.h>
#include <varno/device.h>
#include <varno/export.h>

namespace {

void run_callback(dma_async_tx_callback cb, dma_async_tx_callback_result cb_result, void *param)
{
	if (cb_result) {
		const struct dmaengine_result res = { DMA_TRANS_NOERROR, 0 };
		cb_result(param, &res);
	} else if (cb) {
		cb(param);
	}
}

/*
 * Back on the allocated list, under the channel lock: the controller driver
 * prepares, submits and terminates on other processors meanwhile, all of
 * which change that list under the lock.
 */
void reuse_desc(struct virt_dma_chan *vc, struct virt_dma_desc *vd, bool at_tail)
{
	unsigned long flags;
	spin_lock_irqsave(&vc->lock, flags);
	if (at_tail)
		list_add_tail(&vd->node, &vc->desc_allocated);
	else
		list_add(&vd->node, &vc->desc_allocated);
	spin_unlock_irqrestore(&vc->lock, flags);
}

} // namespace

extern "C" {

dma_cookie_t vchan_tx_submit(struct dma_async_tx_descriptor *tx)
{
	struct virt_dma_chan *vc = to_virt_chan(tx->chan);
	struct virt_dma_desc *vd = to_virt_desc(tx);

	unsigned long flags;
	spin_lock_irqsave(&vc->lock, flags);
	const dma_cookie_t cookie = dma_cookie_assign(tx);
	list_move_tail(&vd->node, &vc->desc_submitted);
	spin_unlock_irqrestore(&vc->lock, flags);

	dev_dbg(vc->chan.device->dev, "vchan %p: txd %p[%x]: submitted\n", vc, vd, cookie);
	return cookie;
}
EXPORT_SYMBOL_GPL(vchan_tx_submit);

int vchan_tx_desc_free(struct dma_async_tx_descriptor *tx)
{
	struct virt_dma_chan *vc = to_virt_chan(tx->chan);
	struct virt_dma_desc *vd = to_virt_desc(tx);

	unsigned long flags;
	spin_lock_irqsave(&vc->lock, flags);
	list_del(&vd->node);
	spin_unlock_irqrestore(&vc->lock, flags);

	dev_dbg(vc->chan.device->dev, "vchan %p: txd %p[%x]: freeing\n", vc, vd, vd->tx.cookie);
	vc->desc_free(vd);
	return 0;
}
EXPORT_SYMBOL_GPL(vchan_tx_desc_free);

struct virt_dma_desc *vchan_find_desc(struct virt_dma_chan *vc, dma_cookie_t cookie)
{
	struct virt_dma_desc *vd;
	list_for_each_entry (vd, &vc->desc_issued, node)
		if (vd->tx.cookie == cookie)
			return vd;
	return nullptr;
}
EXPORT_SYMBOL_GPL(vchan_find_desc);

void vchan_complete(unsigned long arg)
{
	auto *vc = reinterpret_cast<struct virt_dma_chan *>(arg);
	LIST_HEAD(head);
	dma_async_tx_callback cb = nullptr;
	dma_async_tx_callback_result cb_result = nullptr;
	void *cb_param = nullptr;

	spin_lock_irq(&vc->lock);
	list_splice_tail_init(&vc->desc_completed, &head);
	struct virt_dma_desc *vd = vc->cyclic;
	if (vd) {
		vc->cyclic = nullptr;
		cb = vd->tx.callback;
		cb_result = vd->tx.callback_result;
		cb_param = vd->tx.callback_param;
	}
	spin_unlock_irq(&vc->lock);

	/* A period of a cyclic transfer first. */
	run_callback(cb, cb_result, cb_param);

	while (!list_empty(&head)) {
		vd = list_first_entry(&head, struct virt_dma_desc, node);
		cb = vd->tx.callback;
		cb_result = vd->tx.callback_result;
		cb_param = vd->tx.callback_param;

		list_del(&vd->node);
		if (vd->tx.flags & DMA_CTRL_REUSE)
			reuse_desc(vc, vd, false);
		else
			vc->desc_free(vd);

		/* After the descriptor is recycled or gone: the callback may submit again. */
		run_callback(cb, cb_result, cb_param);
	}
}
EXPORT_SYMBOL_GPL(vchan_complete);

void vchan_dma_desc_free_list(struct virt_dma_chan *vc, struct list_head *head)
{
	while (!list_empty(head)) {
		struct virt_dma_desc *vd = list_first_entry(head, struct virt_dma_desc, node);
		if (vd->tx.flags & DMA_CTRL_REUSE) {
			list_del(&vd->node);
			reuse_desc(vc, vd, true);
		} else {
			dev_dbg(vc->chan.device->dev, "txd %p: freeing\n", vd);
			list_del(&vd->node);
			vc->desc_free(vd);
		}
	}
}
EXPORT_SYMBOL_GPL(vchan_dma_desc_free_list);

void vchan_init(struct virt_dma_chan *vc, struct dma_device *dmadev)
{
	dma_cookie_init(&vc->chan);

	spin_lock_init(&vc->lock);
	INIT_LIST_HEAD(&vc->desc_allocated);
	INIT_LIST_HEAD(&vc->desc_submitted);
	INIT_LIST_HEAD(&vc->desc_issued);
	INIT_LIST_HEAD(&vc->desc_completed);

	tasklet_init(&vc->task, vchan_complete, reinterpret_cast<unsigned long>(vc));

	vc->chan.device = dmadev;
	list_add_tail(&vc->chan.device_node, &dmadev->channels);
}
EXPORT_SYMBOL_GPL(vchan_init);

} // extern "C"
