/*
 * The Xen virtual frame buffer: a "vfb" front end whose frame buffer lives
 * in guest memory, read directly by the back end through the page directory
 * on the shared page. Drawing, writes and the deferred I/O of user mappings
 * report the changed rectangle on the out ring; mode changes go out as
 * resize events.
 *
 * The ring's indices are shared with the other domain: a slot is always
 * taken modulo the ring's length, so an index however far off stays inside
 * the page.
 */
#define MODULE_PARAM_PREFIX "xen_fbfront."

#include "xen-fbfront.h"
#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/fbif.h>
#include <varno/xen/page.h>
#include <varno/atomic.h>
#include <varno/console.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

struct xenfb_info {
	unsigned char *fb;
	struct fb_info *fb_info;
	int x1, y1, x2, y2;
	/*
	 * Guards the dirty rectangle and makes the out ring's producer one at a
	 * time: the full check and the send of an event are done under it, by
	 * drawing calls, the deferred-I/O worker and the interrupt alike.
	 */
	spinlock_t dirty_lock;
	int nr_pages;
	int irq;
	struct xenfb_page *page;
	unsigned long *gfns;
	int update_wanted;
	int feature_resize;
	struct xenfb_resize resize;
	int resize_dpy;
	spinlock_t resize_lock;
	struct xenbus_device *xbdev;
};

constexpr int XENFB_WIDTH = 800;
constexpr int XENFB_HEIGHT = 600;
constexpr int XENFB_DEPTH = 32;
constexpr unsigned int XENFB_DEFAULT_FB_LEN = XENFB_WIDTH * XENFB_HEIGHT * XENFB_DEPTH / 8;

enum { KPARAM_MEM, KPARAM_WIDTH, KPARAM_HEIGHT, KPARAM_CNT };
static int video[KPARAM_CNT] = { 2, XENFB_WIDTH, XENFB_HEIGHT };
module_param_array(video, int, nullptr, 0);

static void xenfb_make_preferred_console(void);
static int xenfb_remove(struct xenbus_device *dev);
static void xenfb_free(struct xenfb_info *info);
static void xenfb_init_shared_page(struct xenfb_info *info, struct fb_info *fb_info);
static int xenfb_connect_backend(struct xenbus_device *dev, struct xenfb_info *info);
static void xenfb_disconnect_backend(struct xenfb_info *info);

/* Caller holds dirty_lock and saw the ring not full. */
static void xenfb_send_event(struct xenfb_info *info, const union xenfb_out_event *event)
{
	u32 prod = info->page->out_prod;
	/* The slot is read by the other domain only once out_prod moves past it. */
	smp_mb();
	*XENFB_OUT_RING_REF(info->page, prod) = *event;
	smp_wmb();
	info->page->out_prod = prod + 1;
	notify_remote_via_irq(info->irq);
}

static void xenfb_do_update(struct xenfb_info *info, int x, int y, int w, int h)
{
	union xenfb_out_event event;
	memset(&event, 0, sizeof(event));
	event.type = XENFB_TYPE_UPDATE;
	event.update.x = x;
	event.update.y = y;
	event.update.width = w;
	event.update.height = h;
	xenfb_send_event(info, &event);
}

static void xenfb_do_resize(struct xenfb_info *info)
{
	union xenfb_out_event event;
	memset(&event, 0, sizeof(event));
	event.resize = info->resize;
	xenfb_send_event(info, &event);
}

static bool xenfb_queue_full(struct xenfb_info *info)
{
	u32 cons = READ_ONCE(info->page->out_cons);
	u32 prod = info->page->out_prod;
	return prod - cons == XENFB_OUT_RING_LEN;
}

static void xenfb_handle_resize_dpy(struct xenfb_info *info)
{
	unsigned long flags;
	spin_lock_irqsave(&info->resize_lock, flags);
	/*
	 * Disconnected (removed, or resuming), there is no back end to tell:
	 * the resize waits for the next connection.
	 */
	if (info->resize_dpy && READ_ONCE(info->irq) >= 0) {
		spin_lock(&info->dirty_lock);
		if (!xenfb_queue_full(info)) {
			info->resize_dpy = 0;
			xenfb_do_resize(info);
		}
		spin_unlock(&info->dirty_lock);
	}
	spin_unlock_irqrestore(&info->resize_lock, flags);
}

