/*
 * The DMA engine core against memcpy controllers of the suite's own: the
 * engines copy when a transfer is issued, so clients see real completions
 * and data. Checked: registration and the channels' class devices, public
 * channels shared by general-purpose clients and spread over the online
 * processors, private requests by mask, filter and name with their refusals,
 * controllers whose driver's module is going, unregistration waiting for
 * the controller list's readers, the slave capability query, unmap records
 * releasing their mappings, and virtual channels (cookies, callbacks,
 * reusable descriptors recycled under the channel lock).
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/dmaengine.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernfs.h>
#include <varno/module.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/virt-dma.h>
#include "ktest_threads.h"

namespace {

struct MemcpyDesc {
	struct dma_async_tx_descriptor tx;
	dma_addr_t dst, src;
	size_t len;
	bool pending;
};

/* A memcpy controller: channels copy their pending descriptors when issued. */
struct MemcpyEngine {
	struct dma_device dd;
	struct dma_chan chans[2];
	struct device dev;
	MemcpyDesc descs[2][8];
	int allocs[2], frees[2];
	struct dma_slave_map map[1];
};

MemcpyEngine *engine_of(struct dma_chan *c)
{
	return container_of(c->device, MemcpyEngine, dd);
}

dma_cookie_t mc_submit(struct dma_async_tx_descriptor *tx)
{
	return dma_cookie_assign(tx);
}

struct dma_async_tx_descriptor *mc_prep(struct dma_chan *c, dma_addr_t dst, dma_addr_t src, size_t len,
					unsigned long flags)
{
	MemcpyEngine *e = engine_of(c);
	for (MemcpyDesc &d : e->descs[c->chan_id]) {
		if (d.pending)
			continue;
		d = {};
		dma_async_tx_descriptor_init(&d.tx, c);
		d.tx.flags = flags;
		d.tx.tx_submit = mc_submit;
		d.dst = dst;
		d.src = src;
		d.len = len;
		d.pending = true;
		return &d.tx;
	}
	return nullptr;
}

void mc_issue(struct dma_chan *c)
{
	MemcpyEngine *e = engine_of(c);
	for (MemcpyDesc &d : e->descs[c->chan_id]) {
		if (!d.pending || d.tx.cookie < DMA_MIN_COOKIE)
			continue;
		/* The "bus" addresses are physical: the engine works without an IOMMU. */
		memcpy(__va(d.dst), __va(d.src), d.len);
		d.pending = false;
		c->completed_cookie = d.tx.cookie;
		this_cpu_ptr(c->local)->memcpy_count++;
		this_cpu_ptr(c->local)->bytes_transferred += d.len;
	}
}

enum dma_status mc_status(struct dma_chan *c, dma_cookie_t cookie, struct dma_tx_state *)
{
	return cookie <= c->completed_cookie ? DMA_COMPLETE : DMA_IN_PROGRESS;
}

int mc_alloc(struct dma_chan *c)
{
	engine_of(c)->allocs[c->chan_id]++;
	dma_cookie_init(c);
	return 0;
}

void mc_free(struct dma_chan *c)
{
	engine_of(c)->frees[c->chan_id]++;
}

void noop_release(struct device *) {}

bool filter_second(struct dma_chan *c, void *param)
{
	return c == param;
}

bool filter_none(struct dma_chan *, void *)
{
	return false;
}

MemcpyEngine *engine_new(const char *name, int nchan, bool slave = false)
{
	auto *e = static_cast<MemcpyEngine *>(kzalloc(sizeof(MemcpyEngine), GFP_KERNEL));
	if (!e)
		return nullptr;
	device_initialize(&e->dev);
	dev_set_name(&e->dev, "%s", name);
	e->dev.release = noop_release;
	if (device_add(&e->dev)) {
		put_device(&e->dev);
		kfree(e);
		return nullptr;
	}
	INIT_LIST_HEAD(&e->dd.channels);
	for (int i = 0; i < nchan; i++) {
		e->chans[i].device = &e->dd;
		list_add_tail(&e->chans[i].device_node, &e->dd.channels);
	}
	e->dd.dev = &e->dev;
	dma_cap_set(DMA_MEMCPY, e->dd.cap_mask);
	if (slave) {
		dma_cap_set(DMA_SLAVE, e->dd.cap_mask);
		e->dd.directions = 1 << DMA_DEV_TO_MEM;
		e->map[0] = { "ktdma-client", "rx", &e->chans[1] };
		e->dd.filter = { filter_second, 1, e->map };
	}
	e->dd.device_alloc_chan_resources = mc_alloc;
	e->dd.device_free_chan_resources = mc_free;
	e->dd.device_prep_dma_memcpy = mc_prep;
	e->dd.device_tx_status = mc_status;
	e->dd.device_issue_pending = mc_issue;
	return e;
}

