/*
 * The virtual frame buffer front end against a simulated back end: the
 * geometry it settles on, the shared page it publishes, and the update and
 * resize events on the out ring (a full ring holds the rectangle back).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/events.h>
#include <varno/xen/fbif.h>
#include <varno/completion.h>
#include <varno/console.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/moduleparam.h>
#include "../../../drivers/video/fbdev/xen-fbfront.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

class Fbfront : public ::testing::Test {
protected:
	struct xenbus_device dev = {};
	const std::string fe = "device/vfb/0", be = "backend/vfb/7/0";
	struct fb_info *fb = nullptr;
	struct xenfb_page *page = nullptr;
	uint32_t port = 0;
	unsigned int kicks = 0;
	bool probed = false;

	void SetUp() override
	{
		reset(true);
		host_log_reset();
		dsim = DevSim{};
		store.write(fe + "/backend", be);
		store.write(fe + "/state", "1");
		store.write(be + "/state", "2");
		dev.nodename = fe.c_str();
		dev.otherend = be.c_str();
		dev.otherend_id = BACKEND_DOMID;
		dev.devicetype = "vfb";
		dev.state = XenbusStateInitialising;
		init_completion(&dev.down);
	}
	void TearDown() override
	{
		if (probed)
			EXPECT_EQ(xenfb_driver.remove(&dev), 0);
		EXPECT_TRUE(dsim.fbs.empty());
		EXPECT_TRUE(settle());
		dsim = DevSim{};
	}
	void probe()
	{
		static const struct xenbus_device_id id = { "vfb" };
		ASSERT_EQ(xenfb_driver.probe(&dev, &id), 0);
		probed = true;
		ASSERT_TRUE(settle());
		ASSERT_EQ(dsim.fbs.size(), 1u);
		fb = dsim.fbs[0];
		/* The back end reads the shared page by its frame (the guest is auto-translated here). */
		page = static_cast<struct xenfb_page *>(__va(std::stoul(store.read(fe + "/page-ref")) << 12));
		port = (uint32_t)std::stoul(store.read(fe + "/event-channel"));
		hv.ports[port].on_send = [this] { kicks++; };
	}
	/* The back end connects, with the keys given. */
	void connect(bool request_update, bool resize)
	{
		if (request_update)
			store.write(be + "/request-update", "1");
		if (resize)
			store.write(be + "/feature-resize", "1");
		dev.state = XenbusStateConnected;
		xenfb_driver.otherend_changed(&dev, XenbusStateConnected);
	}
	/* Events the back end has not consumed yet, consumed now. */
	std::vector<union xenfb_out_event> take()
	{
		std::vector<union xenfb_out_event> v;
		for (; page->out_cons != page->out_prod; page->out_cons++)
			v.push_back(*XENFB_OUT_RING_REF(page, page->out_cons));
		return v;
	}
	void fill(unsigned int x, unsigned int y, unsigned int w, unsigned int h)
	{
		struct fb_fillrect r = { x, y, w, h, 0, 0 };
		fb->fbops->fb_fillrect(fb, &r);
	}
	static void expect_update(const union xenfb_out_event &e, int x, int y, int w, int h)
	{
		EXPECT_EQ(e.type, XENFB_TYPE_UPDATE);
		EXPECT_EQ(e.update.x, x);
		EXPECT_EQ(e.update.y, y);
		EXPECT_EQ(e.update.width, w);
		EXPECT_EQ(e.update.height, h);
	}
};