static void xenfb_refresh(struct xenfb_info *info, int x1, int y1, int w, int h)
{
	int x2 = x1 + w - 1;
	int y2 = y1 + h - 1;

	xenfb_handle_resize_dpy(info);
	if (!info->update_wanted)
		return;

	unsigned long flags;
	spin_lock_irqsave(&info->dirty_lock, flags);
	if (info->y1 < y1)
		y1 = info->y1;
	if (info->y2 > y2)
		y2 = info->y2;
	if (info->x1 < x1)
		x1 = info->x1;
	if (info->x2 > x2)
		x2 = info->x2;
	if (xenfb_queue_full(info)) {
		info->x1 = x1;
		info->x2 = x2;
		info->y1 = y1;
		info->y2 = y2;
		spin_unlock_irqrestore(&info->dirty_lock, flags);
		return;
	}
	info->x1 = info->y1 = INT_MAX;
	info->x2 = info->y2 = 0;
	/* Sent before the lock goes: another refresh would take the same slot. */
	if (x1 <= x2 && y1 <= y2)
		xenfb_do_update(info, x1, y1, x2 - x1 + 1, y2 - y1 + 1);
	spin_unlock_irqrestore(&info->dirty_lock, flags);
}

static void xenfb_deferred_io(struct fb_info *fb_info, struct list_head *pagelist)
{
	struct xenfb_info *info = static_cast<struct xenfb_info *>(fb_info->par);
	int y1 = INT_MAX, y2 = 0;
	struct page *page;
	list_for_each_entry(page, pagelist, lru) {
		unsigned long beg = page->index << PAGE_SHIFT;
		unsigned long end = beg + PAGE_SIZE - 1;
		int y1p = (int)(beg / fb_info->fix.line_length);
		int y2p = (int)(end / fb_info->fix.line_length);
		if (y2p >= (int)fb_info->var.yres)
			y2p = (int)fb_info->var.yres - 1;
		if (y1p < y1)
			y1 = y1p;
		if (y2p > y2)
			y2 = y2p;
	}
	xenfb_refresh(info, 0, y1, (int)fb_info->var.xres, y2 - y1 + 1);
}

static struct fb_deferred_io xenfb_defio = {
	.delay = HZ / 20,
	.deferred_io = xenfb_deferred_io,
};

static int xenfb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue,
			   unsigned transp, struct fb_info *info)
{
	if (regno >= info->cmap.len)
		return 1;

#define CNVT_TOHW(val, width) ((((val) << (width)) + 0x7FFF - (val)) >> 16)
	red = CNVT_TOHW(red, info->var.red.length);
	green = CNVT_TOHW(green, info->var.green.length);
	blue = CNVT_TOHW(blue, info->var.blue.length);
#undef CNVT_TOHW

	switch (info->var.bits_per_pixel) {
	case 16:
	case 24:
	case 32: {
		u32 v = (red << info->var.red.offset) | (green << info->var.green.offset) |
			(blue << info->var.blue.offset);
		static_cast<u32 *>(info->pseudo_palette)[regno] = v;
		break;
	}
	}
	return 0;
}

static void xenfb_fillrect(struct fb_info *p, const struct fb_fillrect *rect)
{
	struct xenfb_info *info = static_cast<struct xenfb_info *>(p->par);
	sys_fillrect(p, rect);
	xenfb_refresh(info, (int)rect->dx, (int)rect->dy, (int)rect->width, (int)rect->height);
}

static void xenfb_imageblit(struct fb_info *p, const struct fb_image *image)
{
	struct xenfb_info *info = static_cast<struct xenfb_info *>(p->par);
	sys_imageblit(p, image);
	xenfb_refresh(info, (int)image->dx, (int)image->dy, (int)image->width, (int)image->height);
}

static void xenfb_copyarea(struct fb_info *p, const struct fb_copyarea *area)
{
	struct xenfb_info *info = static_cast<struct xenfb_info *>(p->par);
	sys_copyarea(p, area);
	xenfb_refresh(info, (int)area->dx, (int)area->dy, (int)area->width, (int)area->height);
}

