/*
 * STAND-IN for the DMA engine core until it is built: a list of registered
 * controllers, channel look-up by slave map or by filter, and the
 * capability query. One client holds a channel at a time.
 */
#include <varno/dmaengine.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/string.h>

// Registered controllers sit on one list, and both request methods search it under dma_list_mutex
// and take a channel through grab_chan. A channel's client_count is 0 or 1 and serves as its busy
// flag, set after the resources are allocated and cleared on release. Callbacks and filters run
// with the mutex held, so they must not call back into methods here that take it.
static DEFINE_MUTEX(dma_list_mutex);
static LIST_HEAD(dma_device_list);

extern "C" int dma_async_device_register(struct dma_device *device)
{
	// These two callbacks are required; the others are tested before use in this file.
	if (!device || !device->device_issue_pending || !device->device_tx_status)
		return -EINVAL;
	struct dma_chan *chan;
	int id = 0;
	list_for_each_entry(chan, &device->channels, device_node) {
		// The back pointer is set before the controller is listed, because grab_chan and the
		// release reach the callbacks through it.
		chan->device = device;
		chan->chan_id = id++;
		chan->client_count = 0;
	}
	MutexGuard guard(dma_list_mutex);
	list_add_tail(&device->global_node, &dma_device_list);
	return 0;
}

extern "C" void dma_async_device_unregister(struct dma_device *device)
{
	MutexGuard guard(dma_list_mutex);
	list_del(&device->global_node);
}

/* Takes chan for a client when it is free, fn accepts it and its resources can be had. */
static bool grab_chan(struct dma_chan *chan, dma_filter_fn fn, void *param)
{
	if (chan->client_count)
		return false;
	// The filter is asked before any resources are allocated, so a refusal leaves nothing to undo.
	if (fn && !fn(chan, param))
		return false;
	if (chan->device->device_alloc_chan_resources && chan->device->device_alloc_chan_resources(chan) < 0)
		return false;
	chan->client_count = 1;
	return true;
}

extern "C" struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name)
{
	struct dma_device *device;
	struct dma_chan *found = nullptr;

	if (!dev || !name)
		return nullptr;
	MutexGuard guard(dma_list_mutex);
	list_for_each_entry(device, &dma_device_list, global_node) {
		// Stops at the first entry that yields a channel. If the channels for a matching entry are
		// busy, later entries and controllers are still tried.
		for (int i = 0; i < device->filter_map_cnt && !found; i++) {
			const struct dma_slave_map *map = &device->filter_map[i];
			if (strcmp(map->devname, dev_name(dev)) || strcmp(map->slave, name))
				continue;
			struct dma_chan *chan;
			list_for_each_entry(chan, &device->channels, device_node)
				if (grab_chan(chan, device->filter_fn, map->param)) {
					found = chan;
					break;
				}
		}
		if (found)
			break;
	}
	return found;
}

extern "C" struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param)
{
	struct dma_device *device;
	struct dma_chan *found = nullptr;

	MutexGuard guard(dma_list_mutex);
	list_for_each_entry(device, &dma_device_list, global_node) {
		// A null mask accepts any controller; otherwise all the wanted bits must be present.
		if (mask && (device->cap_mask.bits & mask->bits) != mask->bits)
			continue;
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node)
			if (grab_chan(chan, fn, fn_param)) {
				found = chan;
				break;
			}
		if (found)
			break;
	}
	return found;
}

extern "C" void dma_release_channel(struct dma_chan *chan)
{
	if (!chan)
		return;
	MutexGuard guard(dma_list_mutex);
	// A channel that is already free is left alone, so a second release does not free its
	// resources again.
	if (chan->client_count) {
		chan->client_count = 0;
		if (chan->device->device_free_chan_resources)
			chan->device->device_free_chan_resources(chan);
		chan->private_ = nullptr;
	}
}

extern "C" int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps)
{
	if (!chan || !caps)
		return -EINVAL;
	struct dma_device *device = chan->device;
	if (!dma_has_cap(DMA_SLAVE, device->cap_mask))
		return -ENXIO;
	if (!device->directions)
		return -ENXIO;
	caps->src_addr_widths = device->src_addr_widths;
	caps->dst_addr_widths = device->dst_addr_widths;
	caps->directions = device->directions;
	caps->max_burst = device->max_burst;
	caps->residue_granularity = device->residue_granularity;
	// Reported as false whatever the controller says about itself.
	caps->descriptor_reuse = false;
	caps->cmd_pause = device->device_pause != nullptr;
	caps->cmd_terminate = device->device_terminate_all != nullptr;
	return 0;
}