void engine_del(MemcpyEngine *e)
{
	if (!e)
		return;
	device_del(&e->dev);
	put_device(&e->dev);
	kfree(e);
}

bool class_has(struct dma_chan *c, const char *file)
{
	struct kernfs_node *kn = kernfs_walk_and_get(c->dev->device.kobj.sd, file);
	kernfs_put(kn);
	return kn != nullptr;
}

void registration_makes_class_devices(struct ktest *t)
{
	MemcpyEngine *e = engine_new("ktdma-reg", 2);
	KTEST_ASSERT(t, e);
	KTEST_ASSERT(t, dma_async_device_register(&e->dd) == 0);
	KTEST_EXPECT_EQ(t, e->dd.chancnt, 2);
	KTEST_EXPECT_EQ(t, e->chans[1].chan_id, 1);
	char name[32];
	snprintf(name, sizeof(name), "dma%dchan1", e->dd.dev_id);
	KTEST_EXPECT_STREQ(t, dev_name(&e->chans[1].dev->device), name);
	KTEST_EXPECT(t, class_has(&e->chans[0], "in_use"));
	KTEST_EXPECT(t, class_has(&e->chans[0], "memcpy_count"));
	KTEST_EXPECT(t, class_has(&e->chans[0], "bytes_transferred"));
	const int id = e->dd.dev_id;
	dma_async_device_unregister(&e->dd);

	/* The number is free again once the channel objects are gone; a controller without channels is refused. */
	MemcpyEngine *none = engine_new("ktdma-none", 0);
	KTEST_ASSERT(t, none);
	KTEST_EXPECT_EQ(t, dma_async_device_register(&none->dd), -ENODEV);
	MemcpyEngine *again = engine_new("ktdma-again", 1);
	KTEST_ASSERT(t, again);
	KTEST_EXPECT_EQ(t, dma_async_device_register(&again->dd), 0);
	KTEST_EXPECT_EQ(t, again->dd.dev_id, id);
	dma_async_device_unregister(&again->dd);
	engine_del(none);
	engine_del(again);
	engine_del(e);
}

void public_channels_copy_and_spread_over_processors(struct ktest *t)
{
	MemcpyEngine *a = engine_new("ktdma-pub-a", 1), *b = engine_new("ktdma-pub-b", 1);
	KTEST_ASSERT(t, a && b);
	KTEST_ASSERT(t, dma_async_device_register(&a->dd) == 0);
	KTEST_ASSERT(t, dma_async_device_register(&b->dd) == 0);
	KTEST_EXPECT_EQ(t, a->allocs[0], 0);

	dmaengine_get();
	/* The first user allocates the channel's resources; each client owns one user. */
	KTEST_EXPECT_EQ(t, a->allocs[0], 1);
	KTEST_EXPECT(t, a->chans[0].client_count >= 1);
	/* Every online processor got one of the two, evenly. */
	const int online = num_online_cpus();
	KTEST_EXPECT_EQ(t, a->chans[0].table_count + b->chans[0].table_count, online);
	KTEST_EXPECT(t, a->chans[0].table_count - b->chans[0].table_count <= 1 &&
				b->chans[0].table_count - a->chans[0].table_count <= 1);

	preempt_disable();
	struct dma_chan *chan = dma_find_channel(DMA_MEMCPY);
	preempt_enable();
	KTEST_ASSERT(t, chan);

	/* A copy through whichever channel this processor uses. */
	char *src = static_cast<char *>(kmalloc(512, GFP_KERNEL));
	char *dst = static_cast<char *>(kzalloc(512, GFP_KERNEL));
	KTEST_ASSERT(t, src && dst);
	for (int i = 0; i < 512; i++)
		src[i] = static_cast<char>(i * 3);
	struct dma_async_tx_descriptor *tx = dmaengine_prep_dma_memcpy(chan, __pa(dst), __pa(src), 512, 0);
	KTEST_ASSERT(t, tx);
	const dma_cookie_t cookie = dmaengine_submit(tx);
	KTEST_EXPECT(t, dma_submit_error(cookie) == 0);
	KTEST_EXPECT_EQ(t, dma_sync_wait(chan, cookie), DMA_COMPLETE);
	KTEST_EXPECT(t, memcmp(src, dst, 512) == 0);
	KTEST_EXPECT_EQ(t, dma_wait_for_async_tx(nullptr), DMA_COMPLETE);

	unsigned long copies = 0;
	int cpu;
	for_each_possible_cpu (cpu)
		copies += per_cpu_ptr(chan->local, cpu)->bytes_transferred;
	KTEST_EXPECT_EQ(t, copies, 512);

	/* A controller registered while the client holds its reference: one user for that one client. */
	MemcpyEngine *late = engine_new("ktdma-pub-late", 1);
	KTEST_ASSERT(t, late);
	KTEST_ASSERT(t, dma_async_device_register(&late->dd) == 0);
	KTEST_EXPECT_EQ(t, late->chans[0].client_count, 1);
	KTEST_EXPECT_EQ(t, late->allocs[0], 1);

	/* The last client gone: no user left, every channel's resources freed. */
	dmaengine_put();
	KTEST_EXPECT_EQ(t, a->chans[0].client_count, 0);
	KTEST_EXPECT_EQ(t, a->frees[0], 1);
	KTEST_EXPECT_EQ(t, late->chans[0].client_count, 0);
	KTEST_EXPECT_EQ(t, late->frees[0], 1);
	dma_async_device_unregister(&late->dd);
	engine_del(late);

	kfree(src);
	kfree(dst);
	dma_async_device_unregister(&b->dd);
	dma_async_device_unregister(&a->dd);
	engine_del(a);
	engine_del(b);
}