static ssize_t xenfb_write(struct fb_info *p, const char __user *buf, size_t count, loff_t *ppos)
{
	struct xenfb_info *info = static_cast<struct xenfb_info *>(p->par);
	ssize_t res = fb_sys_write(p, buf, count, ppos);
	xenfb_refresh(info, 0, 0, info->page->width, info->page->height);
	return res;
}

static int xenfb_check_var(struct fb_var_screeninfo *var, struct fb_info *info)
{
	struct xenfb_info *xenfb_info = static_cast<struct xenfb_info *>(info->par);

	if (!xenfb_info->feature_resize) {
		if (var->xres == (u32)video[KPARAM_WIDTH] && var->yres == (u32)video[KPARAM_HEIGHT] &&
		    var->bits_per_pixel == xenfb_info->page->depth)
			return 0;
		return -EINVAL;
	}

	/* Can't resize past the initial width and height. */
	if (var->xres > (u32)video[KPARAM_WIDTH] || var->yres > (u32)video[KPARAM_HEIGHT])
		return -EINVAL;

	unsigned long required_mem_len = (unsigned long)var->xres * var->yres * xenfb_info->page->depth / 8;
	if (var->bits_per_pixel == xenfb_info->page->depth &&
	    var->xres <= info->fix.line_length / (XENFB_DEPTH / 8) &&
	    required_mem_len <= info->fix.smem_len) {
		var->xres_virtual = var->xres;
		var->yres_virtual = var->yres;
		return 0;
	}
	return -EINVAL;
}

static int xenfb_set_par(struct fb_info *info)
{
	struct xenfb_info *xenfb_info = static_cast<struct xenfb_info *>(info->par);
	unsigned long flags;

	spin_lock_irqsave(&xenfb_info->resize_lock, flags);
	xenfb_info->resize.type = XENFB_TYPE_RESIZE;
	xenfb_info->resize.width = (s32)info->var.xres;
	xenfb_info->resize.height = (s32)info->var.yres;
	xenfb_info->resize.stride = (s32)info->fix.line_length;
	xenfb_info->resize.depth = (s32)info->var.bits_per_pixel;
	xenfb_info->resize.offset = 0;
	xenfb_info->resize_dpy = 1;
	spin_unlock_irqrestore(&xenfb_info->resize_lock, flags);
	return 0;
}

/*
 * The last reference of the frame buffer is gone: its unregistration and
 * the last close of its files (with the mappings they hold). Only now can
 * no file, mapping or deferred flush reach the shadow memory, the colour
 * map or the driver's data, so they go here and not at removal.
 */
static void xenfb_destroy(struct fb_info *fb_info)
{
	struct xenfb_info *info = static_cast<struct xenfb_info *>(fb_info->par);

	fb_deferred_io_cleanup(fb_info);
	fb_dealloc_cmap(&fb_info->cmap);
	framebuffer_release(fb_info);
	xenfb_free(info);
}

/* Writable: deferred I/O installs and removes its mmap in the table. */
static constinit struct fb_ops xenfb_fb_ops = {
	.owner = THIS_MODULE,
	.fb_read = fb_sys_read,
	.fb_write = xenfb_write,
	.fb_check_var = xenfb_check_var,
	.fb_set_par = xenfb_set_par,
	.fb_setcolreg = xenfb_setcolreg,
	.fb_fillrect = xenfb_fillrect,
	.fb_copyarea = xenfb_copyarea,
	.fb_imageblit = xenfb_imageblit,
	.fb_destroy = xenfb_destroy,
};

static irqreturn_t xenfb_event_handler(int rq, void *dev_id)
{
	/* Events from the back end are not interpreted, only consumed. */
	struct xenfb_info *info = static_cast<struct xenfb_info *>(dev_id);
	struct xenfb_page *page = info->page;

	if (page->in_cons != page->in_prod) {
		info->page->in_cons = info->page->in_prod;
		notify_remote_via_irq(info->irq);
	}

	/* Flush the dirty rectangle a full ring held back. */
	xenfb_refresh(info, INT_MAX, INT_MAX, -INT_MAX, -INT_MAX);
	return IRQ_HANDLED;
}

