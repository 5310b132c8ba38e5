/*
 * Touchscreen parameters from the firmware description of the input
 * device's parent: sizes, fuzz and maximum pressure override what the
 * driver set up; inversion and swapping of the axes are applied to every
 * position the driver reports through these helpers.
 */
#include <varno/input/touchscreen.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/property.h>

namespace {

/* The property's value, or the default when the firmware does not give it. */
bool touchscreen_get_prop_u32(struct device *dev, const char *property, unsigned int default_value,
			      unsigned int *value)
{
	// The result is read into a local first, and *value is written on both paths, so the caller
	// gets a usable number even when dev is null or the property is absent.
	u32 val;
	if (dev && device_property_read_u32(dev, property, &val) == 0) {
		*value = val;
		return true;
	}
	*value = default_value;
	return false;
}

// Both fields are overwritten together. A caller with a new value for one of them must pass the
// current value of the other, which the parser does through its defaults.
void touchscreen_set_params(struct input_dev *dev, unsigned long axis, int max, int fuzz)
{
	if (!test_bit(axis, dev->absbit)) {
		dev_warn(&dev->dev, "DT specifies parameters but the axis %lu is not set up\n", axis);
		return;
	}
	dev->absinfo[axis].maximum = max;
	dev->absinfo[axis].fuzz = fuzz;
}

void touchscreen_apply_prop_to_x_y(const struct touchscreen_properties *prop, unsigned int *x,
				   unsigned int *y)
{
	// The maxima belong to the axes before the swap, so inversion has to come first. With max_x
	// 799, invert_x and swap_x_y, the point (100, 50) becomes (699, 50) and is reported as (50,
	// 699).
	if (prop->invert_x)
		*x = prop->max_x - *x;
	if (prop->invert_y)
		*y = prop->max_y - *y;
	if (prop->swap_x_y) {
		unsigned int t = *x;
		*x = *y;
		*y = t;
	}
}

} // namespace

extern "C" {

void touchscreen_parse_properties(struct input_dev *input, bool multitouch,
				  struct touchscreen_properties *prop)
{
	struct device *dev = input->dev.parent;
	unsigned int maximum, fuzz;
	bool data_present;

	// A failed allocation shows as a null absinfo; the parser then returns and leaves prop
	// unwritten.
	input_alloc_absinfo(input);
	if (!input->absinfo)
		return;

	struct {
		unsigned int axis;
		const char *size, *fuzz;
		bool is_size; /* the property gives size (maximum + 1), not the maximum */
	} const axes[] = {
		{ multitouch ? (unsigned int)ABS_MT_POSITION_X : (unsigned int)ABS_X,
		  "touchscreen-size-x", "touchscreen-fuzz-x", true },
		{ multitouch ? (unsigned int)ABS_MT_POSITION_Y : (unsigned int)ABS_Y,
		  "touchscreen-size-y", "touchscreen-fuzz-y", true },
		{ multitouch ? (unsigned int)ABS_MT_PRESSURE : (unsigned int)ABS_PRESSURE,
		  "touchscreen-max-pressure", "touchscreen-fuzz-pressure", false },
	};
	for (const auto &a : axes) {
		struct input_absinfo *info = &input->absinfo[a.axis];
		// The default is put in the property's own unit so that the later subtraction restores it:
		// a maximum of 1023 becomes 1024 and then 1023 again, while a firmware size of 800 gives
		// 799.
		unsigned int def_max = (unsigned int)info->maximum + (a.is_size ? 1 : 0);
		data_present = touchscreen_get_prop_u32(dev, a.size, def_max, &maximum);
		// The |= keeps the second read from being skipped, since fuzz has to be filled whichever
		// property was found.
		data_present |= touchscreen_get_prop_u32(dev, a.fuzz, (unsigned int)info->fuzz, &fuzz);
		if (data_present)
			touchscreen_set_params(input, a.axis, (int)maximum - (a.is_size ? 1 : 0),
					       (int)fuzz);
	}

	if (!prop)
		return;

	unsigned int ax = multitouch ? ABS_MT_POSITION_X : ABS_X;
	unsigned int ay = multitouch ? ABS_MT_POSITION_Y : ABS_Y;
	// Taken after the firmware's sizes are applied and before the swap below, as the inversion
	// works on unswapped coordinates.
	prop->max_x = (unsigned int)input->absinfo[ax].maximum;
	prop->max_y = (unsigned int)input->absinfo[ay].maximum;
	prop->invert_x = dev && device_property_present(dev, "touchscreen-inverted-x");
	prop->invert_y = dev && device_property_present(dev, "touchscreen-inverted-y");
	prop->swap_x_y = dev && device_property_present(dev, "touchscreen-swapped-x-y");

	// Positions leave the helpers swapped, so the ranges that user space sees for the two axes
	// must change places as well.
	if (prop->swap_x_y) {
		struct input_absinfo t = input->absinfo[ax];
		input->absinfo[ax] = input->absinfo[ay];
		input->absinfo[ay] = t;
	}
}
EXPORT_SYMBOL(touchscreen_parse_properties);

void touchscreen_set_mt_pos(struct input_mt_pos *pos, const struct touchscreen_properties *prop,
			    unsigned int x, unsigned int y)
{
	touchscreen_apply_prop_to_x_y(prop, &x, &y);
	pos->x = (s16)x;
	pos->y = (s16)y;
}
EXPORT_SYMBOL(touchscreen_set_mt_pos);

void touchscreen_report_pos(struct input_dev *input, const struct touchscreen_properties *prop,
			    unsigned int x, unsigned int y, bool multitouch)
{
	touchscreen_apply_prop_to_x_y(prop, &x, &y);
	input_report_abs(input, multitouch ? ABS_MT_POSITION_X : ABS_X, (int)x);
	input_report_abs(input, multitouch ? ABS_MT_POSITION_Y : ABS_Y, (int)y);
}
EXPORT_SYMBOL(touchscreen_report_pos);

} // extern "C"