void private_requests_and_their_refusals(struct ktest *t)
{
	MemcpyEngine *e = engine_new("ktdma-priv", 2, true);
	KTEST_ASSERT(t, e);
	KTEST_ASSERT(t, dma_async_device_register(&e->dd) == 0);

	dma_cap_mask_t cyclic;
	dma_cap_zero(cyclic);
	dma_cap_set(DMA_CYCLIC, cyclic);
	dma_cap_mask_t memcpy_mask;
	dma_cap_zero(memcpy_mask);
	dma_cap_set(DMA_MEMCPY, memcpy_mask);

	/* A capability nobody has, and a filter that takes nothing. */
	KTEST_EXPECT(t, __dma_request_channel(&cyclic, nullptr, nullptr) == nullptr);
	KTEST_EXPECT(t, __dma_request_channel(&memcpy_mask, filter_none, nullptr) == nullptr);
	KTEST_EXPECT(t, !dma_has_cap(DMA_PRIVATE, e->dd.cap_mask));
	KTEST_EXPECT_EQ(t, PTR_ERR(dma_request_chan_by_mask(nullptr)), -ENODEV);

	/* A two-channel controller in public use is not split. */
	dmaengine_get();
	KTEST_EXPECT(t, __dma_request_channel(&memcpy_mask, filter_second, &e->chans[1]) == nullptr);
	dmaengine_put();

	struct dma_chan *c = __dma_request_channel(&memcpy_mask, filter_second, &e->chans[1]);
	KTEST_EXPECT(t, c == &e->chans[1]);
	KTEST_EXPECT(t, dma_has_cap(DMA_PRIVATE, e->dd.cap_mask));
	KTEST_EXPECT_EQ(t, e->dd.privatecnt, 1);
	/* Taken: no second grant of it. */
	KTEST_EXPECT(t, dma_get_slave_channel(&e->chans[1]) == nullptr);
	if (c)
		dma_release_channel(c);
	KTEST_EXPECT(t, !dma_has_cap(DMA_PRIVATE, e->dd.cap_mask));
	KTEST_EXPECT_EQ(t, e->chans[1].client_count, 0);

	/* By name, through the controller's slave map. */
	struct device client = {};
	device_initialize(&client);
	dev_set_name(&client, "ktdma-client");
	client.release = noop_release;
	struct dma_chan *rx = dma_request_chan(&client, "rx");
	KTEST_EXPECT(t, rx == &e->chans[1]);
	KTEST_EXPECT_EQ(t, PTR_ERR(dma_request_chan(&client, "tx")), -EPROBE_DEFER);
	KTEST_EXPECT(t, dma_request_slave_channel(&client, "tx") == nullptr);

	struct dma_slave_caps caps = {};
	KTEST_EXPECT_EQ(t, dma_get_slave_caps(nullptr, &caps), -EINVAL);
	if (!IS_ERR_OR_NULL(rx)) {
		KTEST_EXPECT_EQ(t, dma_get_slave_caps(rx, &caps), 0);
		KTEST_EXPECT_EQ(t, caps.directions, 1 << DMA_DEV_TO_MEM);
		KTEST_EXPECT(t, !caps.cmd_pause && !caps.cmd_terminate);
		dma_release_channel(rx);
	}
	put_device(&client);

	dma_async_device_unregister(&e->dd);
	engine_del(e);

	/* A memcpy-only controller has no slave abilities to report. */
	MemcpyEngine *m = engine_new("ktdma-memcpy", 1);
	KTEST_ASSERT(t, m);
	KTEST_ASSERT(t, dma_async_device_register(&m->dd) == 0);
	struct dma_chan *mc = dma_get_slave_channel(&m->chans[0]);
	KTEST_ASSERT(t, mc);
	KTEST_EXPECT_EQ(t, dma_get_slave_caps(mc, &caps), -ENXIO);
	dma_release_channel(mc);
	dma_async_device_unregister(&m->dd);
	engine_del(m);
}