static int xenfb_probe(struct xenbus_device *dev, const struct xenbus_device_id *id)
{
	struct fb_info *fb_info;
	int fb_size;
	int val;
	int ret = 0;

	struct xenfb_info *info = static_cast<struct xenfb_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
	if (info == nullptr) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating info structure");
		return -ENOMEM;
	}

	/* Limit the frame buffer to what the back end offers. */
	if (xenbus_scanf(XBT_NIL, dev->otherend, "videoram", "%d", &val) == 1 && val < video[KPARAM_MEM])
		video[KPARAM_MEM] = val;

	/*
	 * If the requested geometry does not fit, use the default; so does one
	 * without pixels, whose line length of 0 no line could be found by, and
	 * a memory size (the back end's "videoram" may be negative) whose bytes
	 * an int length cannot hold.
	 */
	const long mem_len = (long)video[KPARAM_MEM] * 1024 * 1024;
	if (mem_len > INT_MAX || video[KPARAM_WIDTH] <= 0 || video[KPARAM_HEIGHT] <= 0 ||
	    (long)video[KPARAM_WIDTH] * video[KPARAM_HEIGHT] * XENFB_DEPTH / 8 > mem_len) {
		video[KPARAM_WIDTH] = XENFB_WIDTH;
		video[KPARAM_HEIGHT] = XENFB_HEIGHT;
		fb_size = XENFB_DEFAULT_FB_LEN;
	} else {
		fb_size = (int)mem_len;
	}

	dev_set_drvdata(&dev->dev, info);
	info->xbdev = dev;
	info->irq = -1;
	info->x1 = info->y1 = INT_MAX;
	spin_lock_init(&info->dirty_lock);
	spin_lock_init(&info->resize_lock);

	info->fb = static_cast<unsigned char *>(vzalloc((unsigned long)fb_size));
	if (info->fb == nullptr)
		goto error_nomem;

	info->nr_pages = (fb_size + (int)PAGE_SIZE - 1) >> PAGE_SHIFT;

	info->gfns = static_cast<unsigned long *>(
		kcalloc((size_t)info->nr_pages, sizeof(unsigned long), GFP_KERNEL));
	if (!info->gfns)
		goto error_nomem;

	info->page = reinterpret_cast<struct xenfb_page *>(get_zeroed_page(GFP_KERNEL));
	if (!info->page)
		goto error_nomem;

	/* The palette lives in the driver's private area. */
	fb_info = framebuffer_alloc(sizeof(u32) * 256, nullptr);
	if (fb_info == nullptr)
		goto error_nomem;

	fb_info->pseudo_palette = fb_info->par;
	fb_info->par = info;

	fb_info->screen_base = reinterpret_cast<char *>(info->fb);

	fb_info->fbops = &xenfb_fb_ops;
	fb_info->var.xres_virtual = fb_info->var.xres = (u32)video[KPARAM_WIDTH];
	fb_info->var.yres_virtual = fb_info->var.yres = (u32)video[KPARAM_HEIGHT];
	fb_info->var.bits_per_pixel = XENFB_DEPTH;

	fb_info->var.red = (struct fb_bitfield){ 16, 8, 0 };
	fb_info->var.green = (struct fb_bitfield){ 8, 8, 0 };
	fb_info->var.blue = (struct fb_bitfield){ 0, 8, 0 };

	fb_info->var.activate = 0;	/* now */
	fb_info->var.height = (u32)-1;
	fb_info->var.width = (u32)-1;
	fb_info->var.vmode = FB_VMODE_NONINTERLACED;

	fb_info->fix.visual = FB_VISUAL_TRUECOLOR;
	fb_info->fix.line_length = fb_info->var.xres * XENFB_DEPTH / 8;
	fb_info->fix.smem_start = 0;
	fb_info->fix.smem_len = (u32)fb_size;
	strcpy(fb_info->fix.id, "xen");
	fb_info->fix.type = FB_TYPE_PACKED_PIXELS;
	fb_info->fix.accel = FB_ACCEL_NONE;

	fb_info->flags = FB_INFO_VIRTUAL;

	ret = fb_alloc_cmap(&fb_info->cmap, 256, 0);
	if (ret < 0) {
		framebuffer_release(fb_info);
		xenbus_dev_fatal(dev, ret, "fb_alloc_cmap");
		goto error;
	}

	fb_info->fbdefio = &xenfb_defio;
	fb_deferred_io_init(fb_info);

	xenfb_init_shared_page(info, fb_info);

	ret = xenfb_connect_backend(dev, info);
	if (ret < 0) {
		xenbus_dev_fatal(dev, ret, "xenfb_connect_backend");
		goto error_fb;
	}

	ret = register_framebuffer(fb_info);
	if (ret) {
		xenbus_dev_fatal(dev, ret, "register_framebuffer");
		goto error_fb;
	}
	info->fb_info = fb_info;

	xenfb_make_preferred_console();
	return 0;