TEST_F(Fbfront, SmallVideoMemoryFallsBackToTheDefaultDisplay)
{
	store.write(be + "/videoram", "1");
	probe();
	EXPECT_EQ(fb->var.xres, 800u);
	EXPECT_EQ(fb->var.yres, 600u);
	EXPECT_EQ(fb->var.bits_per_pixel, 32u);
	EXPECT_EQ(fb->fix.smem_len, 1920000u);
	EXPECT_EQ(fb->fix.line_length, 3200u);
	EXPECT_STREQ(fb->fix.id, "xen");
	EXPECT_EQ(fb->var.red.offset, 16u);
	EXPECT_EQ(fb->var.green.offset, 8u);

	EXPECT_EQ(store.read(fe + "/state"), "3");
	EXPECT_EQ(store.read(fe + "/protocol"), "x86_64-abi");
	EXPECT_EQ(store.read(fe + "/feature-update"), "1");
	EXPECT_EQ(page->width, 800);
	EXPECT_EQ(page->height, 600);
	EXPECT_EQ(page->depth, 32);
	EXPECT_EQ(page->line_length, 3200u);
	EXPECT_EQ(page->mem_length, 1920000u);
	/* 469 frame-buffer pages need one directory page. */
	EXPECT_NE(page->pd[0], 0ul);
	EXPECT_EQ(page->pd[1], 0ul);

	/* InitWait from the back end makes the front end Connected. */
	xenfb_driver.otherend_changed(&dev, XenbusStateInitWait);
	EXPECT_EQ(store.read(fe + "/state"), "4");
}

TEST_F(Fbfront, UpdatesGoOutAndAFullRingHoldsTheUnionBack)
{
	probe();
	fill(1, 2, 3, 4);
	EXPECT_TRUE(take().empty()) << "no updates before the back end asks for them";
	connect(true, false);

	unsigned int before = kicks;
	fill(10, 20, 30, 40);
	std::vector<union xenfb_out_event> ev = take();
	ASSERT_EQ(ev.size(), 1u);
	expect_update(ev[0], 10, 20, 30, 40);
	EXPECT_EQ(kicks, before + 1);
	EXPECT_EQ(dsim.draws.back(), "fillrect");

	/* 51 unread events: two more refreshes send nothing... */
	page->out_prod = page->out_cons + XENFB_OUT_RING_LEN;
	fill(100, 100, 10, 10);
	fill(5, 200, 10, 10);
	EXPECT_EQ(page->out_prod - page->out_cons, XENFB_OUT_RING_LEN);
	/* ...and once the back end drained the ring, the interrupt sends their union as one update. */
	page->out_cons = page->out_prod;
	hv.raise(port);
	deliver(0);
	ev = take();
	ASSERT_EQ(ev.size(), 1u);
	expect_update(ev[0], 5, 100, 105, 110);

	/* A write refreshes the whole display. */
	char buf[4] = {};
	loff_t pos = 0;
	EXPECT_EQ(fb->fbops->fb_write(fb, buf, sizeof(buf), &pos), 4);
	ev = take();
	ASSERT_EQ(ev.size(), 1u);
	expect_update(ev[0], 0, 0, 800, 600);
}

TEST_F(Fbfront, ResizesGoOutEvenWithoutUpdates)
{
	probe();
	connect(false, true);
	fb->var.xres = 640;
	fb->var.yres = 480;
	ASSERT_EQ(fb->fbops->fb_set_par(fb), 0);
	fill(0, 0, 10, 10);
	std::vector<union xenfb_out_event> ev = take();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].type, XENFB_TYPE_RESIZE);
	EXPECT_EQ(ev[0].resize.width, 640);
	EXPECT_EQ(ev[0].resize.height, 480);
	EXPECT_EQ(ev[0].resize.stride, 3200);
	EXPECT_EQ(ev[0].resize.depth, 32);
	EXPECT_EQ(ev[0].resize.offset, 0);
	fill(0, 0, 10, 10);
	EXPECT_TRUE(take().empty());
}

TEST_F(Fbfront, ModeChecksFollowTheBackEndsResizeFeature)
{
	probe();
	struct Case {
		bool resize;
		unsigned int x, y, bpp;
		int result;
	};
	const Case cases[] = {
		{ false, 800, 600, 32, 0 },	   { false, 640, 480, 32, -EINVAL },
		{ false, 800, 600, 16, -EINVAL }, { true, 640, 480, 32, 0 },
		{ true, 1024, 768, 32, -EINVAL }, { true, 640, 480, 16, -EINVAL },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.resize) + " " + std::to_string(c.x) + "x" + std::to_string(c.y));
		store.write(be + "/feature-resize", c.resize ? "1" : "0");
		xenfb_driver.otherend_changed(&dev, XenbusStateConnected);
		struct fb_var_screeninfo var = fb->var;
		var.xres = c.x;
		var.yres = c.y;
		var.xres_virtual = var.yres_virtual = 1;
		var.bits_per_pixel = c.bpp;
		EXPECT_EQ(fb->fbops->fb_check_var(&var, fb), c.result);
		if (c.result == 0 && c.resize) {
			EXPECT_EQ(var.xres_virtual, c.x);
			EXPECT_EQ(var.yres_virtual, c.y);
		}
	}
}