/* The DMA operations of the unmap records' device: unmaps are counted by direction. */
int unmaps[3];
dma_addr_t last_unmapped;

void count_unmap(struct device *, dma_addr_t addr, size_t, enum dma_data_direction dir, unsigned long)
{
	unmaps[dir]++;
	last_unmapped = addr;
}

const struct dma_map_ops counting_ops = {
	.unmap_page = count_unmap,
};

void unmap_records_release_their_mappings(struct ktest *t)
{
	struct device dev = {};
	dev.archdata.dma_ops = &counting_ops;

	struct Case {
		int nr, to, from, bidi;
		dma_addr_t zero_at; /* index of a bidirectional address left 0, or -1 */
		int want[3];
	};
	const Case cases[] = {
		{ 2, 1, 1, 0, static_cast<dma_addr_t>(-1), { 0, 1, 1 } },
		{ 17, 5, 2, 10, static_cast<dma_addr_t>(-1), { 10, 5, 2 } },
		{ 3, 0, 0, 3, 1, { 2, 0, 0 } },
		/* 256 addresses: the count wraps to 0 in its 8 bits, the record still finds its pool. */
		{ 256, 200, 56, 0, static_cast<dma_addr_t>(-1), { 0, 200, 56 } },
	};
	for (const Case &c : cases) {
		memset(unmaps, 0, sizeof(unmaps));
		struct dmaengine_unmap_data *u = dmaengine_get_unmap_data(&dev, c.nr, GFP_KERNEL);
		KTEST_ASSERT(t, u);
		KTEST_EXPECT_EQ(t, u->map_cnt, static_cast<u8>(c.nr));
		u->to_cnt = static_cast<u8>(c.to);
		u->from_cnt = static_cast<u8>(c.from);
		u->bidi_cnt = static_cast<u8>(c.bidi);
		u->len = PAGE_SIZE;
		for (int i = 0; i < c.nr; i++)
			u->addr[i] = 0x100000 + i * PAGE_SIZE;
		if (c.zero_at != static_cast<dma_addr_t>(-1))
			u->addr[c.to + c.from + c.zero_at] = 0;
		/* A second holder: the mappings stay until both let go. */
		kref_get(&u->kref);
		dmaengine_unmap_put(u);
		KTEST_EXPECT_EQ(t, unmaps[DMA_TO_DEVICE] + unmaps[DMA_FROM_DEVICE] + unmaps[DMA_BIDIRECTIONAL], 0);
		dmaengine_unmap_put(u);
		KTEST_EXPECT_EQ(t, unmaps[DMA_BIDIRECTIONAL], c.want[0]);
		KTEST_EXPECT_EQ(t, unmaps[DMA_TO_DEVICE], c.want[1]);
		KTEST_EXPECT_EQ(t, unmaps[DMA_FROM_DEVICE], c.want[2]);
	}
	dmaengine_unmap_put(nullptr);
}

/*
 * A client that finds the controller driver's module going takes the
 * controller off the list; the driver's unregistration, which follows,
 * must not take it off a second time.
 */