error_fb:
	fb_deferred_io_cleanup(fb_info);
	fb_dealloc_cmap(&fb_info->cmap);
	framebuffer_release(fb_info);
	goto error;
error_nomem:
	ret = -ENOMEM;
	xenbus_dev_fatal(dev, ret, "allocating device memory");
error:
	xenfb_remove(dev);
	return ret;
}

/* The frame buffer's console becomes /dev/console, unless the command line chose one. */
static void xenfb_make_preferred_console(void)
{
	if (console_set_on_cmdline)
		return;

	struct console *c;
	console_lock();
	for_each_console(c) {
		if (!strcmp(c->name, "tty") && c->index == 0)
			break;
	}
	console_unlock();
	if (c) {
		unregister_console(c);
		c->flags |= CONSOLE_IS_DEVICE;
		c->flags &= (short)~CONSOLE_REPLAY;
		register_console(c);
	}
}

static int xenfb_resume(struct xenbus_device *dev)
{
	struct xenfb_info *info = static_cast<struct xenfb_info *>(dev_get_drvdata(&dev->dev));
	xenfb_disconnect_backend(info);
	xenfb_init_shared_page(info, info->fb_info);
	return xenfb_connect_backend(dev, info);
}

/* The driver's memory: the shared page, the frame array, the shadow memory and the info. */
static void xenfb_free(struct xenfb_info *info)
{
	free_page((unsigned long)info->page);
	kfree(info->gfns);
	vfree(info->fb);
	kfree(info);
}

static int xenfb_remove(struct xenbus_device *dev)
{
	struct xenfb_info *info = static_cast<struct xenfb_info *>(dev_get_drvdata(&dev->dev));

	xenfb_disconnect_backend(info);
	dev_set_drvdata(&dev->dev, nullptr);
	if (info->fb_info) {
		/*
		 * Files and mappings of the frame buffer may outlive this: its
		 * last reference frees it and the driver's memory
		 * (xenfb_destroy), perhaps right here.
		 */
		unregister_framebuffer(info->fb_info);
		return 0;
	}
	xenfb_free(info);
	return 0;
}

static unsigned long vmalloc_to_gfn(void *address)
{
	return pfn_to_gfn(vmalloc_to_pfn(address));
}

static void xenfb_init_shared_page(struct xenfb_info *info, struct fb_info *fb_info)
{
	int epd = (int)(PAGE_SIZE / sizeof(info->gfns[0]));

	for (int i = 0; i < info->nr_pages; i++)
		info->gfns[i] = vmalloc_to_gfn(info->fb + i * PAGE_SIZE);

	for (int i = 0; i * epd < info->nr_pages; i++)
		info->page->pd[i] = pfn_to_gfn(virt_to_pfn(&info->gfns[i * epd]));

	info->page->width = (s32)fb_info->var.xres;
	info->page->height = (s32)fb_info->var.yres;
	info->page->depth = (u8)fb_info->var.bits_per_pixel;
	info->page->line_length = fb_info->fix.line_length;
	info->page->mem_length = fb_info->fix.smem_len;
	info->page->in_cons = info->page->in_prod = 0;
	info->page->out_cons = info->page->out_prod = 0;
}