TEST_F(Fbfront, PaletteAndDeferredIo)
{
	probe();
	connect(true, false);
	EXPECT_EQ(fb->fbops->fb_setcolreg(256, 0, 0, 0, 0, fb), 1);
	EXPECT_EQ(fb->fbops->fb_setcolreg(3, 0xffff, 0x8000, 0, 0, fb), 0);
	/* Each 16-bit value scaled to 8 bits: 0xffff to 0xff, 0x8000 to 0x7f. */
	EXPECT_EQ(static_cast<uint32_t *>(fb->pseudo_palette)[3], 0xff7f00u);

	/* Pages 0 and 2 touched: lines 0 to 3 (the last byte of page 2 is in line 3), full width. */
	struct page pages[2] = {};
	pages[0].index = 0;
	pages[1].index = 2;
	LIST_HEAD(list);
	list_add_tail(&pages[0].lru, &list);
	list_add_tail(&pages[1].lru, &list);
	fb->fbdefio->deferred_io(fb, &list);
	std::vector<union xenfb_out_event> ev = take();
	ASSERT_EQ(ev.size(), 1u);
	expect_update(ev[0], 0, 0, 800, 4);
	/* The last page's lines stop at the display's last line. */
	pages[0].index = 468;
	LIST_HEAD(last);
	list_add_tail(&pages[0].lru, &last);
	fb->fbdefio->deferred_io(fb, &last);
	ev = take();
	ASSERT_EQ(ev.size(), 1u);
	expect_update(ev[0], 0, 468 * 4096 / 3200, 800, 600 - 468 * 4096 / 3200);
}

/* The "xen_fbfront.video" array (MiB, width, height), set as the command line would. */
int *video_param()
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, "xen_fbfront.video"))
			return static_cast<int *>(kp->arr->elem);
	return nullptr;
}

/*
 * A geometry without pixels takes the default display too: a width of 0
 * (or below) made a line length of 0, which the deferred I/O divides by. So
 * does a memory size past what an int holds in bytes (4096 MiB wrapped to 0).
 */
TEST_F(Fbfront, GeometryWithoutPixelsFallsBackToTheDefaultDisplay)
{
	int *video = video_param();
	ASSERT_NE(video, nullptr);
	const int saved[3] = { video[0], video[1], video[2] };
	struct Case {
		int mem, width, height;
		const char *videoram;
	};
	const Case cases[] = {
		{ 2, 0, 600, nullptr },	   { 2, 800, 0, nullptr },   { 2, -800, -600, nullptr },
		{ 2, -1, 4, nullptr },	   { 4096, 1024, 768, nullptr },
		/* A back end offering a negative size: its bytes are no int's. */
		{ 2, 800, 600, "-3000" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.mem) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
		video[0] = c.mem;
		video[1] = c.width;
		video[2] = c.height;
		if (c.videoram)
			store.write(be + "/videoram", c.videoram);
		else
			store.remove(be + "/videoram");
		probe();
		EXPECT_EQ(fb->var.xres, 800u);
		EXPECT_EQ(fb->var.yres, 600u);
		EXPECT_EQ(fb->fix.line_length, 3200u);
		EXPECT_EQ(fb->fix.smem_len, 1920000u);
		connect(true, false);
		struct page pg = {};
		pg.index = 1;
		LIST_HEAD(list);
		list_add_tail(&pg.lru, &list);
		fb->fbdefio->deferred_io(fb, &list);
		std::vector<union xenfb_out_event> ev = take();
		ASSERT_EQ(ev.size(), 1u);
		expect_update(ev[0], 0, 4096 / 3200, 800, 8191 / 3200 - 4096 / 3200 + 1);
		EXPECT_EQ(xenfb_driver.remove(&dev), 0);
		probed = false;
		dsim.fbs.clear();
		dev.state = XenbusStateInitialising;
	}
	for (int i = 0; i < 3; i++)
		video[i] = saved[i];
}