void controllers_whose_module_is_going(struct ktest *t)
{
	static const struct Case {
		const char *name;
		bool general;
	} cases[] = {
		{ "private request", false },
		{ "general-purpose client", true },
	};
	static struct module going;
	going.state = MODULE_STATE_GOING;
	struct device_driver drv = {};
	drv.owner = &going;
	dma_cap_mask_t memcpy_mask;
	dma_cap_zero(memcpy_mask);
	dma_cap_set(DMA_MEMCPY, memcpy_mask);

	for (const Case &c : cases) {
		MemcpyEngine *e = engine_new("ktdma-going", 1);
		KTEST_ASSERT(t, e);
		KTEST_ASSERT(t, dma_async_device_register(&e->dd) == 0);
		e->dev.driver = &drv;
		if (c.general) {
			dmaengine_get();
			KTEST_CASE_EQ(t, c.name, e->chans[0].client_count, 0);
			dmaengine_put();
		} else {
			KTEST_CASE_EQ(t, c.name, __dma_request_channel(&memcpy_mask, filter_second, &e->chans[0]) == nullptr,
				      true);
			KTEST_CASE_EQ(t, c.name, dma_has_cap(DMA_PRIVATE, e->dd.cap_mask), false);
		}
		/* Off the list: not offered again. */
		KTEST_CASE_EQ(t, c.name, __dma_request_channel(&memcpy_mask, filter_second, &e->chans[0]) == nullptr,
			      true);
		e->dev.driver = nullptr;
		dma_async_device_unregister(&e->dd);
		/* The list is whole: a controller registered now is found. */
		MemcpyEngine *next = engine_new("ktdma-after", 1);
		KTEST_ASSERT(t, next);
		KTEST_ASSERT(t, dma_async_device_register(&next->dd) == 0);
		struct dma_chan *ch = __dma_request_channel(&memcpy_mask, filter_second, &next->chans[0]);
		KTEST_CASE_EQ(t, c.name, ch == &next->chans[0], true);
		if (ch)
			dma_release_channel(ch);
		dma_async_device_unregister(&next->dd);
		engine_del(next);
		engine_del(e);
	}
}

/* A reader of the controller list under RCU, as dma_issue_pending_all() is. */
struct ListReader {
	bool inside, left;
};

int read_list_slowly(void *arg)
{
	auto *r = static_cast<ListReader *>(arg);
	rcu_read_lock();
	WRITE_ONCE(r->inside, true);
	mdelay(200);
	WRITE_ONCE(r->left, true);
	rcu_read_unlock();
	return ktest_threads::park_until_stopped();
}

/* The driver frees its controller once unregistration returns: no reader of the list may still be on it. */
void unregistration_waits_for_list_readers(struct ktest *t)
{
	MemcpyEngine *e = engine_new("ktdma-rcu", 1);
	KTEST_ASSERT(t, e);
	KTEST_ASSERT(t, dma_async_device_register(&e->dd) == 0);
	ListReader r = {};
	struct task_struct *p = kthread_run(read_list_slowly, &r, "ktest-dmarcu");
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT(t, ktest_threads::yield_until([&r] { return READ_ONCE(r.inside); }));
	dma_async_device_unregister(&e->dd);
	KTEST_EXPECT(t, READ_ONCE(r.left));
	kthread_stop(p);
	engine_del(e);
}

/* ---- virtual channels ---- */

struct VDesc {
	struct virt_dma_desc vd;
	int id;
};

int freed_ids[8], nfreed;
int cb_order[8], ncb;

void vdesc_free(struct virt_dma_desc *vd)
{
	VDesc *d = container_of(vd, VDesc, vd);
	if (nfreed < 8)
		freed_ids[nfreed++] = d->id;
	kfree(d);
}

void record_cb(void *param)
{
	if (ncb < 8)
		cb_order[ncb++] = static_cast<int>(reinterpret_cast<long>(param));
}