static int xenfb_connect_backend(struct xenbus_device *dev, struct xenfb_info *info)
{
	int ret, evtchn, irq;
	struct xenbus_transaction xbt;

	ret = xenbus_alloc_evtchn(dev, &evtchn);
	if (ret)
		return ret;
	irq = bind_evtchn_to_irqhandler((evtchn_port_t)evtchn, xenfb_event_handler, 0, dev->devicetype,
					info);
	if (irq < 0) {
		xenbus_free_evtchn(dev, evtchn);
		xenbus_dev_fatal(dev, irq, "bind_evtchn_to_irqhandler");
		return irq;
	}
again:
	ret = xenbus_transaction_start(&xbt);
	if (ret) {
		xenbus_dev_fatal(dev, ret, "starting transaction");
		goto unbind_irq;
	}
	ret = xenbus_printf(xbt, dev->nodename, "page-ref", "%lu",
			    pfn_to_gfn(virt_to_pfn(info->page)));
	if (!ret)
		ret = xenbus_printf(xbt, dev->nodename, "event-channel", "%u", evtchn);
	if (!ret)
		ret = xenbus_printf(xbt, dev->nodename, "protocol", "%s", "x86_64-abi");
	if (!ret)
		ret = xenbus_printf(xbt, dev->nodename, "feature-update", "1");
	if (ret) {
		xenbus_transaction_end(xbt, 1);
		xenbus_dev_fatal(dev, ret, "writing xenstore");
		goto unbind_irq;
	}
	ret = xenbus_transaction_end(xbt, 0);
	if (ret) {
		if (ret == -EAGAIN)
			goto again;
		xenbus_dev_fatal(dev, ret, "completing transaction");
		goto unbind_irq;
	}

	xenbus_switch_state(dev, XenbusStateInitialised);
	info->irq = irq;
	return 0;

unbind_irq:
	unbind_from_irqhandler((unsigned int)irq, info);
	return ret;
}

static void xenfb_disconnect_backend(struct xenfb_info *info)
{
	/* Prevent xenfb refresh. */
	info->update_wanted = 0;
	if (info->irq >= 0)
		unbind_from_irqhandler((unsigned int)info->irq, info);
	info->irq = -1;
}

static void xenfb_backend_changed(struct xenbus_device *dev, enum xenbus_state backend_state)
{
	struct xenfb_info *info = static_cast<struct xenfb_info *>(dev_get_drvdata(&dev->dev));
	int val;

	switch (backend_state) {
	case XenbusStateInitialising:
	case XenbusStateInitialised:
	case XenbusStateReconfiguring:
	case XenbusStateReconfigured:
	case XenbusStateUnknown:
		break;
	case XenbusStateInitWait:
		xenbus_switch_state(dev, XenbusStateConnected);
		break;
	case XenbusStateConnected:
		/* The back end may skip InitWait. */
		if (dev->state != XenbusStateConnected)
			xenbus_switch_state(dev, XenbusStateConnected);
		if (xenbus_scanf(XBT_NIL, info->xbdev->otherend, "request-update", "%d", &val) < 0)
			val = 0;
		if (val)
			info->update_wanted = 1;
		if (xenbus_scanf(XBT_NIL, dev->otherend, "feature-resize", "%d", &val) < 0)
			val = 0;
		info->feature_resize = val;
		break;
	case XenbusStateClosed:
		if (dev->state == XenbusStateClosed)
			break;
		[[fallthrough]];
	case XenbusStateClosing:
		xenbus_frontend_closed(dev);
		break;
	}
}

static const struct xenbus_device_id xenfb_ids[] = { { "vfb" }, { "" } };

struct xenbus_driver xenfb_driver = {
	.name = "vfb",
	.ids = xenfb_ids,
	.probe = xenfb_probe,
	.otherend_changed = xenfb_backend_changed,
	.remove = xenfb_remove,
	.resume = xenfb_resume,
};

static int __init xenfb_init(void)
{
	if (!xen_domain() || xen_initial_domain() || !xen_has_pv_devices())
		return -ENODEV;
	return __xenbus_register_frontend(&xenfb_driver, THIS_MODULE, "xen_fbfront");
}

/* Takes the driver off the front-end bus again. */
void xenfb_cleanup(void)
{
	xenbus_unregister_driver(&xenfb_driver);
}

device_initcall(xenfb_init);
