/*
 * The attribute files of a frame buffer's class device (fbN in "graphics"):
 * mode, mode list, depth, virtual size, panning, blanking, rotation,
 * suspend state and the backlight curve, read and changed without the
 * ioctl interface.
 *
 * Changes of the mode go through fb_set_var with FB_INFO_USEREVENT set, so
 * the console hears of them as of a user's request. Writers take the
 * console lock; "modes" and "state" also take the frame buffer's lock
 * (console lock first). "mode" and "modes" are read under the console
 * lock too: the list they walk is freed and replaced under it.
 */
#include <varno/fb_modes.h>
#include <varno/console.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/page.h>

namespace {

/* One line of "modes": origin letter, size, scan letter, rate. */
int mode_string(char *buf, size_t size, const struct fb_videomode *mode)
{
	char origin = 'U';
	if (mode->flag & FB_MODE_DETAILED)
		origin = 'D';
	if (mode->flag & FB_MODE_VESA)
		origin = 'V';
	if (mode->flag & FB_MODE_STANDARD)
		origin = 'S';

	char scan = 'p';
	if (mode->vmode & FB_VMODE_INTERLACED)
		scan = 'i';
	if (mode->vmode & FB_VMODE_DOUBLE)
		scan = 'd';

	return snprintf(buf, size, "%c:%dx%d%c-%d\n", origin, mode->xres, mode->yres, scan,
			mode->refresh);
}

struct fb_info *info_of(struct device *device)
{
	return static_cast<struct fb_info *>(dev_get_drvdata(device));
}

/*
 * Applies var as a user's request: forced, announced to the console layer.
 * The caller holds the console lock.
 */
int activate_locked(struct fb_info *info, struct fb_var_screeninfo *var)
{
	var->activate |= FB_ACT_FORCE;
	info->flags |= FB_INFO_USEREVENT;
	int err = fb_set_var(info, var);
	info->flags &= ~FB_INFO_USEREVENT;
	return err;
}

int activate(struct fb_info *info, struct fb_var_screeninfo *var)
{
	console_lock();
	int err = activate_locked(info, var);
	console_unlock();
	return err;
}

/* "X,Y": two numbers and the one character between them; -EINVAL without the second. */
int parse_pair(const char *buf, size_t count, u32 *x, u32 *y)
{
	char *last = nullptr;
	*x = simple_strtoul(buf, &last, 0);
	last++;
	if (static_cast<size_t>(last - buf) >= count)
		return -EINVAL;
	*y = simple_strtoul(last, &last, 0);
	return 0;
}

ssize_t store_bpp(struct device *device, struct device_attribute *attr, const char *buf,
		  size_t count)
{
	struct fb_info *info = info_of(device);
	struct fb_var_screeninfo var = info->var;
	char *last = nullptr;
	var.bits_per_pixel = simple_strtoul(buf, &last, 0);
	int err = activate(info, &var);
	return err ? err : count;
}

ssize_t show_bpp(struct device *device, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", info_of(device)->var.bits_per_pixel);
}

ssize_t store_blank(struct device *device, struct device_attribute *attr, const char *buf,
		    size_t count)
{
	struct fb_info *info = info_of(device);
	char *last = nullptr;
	int level = simple_strtoul(buf, &last, 0);
	console_lock();
	info->flags |= FB_INFO_USEREVENT;
	int err = fb_blank(info, level);
	info->flags &= ~FB_INFO_USEREVENT;
	console_unlock();
	return err < 0 ? err : count;
}

ssize_t show_blank(struct device *device, struct device_attribute *attr, char *buf)
{
	return 0;
}

/* "console" and "cursor" are accepted and do nothing. */
ssize_t store_nothing(struct device *device, struct device_attribute *attr, const char *buf,
		      size_t count)
{
	return 0;
}

ssize_t show_nothing(struct device *device, struct device_attribute *attr, char *buf)
{
	return 0;
}

ssize_t store_mode(struct device *device, struct device_attribute *attr, const char *buf,
		   size_t count)
{
	struct fb_info *info = info_of(device);
	char line[64];

	/*
	 * The mode list and the chosen mode change under the console lock
	 * (a "modes" write, the mode ioctls): it is held from the search to
	 * the choice, so the mode found is still in the list when it is
	 * applied and kept.
	 */
	console_lock();
	for (struct fb_modelist &m : ListView<struct fb_modelist, &fb_modelist::list>(info->modelist)) {
		size_t len = mode_string(line, sizeof(line), &m.mode);
		if (strncmp(line, buf, len > count ? len : count))
			continue;
		struct fb_var_screeninfo var = info->var;
		fb_videomode_to_var(&var, &m.mode);
		int err = activate_locked(info, &var);
		if (!err)
			info->mode = &m.mode;
		console_unlock();
		return err ? err : count;
	}
	console_unlock();
	return -EINVAL;
}

ssize_t show_mode(struct device *device, struct device_attribute *attr, char *buf)
{
	struct fb_info *info = info_of(device);
	/* The chosen mode is a node of the list, freed when the list is replaced. */
	console_lock();
	ssize_t n = info->mode ? mode_string(buf, PAGE_SIZE, info->mode) : 0;
	console_unlock();
	return n;
}

ssize_t store_modes(struct device *device, struct device_attribute *attr, const char *buf,
		    size_t count)
{
	struct fb_info *info = info_of(device);
	size_t n = count / sizeof(struct fb_videomode);

	if (n * sizeof(struct fb_videomode) != count)
		return -EINVAL;

	console_lock();
	if (!lock_fb_info(info)) {
		console_unlock();
		return -ENODEV;
	}

	LIST_HEAD(old_list);
	list_splice_init(&info->modelist, &old_list);
	/*
	 * As fb_videomode_to_modelist, but a record's name field is a user
	 * space value that no kernel code may follow: it is dropped.
	 */
	for (size_t i = 0; i < n; i++) {
		struct fb_videomode mode;
		memcpy(&mode, buf + i * sizeof(mode), sizeof(mode));
		mode.name = nullptr;
		if (fb_add_videomode(&mode, &info->modelist))
			break;
	}
	if (fb_new_modelist(info)) {
		fb_destroy_modelist(&info->modelist);
		list_splice(&old_list, &info->modelist);
	} else {
		/*
		 * info->mode points into the list being freed: keep it on the
		 * equal mode of the new list, or forget it.
		 */
		if (info->mode) {
			struct fb_var_screeninfo var = {};
			fb_videomode_to_var(&var, info->mode);
			info->mode = const_cast<struct fb_videomode *>(fb_match_mode(&var, &info->modelist));
		}
		fb_destroy_modelist(&old_list);
	}

	unlock_fb_info(info);
	console_unlock();
	return 0;
}

ssize_t show_modes(struct device *device, struct device_attribute *attr, char *buf)
{
	struct fb_info *info = info_of(device);
	char line[64];
	size_t len = 0;

	/* Against a "modes" write or a mode ioctl replacing or growing the list. */
	console_lock();
	for (struct fb_modelist &m : ListView<struct fb_modelist, &fb_modelist::list>(info->modelist)) {
		size_t n = mode_string(line, sizeof(line), &m.mode);
		if (len + n >= PAGE_SIZE)
			continue;
		memcpy(buf + len, line, n);
		len += n;
	}
	console_unlock();
	return len;
}

ssize_t store_virtual(struct device *device, struct device_attribute *attr, const char *buf,
		      size_t count)
{
	struct fb_info *info = info_of(device);
	struct fb_var_screeninfo var = info->var;
	if (parse_pair(buf, count, &var.xres_virtual, &var.yres_virtual))
		return -EINVAL;
	int err = activate(info, &var);
	return err ? err : count;
}

ssize_t show_virtual(struct device *device, struct device_attribute *attr, char *buf)
{
	struct fb_info *info = info_of(device);
	return snprintf(buf, PAGE_SIZE, "%d,%d\n", info->var.xres_virtual, info->var.yres_virtual);
}

ssize_t show_stride(struct device *device, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", info_of(device)->fix.line_length);
}

ssize_t store_rotate(struct device *device, struct device_attribute *attr, const char *buf,
		     size_t count)
{
	struct fb_info *info = info_of(device);
	struct fb_var_screeninfo var = info->var;
	char *last = nullptr;
	var.rotate = simple_strtoul(buf, &last, 0);
	int err = activate(info, &var);
	return err ? err : count;
}

ssize_t show_rotate(struct device *device, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", info_of(device)->var.rotate);
}

ssize_t store_pan(struct device *device, struct device_attribute *attr, const char *buf,
		  size_t count)
{
	struct fb_info *info = info_of(device);
	struct fb_var_screeninfo var = info->var;
	if (parse_pair(buf, count, &var.xoffset, &var.yoffset))
		return -EINVAL;
	console_lock();
	int err = fb_pan_display(info, &var);
	console_unlock();
	return err < 0 ? err : count;
}

ssize_t show_pan(struct device *device, struct device_attribute *attr, char *buf)
{
	struct fb_info *info = info_of(device);
	return snprintf(buf, PAGE_SIZE, "%d,%d\n", info->var.xoffset, info->var.yoffset);
}

ssize_t show_name(struct device *device, struct device_attribute *attr, char *buf)
{
	struct fb_info *info = info_of(device);
	/* The identifier fills its 16 bytes without a NUL when it is that long. */
	return snprintf(buf, PAGE_SIZE, "%.*s\n", static_cast<int>(sizeof(info->fix.id)),
			info->fix.id);
}

ssize_t store_fbstate(struct device *device, struct device_attribute *attr, const char *buf,
		      size_t count)
{
	struct fb_info *info = info_of(device);
	char *last = nullptr;
	u32 state = simple_strtoul(buf, &last, 0);

	console_lock();
	if (!lock_fb_info(info)) {
		console_unlock();
		return -ENODEV;
	}
	fb_set_suspend(info, static_cast<int>(state));
	unlock_fb_info(info);
	console_unlock();
	return count;
}

ssize_t show_fbstate(struct device *device, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", info_of(device)->state);
}

constexpr size_t BL_CURVE_LINE = 24; /* eight "xx" and their blanks, and the newline */

ssize_t store_bl_curve(struct device *device, struct device_attribute *attr, const char *buf,
		       size_t count)
{
	struct fb_info *info = info_of(device);
	u8 curve[sizeof(info->bl_curve)];

	if (!info->bl_dev)
		return -ENODEV;
	if (count != sizeof(curve) / 8 * BL_CURVE_LINE)
		return -EINVAL;

	for (size_t i = 0; i < sizeof(curve) / 8; i++) {
		u8 *c = &curve[i * 8];
		if (sscanf(&buf[i * BL_CURVE_LINE], "%2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx\n",
			   &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 8)
			return -EINVAL;
	}

	MutexGuard guard(info->bl_curve_mutex);
	memcpy(info->bl_curve, curve, sizeof(curve));
	return count;
}

ssize_t show_bl_curve(struct device *device, struct device_attribute *attr, char *buf)
{
	struct fb_info *info = info_of(device);
	ssize_t len = 0;

	if (!info->bl_dev)
		return -ENODEV;

	MutexGuard guard(info->bl_curve_mutex);
	for (size_t i = 0; i < sizeof(info->bl_curve); i += 8)
		len += scnprintf(buf + len, PAGE_SIZE - len, "%8ph\n", info->bl_curve + i);
	return len;
}

constinit const struct device_attribute device_attrs[] = {
	__ATTR(bits_per_pixel, 0644, show_bpp, store_bpp),
	__ATTR(blank, 0644, show_blank, store_blank),
	__ATTR(console, 0644, show_nothing, store_nothing),
	__ATTR(cursor, 0644, show_nothing, store_nothing),
	__ATTR(mode, 0644, show_mode, store_mode),
	__ATTR(modes, 0644, show_modes, store_modes),
	__ATTR(pan, 0644, show_pan, store_pan),
	__ATTR(virtual_size, 0644, show_virtual, store_virtual),
	__ATTR(name, 0444, show_name, nullptr),
	__ATTR(stride, 0444, show_stride, nullptr),
	__ATTR(rotate, 0644, show_rotate, store_rotate),
	__ATTR(state, 0644, show_fbstate, store_fbstate),
	__ATTR(bl_curve, 0644, show_bl_curve, store_bl_curve),
};

} // namespace

int fb_init_device(struct fb_info *fb_info)
{
	int i, error = 0;

	dev_set_drvdata(fb_info->dev, fb_info);
	fb_info->class_flag |= FB_ATTRS_CREATED;

	for (i = 0; i < static_cast<int>(ARRAY_SIZE(device_attrs)); i++) {
		error = device_create_file(fb_info->dev, &device_attrs[i]);
		if (error)
			break;
	}

	/* A frame buffer without its attribute files still works. */
	if (error) {
		while (--i >= 0)
			device_remove_file(fb_info->dev, &device_attrs[i]);
		fb_info->class_flag &= ~FB_ATTRS_CREATED;
	}
	return 0;
}

void fb_cleanup_device(struct fb_info *fb_info)
{
	if (!(fb_info->class_flag & FB_ATTRS_CREATED))
		return;
	for (const auto &attr : device_attrs)
		device_remove_file(fb_info->dev, &attr);
	fb_info->class_flag &= ~FB_ATTRS_CREATED;
}

void fb_bl_default_curve(struct fb_info *fb_info, u8 off, u8 min, u8 max)
{
	MutexGuard guard(fb_info->bl_curve_mutex);
	fb_info->bl_curve[0] = off;
	for (unsigned int i = 1; i < 8; i++)
		fb_info->bl_curve[i] = min;
	/* Entry 8 + j rises by (max - min) / 120 per step to max at entry 127. */
	for (unsigned int i = 8; i < sizeof(fb_info->bl_curve); i++)
		fb_info->bl_curve[i] = min + (max - min) * (i - 7) / 120;
}
EXPORT_SYMBOL(fb_bl_default_curve);