void cookies_wrap_and_report_completion(struct ktest *t)
{
	struct Case {
		dma_cookie_t c, done, used;
		enum dma_status want;
	};
	const Case cases[] = {
		{ 10, 10, 12, DMA_COMPLETE },	  { 11, 10, 12, DMA_IN_PROGRESS },
		{ 12, 10, 12, DMA_IN_PROGRESS }, { 13, 10, 12, DMA_COMPLETE },
		{ 1, 0x7ffffffe, 2, DMA_IN_PROGRESS }, { 0x7ffffff0, 0x7ffffffe, 2, DMA_COMPLETE },
		{ 0x7fffffff, 0x7ffffffe, 2, DMA_IN_PROGRESS },
	};
	for (const Case &c : cases) {
		char name[48];
		snprintf(name, sizeof(name), "cookie %d of %d..%d", c.c, c.done, c.used);
		KTEST_CASE_EQ(t, name, dma_async_is_complete(c.c, c.done, c.used), c.want);
	}
}

void virtual_channels_recycle_and_call_back(struct ktest *t)
{
	struct dma_device dd = {};
	INIT_LIST_HEAD(&dd.channels);
	struct device dev = {};
	dd.dev = &dev;
	struct virt_dma_chan vc = {};
	vchan_init(&vc, &dd);
	vc.desc_free = vdesc_free;
	KTEST_EXPECT(t, vc.chan.device == &dd);
	KTEST_EXPECT(t, list_first_entry(&dd.channels, struct dma_chan, device_node) == &vc.chan);
	KTEST_EXPECT_EQ(t, vc.chan.cookie, 1);

	nfreed = ncb = 0;
	VDesc *d[3];
	for (int i = 0; i < 3; i++) {
		d[i] = static_cast<VDesc *>(kzalloc(sizeof(VDesc), GFP_KERNEL));
		KTEST_ASSERT(t, d[i]);
		d[i]->id = i;
		struct dma_async_tx_descriptor *tx = vchan_tx_prep(&vc, &d[i]->vd, i == 1 ? DMA_CTRL_REUSE : 0);
		tx->callback = record_cb;
		tx->callback_param = reinterpret_cast<void *>(static_cast<long>(i + 1));
	}

	/* The counter at its top: the next cookie is 1. */
	vc.chan.cookie = 0x7fffffff;
	KTEST_EXPECT_EQ(t, dmaengine_submit(&d[0]->vd.tx), 1);
	KTEST_EXPECT_EQ(t, dmaengine_submit(&d[1]->vd.tx), 2);

	unsigned long flags;
	spin_lock_irqsave(&vc.lock, flags);
	KTEST_EXPECT(t, vchan_issue_pending(&vc));
	KTEST_EXPECT(t, vchan_find_desc(&vc, 2) == &d[1]->vd);
	KTEST_EXPECT(t, vchan_find_desc(&vc, 3) == nullptr);
	struct virt_dma_desc *first = vchan_next_desc(&vc);
	KTEST_EXPECT(t, first == &d[0]->vd);
	/* Both finish, and the third (never submitted) stands for a cyclic period. */
	list_del(&d[0]->vd.node);
	vchan_cookie_complete(&d[0]->vd);
	list_del(&d[1]->vd.node);
	vchan_cookie_complete(&d[1]->vd);
	vchan_cyclic_callback(&d[2]->vd);
	spin_unlock_irqrestore(&vc.lock, flags);

	KTEST_EXPECT_EQ(t, dma_cookie_status(&vc.chan, 2, nullptr), DMA_COMPLETE);
	for (int i = 0; i < 100 && ncb < 3; i++)
		msleep(10);
	/* The period first, then the descriptors in completion order. */
	KTEST_EXPECT_EQ(t, ncb, 3);
	KTEST_EXPECT_EQ(t, cb_order[0], 3);
	KTEST_EXPECT_EQ(t, cb_order[1], 1);
	KTEST_EXPECT_EQ(t, cb_order[2], 2);
	/* The plain one was freed, the reusable one went back to the allocated list. */
	KTEST_EXPECT_EQ(t, nfreed, 1);
	KTEST_EXPECT_EQ(t, freed_ids[0], 0);
	KTEST_EXPECT(t, !list_empty(&vc.desc_allocated));

	/* Freeing the channel's resources frees everything, reusable or not. */
	vchan_free_chan_resources(&vc);
	KTEST_EXPECT_EQ(t, nfreed, 3);
	tasklet_kill(&vc.task);
}

/*
 * A reusable descriptor goes back on the allocated list under the channel
 * lock, both from the completion tasklet and from a terminate's free list:
 * the driver prepares and submits on other processors meanwhile.
 */
struct Recycler {
	struct virt_dma_chan *vc;
	struct list_head *head; /* the terminate's list; null: run the tasklet */
	bool cyclic_ran, locked, done;
};