/*
 * Refreshes from several processors at once (drawing, the deferred-I/O
 * worker, the interrupt) each put their update in a slot of their own: none
 * is lost to another taking the same producer index.
 */
TEST_F(Fbfront, ConcurrentRefreshesEachTakeTheirOwnSlot)
{
	probe();
	connect(true, false);
	/* A consumer far behind never makes the ring read as full here. */
	page->out_cons = page->out_prod + 0x80000000u;
	const uint32_t start = page->out_prod;
	constexpr int THREADS = 4, ROUNDS = 20000;
	/*
	 * The host threads share the one simulated processor's preemption count,
	 * whose plain increments they race on: it is put back once they are done,
	 * or the cases after this one would run with a count gone astray.
	 */
	const int count = preempt_count();
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([this, t] {
			struct page pg = {};
			pg.index = (unsigned long)t;
			for (int i = 0; i < ROUNDS; i++) {
				LIST_HEAD(list);
				list_add_tail(&pg.lru, &list);
				fb->fbdefio->deferred_io(fb, &list);
			}
		});
	for (std::thread &t : threads)
		t.join();
	preempt_count_set(count);
	EXPECT_EQ(page->out_prod - start, (uint32_t)(THREADS * ROUNDS));
	page->out_cons = page->out_prod;
}

/*
 * A file of the frame buffer held open across the front end's removal: the
 * core refuses its reads, writes and new mappings, but a mapping made
 * before still reads and writes the shadow memory and its flush still calls
 * the driver; the frame buffer and the driver's data go only at the last
 * close, and deferred I/O stops only once the frame buffer is unregistered.
 */
TEST_F(Fbfront, RemovalWithAFileOpenKeepsTheFrameBufferToTheLastClose)
{
	probe();
	connect(true, true);
	/* A resize the back end has not been sent yet. */
	fb->var.xres = 640;
	ASSERT_EQ(fb->fbops->fb_set_par(fb), 0);
	fb_sim_open(fb);
	const unsigned int before = kicks;
	EXPECT_EQ(xenfb_driver.remove(&dev), 0);
	probed = false;
	EXPECT_TRUE(dsim.fbs.empty());
	EXPECT_FALSE(dsim.fb_defio_cleaned_registered);
	EXPECT_EQ(dev_get_drvdata(&dev.dev), nullptr);

	/* The mapping's pages, touched after the removal. */
	ASSERT_GT(fb->fix.smem_len, 4096u);
	fb->screen_base[4096] = 0x5a;
	EXPECT_EQ(fb->screen_base[4096], 0x5a);
	EXPECT_EQ(fb->cmap.len, 256u);
	struct page pg = {};
	pg.index = 1;
	LIST_HEAD(list);
	list_add_tail(&pg.lru, &list);
	fb->fbdefio->deferred_io(fb, &list);
	/* The back end is gone: nothing goes out to it, and no event channel is asked for. */
	EXPECT_EQ(kicks, before);
	EXPECT_TRUE(host_warnings().empty()) << host_warnings().front();

	fb_sim_release(fb);
}

TEST_F(Fbfront, FailedRegistrationUndoesTheProbe)
{
	dsim.fb_register_fails = true;
	static const struct xenbus_device_id id = { "vfb" };
	EXPECT_EQ(xenfb_driver.probe(&dev, &id), -EINVAL);
	EXPECT_EQ(dev_get_drvdata(&dev.dev), nullptr);
	ASSERT_TRUE(settle());
	EXPECT_NE(store.read(std::string("error/") + fe + "/error").find("register_framebuffer"), std::string::npos);
}

} // namespace