void hold_at_period(void *param)
{
	auto *r = static_cast<Recycler *>(param);
	WRITE_ONCE(r->cyclic_ran, true);
	ktest_threads::yield_until([r] { return READ_ONCE(r->locked); });
}

int recycle(void *arg)
{
	auto *r = static_cast<Recycler *>(arg);
	if (r->head) {
		ktest_threads::yield_until([r] { return READ_ONCE(r->locked); });
		vchan_dma_desc_free_list(r->vc, r->head);
	} else {
		vchan_complete(reinterpret_cast<unsigned long>(r->vc));
	}
	ktest_threads::set_done(r->done);
	return ktest_threads::park_until_stopped();
}

void virtual_channels_recycle_under_the_lock(struct ktest *t)
{
	static const struct Case {
		const char *name;
		bool terminate;
	} cases[] = {
		{ "completion", false },
		{ "terminate", true },
	};
	for (const Case &c : cases) {
		struct dma_device dd = {};
		INIT_LIST_HEAD(&dd.channels);
		struct device dev = {};
		dd.dev = &dev;
		struct virt_dma_chan vc = {};
		vchan_init(&vc, &dd);
		vc.desc_free = vdesc_free;
		nfreed = 0;

		VDesc *d = static_cast<VDesc *>(kzalloc(sizeof(VDesc), GFP_KERNEL));
		VDesc *period = static_cast<VDesc *>(kzalloc(sizeof(VDesc), GFP_KERNEL));
		KTEST_ASSERT(t, d && period);
		Recycler r = { &vc, nullptr, false, false, false };
		LIST_HEAD(head);
		vchan_tx_prep(&vc, &d->vd, DMA_CTRL_REUSE);
		unsigned long flags;
		spin_lock_irqsave(&vc.lock, flags);
		list_del(&d->vd.node);
		if (c.terminate) {
			list_add_tail(&d->vd.node, &head);
			r.head = &head;
		} else {
			/* The period's callback holds the tasklet until this thread has the lock. */
			list_add_tail(&d->vd.node, &vc.desc_completed);
			period->vd.tx.callback = hold_at_period;
			period->vd.tx.callback_param = &r;
			vc.cyclic = &period->vd;
		}
		spin_unlock_irqrestore(&vc.lock, flags);

		struct task_struct *p = kthread_run(recycle, &r, "ktest-vchan");
		KTEST_ASSERT(t, !IS_ERR(p));
		if (!c.terminate)
			KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&r] { return READ_ONCE(r.cyclic_ran); }),
				      true);
		spin_lock_irqsave(&vc.lock, flags);
		WRITE_ONCE(r.locked, true);
		/* Until the recycler sleeps on the lock, or a moment has passed. */
		ktest_threads::yield_until(
			[&] { return ktest_threads::is_done(r.done) || ktest_threads::is_asleep(p); }, 50000000ULL);
		KTEST_CASE_EQ(t, c.name, list_empty(&vc.desc_allocated), true);
		KTEST_CASE_EQ(t, c.name, ktest_threads::is_done(r.done), false);
		spin_unlock_irqrestore(&vc.lock, flags);

		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&r] { return ktest_threads::is_done(r.done); }),
			      true);
		kthread_stop(p);
		KTEST_CASE_EQ(t, c.name, list_first_entry(&vc.desc_allocated, struct virt_dma_desc, node) == &d->vd,
			      true);
		KTEST_CASE_EQ(t, c.name, nfreed, 0);
		vchan_free_chan_resources(&vc);
		KTEST_CASE_EQ(t, c.name, nfreed, 1);
		kfree(period);
		tasklet_kill(&vc.task);
	}
}

} // namespace

KTEST_SUITE(dmaengine, KTEST_CASE(registration_makes_class_devices),
	    KTEST_CASE(public_channels_copy_and_spread_over_processors),
	    KTEST_CASE(private_requests_and_their_refusals), KTEST_CASE(controllers_whose_module_is_going),
	    KTEST_CASE(unregistration_waits_for_list_readers), KTEST_CASE(unmap_records_release_their_mappings),
	    KTEST_CASE(cookies_wrap_and_report_completion), KTEST_CASE(virtual_channels_recycle_and_call_back),
	    KTEST_CASE(virtual_channels_recycle_under_the_lock));
