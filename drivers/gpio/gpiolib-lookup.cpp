/*
 * Consumers' lines by function name and index: board code's lookup tables
 * map a device and a function to a chip label and line offset; the line
 * found is requested with the function's name and configured as asked.
 * Managed and array forms sit on the same lookup.
 *
 * Firmware descriptions (ACPI) come first once the ACPI interpreter exists;
 * until then no device has a companion and the tables answer alone.
 */
#include "gpiolib.h"
#include <varno/gpio/machine.h>
#include <varno/gpio/consumer.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fwnode.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/bug.h>

namespace {

// A lookup walks one shared list of tables under one mutex, picks the device's table, then the
// entry, then the chip, and hands back a descriptor plus the entry's mode flags. The plain getter
// then requests the descriptor, applies the flags and sets the direction, undoing the request if
// that fails. The array, optional and managed getters are layers over that one path. Errors travel
// as ERR_PTR codes, and -ENOENT alone means that no line is described, which the optional forms
// turn into a null pointer. Managed forms keep the pointer in a device resource whose release
// function puts the line or array back.
LIST_HEAD(gpio_lookup_list);
DEFINE_MUTEX(gpio_lookup_lock);

/*
 * The device's table. The caller holds gpio_lookup_lock until it is done
 * with the entries: board code may remove (and free) a table at any time.
 */
struct gpiod_lookup_table *gpiod_find_lookup_table(struct device *dev)
{
	// A null device is allowed: it selects a table whose dev_id is also null.
	const char *dev_id = dev ? dev_name(dev) : nullptr;
	struct gpiod_lookup_table *table;

	list_for_each_entry(table, &gpio_lookup_list, list) {
		// Names are compared only when both exist. Otherwise the pointer comparison below succeeds
		// just when both are null, so a table without a dev_id never serves a named device.
		if (table->dev_id && dev_id) {
			if (!strcmp(table->dev_id, dev_id))
				return table;
		} else if (dev_id == table->dev_id) {
			return table;
		}
	}
	return nullptr;
}

int gpiochip_match_name(struct gpio_chip *chip, void *data)
{
	// The data is the chip_label of a table entry. A chip without a label matches nothing, and the
	// test also keeps strcmp() from reading a null pointer.
	return chip->label && !strcmp(chip->label, static_cast<const char *>(data));
}

// Must run under gpio_lookup_lock. The first entry that fits index and name decides the result,
// even when it leads to an error; later entries are not tried. *flags is written only on the way
// to a descriptor, so the caller has to initialise it.
struct gpio_desc *gpiod_find_locked(struct device *dev, const char *con_id, unsigned int idx,
				    enum gpio_lookup_flags *flags)
{
	// The answer when there is no table or no fitting entry. Keep it distinct from the errors
	// below, since optional() treats this code as "no such line".
	struct gpio_desc *desc = static_cast<struct gpio_desc *>(ERR_PTR(-ENOENT));
	struct gpiod_lookup_table *table = gpiod_find_lookup_table(dev);
	if (!table)
		return desc;

	// The table has no length: an entry with a null chip_label ends it, and the walk relies on
	// that terminator.
	for (struct gpiod_lookup *p = &table->table[0]; p->chip_label; p++) {
		if (p->idx != idx)
			continue;
		/* An entry of a named function serves that name only. */
		if (p->con_id && (!con_id || strcmp(p->con_id, con_id)))
			continue;
		struct gpio_chip *chip = gpiochip_find(const_cast<char *>(p->chip_label), gpiochip_match_name);
		// The line is described but its chip is not registered. -ENODEV passes through optional(),
		// so even an optional getter reports this case.
		if (!chip) {
			dev_err(dev, "cannot find GPIO chip %s\n", p->chip_label);
			return static_cast<struct gpio_desc *>(ERR_PTR(-ENODEV));
		}
		// Offsets count from zero: a chip with 32 lines accepts 0 to 31, and 32 is refused here.
		if (chip->ngpio <= p->chip_hwnum) {
			dev_err(dev, "requested GPIO %d is out of range [0..%d] for chip %s\n", (int)idx,
				chip->ngpio, chip->label);
			return static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
		}
		desc = gpiochip_get_desc(chip, p->chip_hwnum);
		*flags = p->flags;
		return desc;
	}
	return desc;
}

// Holds the lock across the whole walk. The entry's flags are copied out before the unlock, so
// nothing returned here points into a table that may be freed afterwards.
struct gpio_desc *gpiod_find(struct device *dev, const char *con_id, unsigned int idx,
			     enum gpio_lookup_flags *flags)
{
	mutex_lock(&gpio_lookup_lock);
	struct gpio_desc *desc = gpiod_find_locked(dev, con_id, idx, flags);
	mutex_unlock(&gpio_lookup_lock);
	return desc;
}

// Counts exact matches: a named function counts entries of that name, and a null con_id counts
// unnamed ones. The lookup is wider, as an unnamed entry there also serves a named request. For
// entries "reset", "reset" and one unnamed, "reset" gives 2 and null gives 1.
int dt_gpio_count(struct device *dev, const char *con_id)
{
	int count = 0;

	mutex_lock(&gpio_lookup_lock);
	struct gpiod_lookup_table *table = gpiod_find_lookup_table(dev);
	for (struct gpiod_lookup *p = table ? &table->table[0] : nullptr; p && p->chip_label; p++) {
		if ((con_id && p->con_id && !strcmp(con_id, p->con_id)) || (!con_id && !p->con_id))
			count++;
	}
	mutex_unlock(&gpio_lookup_lock);
	// Zero becomes -ENOENT, so callers get either a positive count or an error, never an empty
	// result.
	return count ? count : -ENOENT;
}

void devm_gpiod_release(struct device *, void *res)
{
	// The resource holds a pointer to the descriptor, not the descriptor itself, hence the extra
	// dereference here and in the match function.
	gpiod_put(*static_cast<struct gpio_desc **>(res));
}

int devm_gpiod_match(struct device *, void *res, void *data)
{
	return *static_cast<struct gpio_desc **>(res) == data;
}

void devm_gpiod_release_array(struct device *, void *res)
{
	gpiod_put_array(*static_cast<struct gpio_descs **>(res));
}

int devm_gpiod_match_array(struct device *, void *res, void *data)
{
	return *static_cast<struct gpio_descs **>(res) == data;
}

// Maps -ENOENT to null and passes valid pointers and other errors through, so callers of optional
// forms must still test with IS_ERR().
template <typename T> T *optional(T *got)
{
	return IS_ERR(got) && PTR_ERR(got) == -ENOENT ? nullptr : got;
}

} // namespace

extern "C" {

// Links the caller's table itself, without a copy, so it must stay alive until it is removed.
// Tables go to the tail: of two for the same device, the one added first is found.
void gpiod_add_lookup_table(struct gpiod_lookup_table *table)
{
	mutex_lock(&gpio_lookup_lock);
	list_add_tail(&table->list, &gpio_lookup_list);
	mutex_unlock(&gpio_lookup_lock);
}

void gpiod_remove_lookup_table(struct gpiod_lookup_table *table)
{
	// Taking the lock waits for a running lookup to finish, so the caller may free the table once
	// this returns.
	mutex_lock(&gpio_lookup_lock);
	list_del(&table->list);
	mutex_unlock(&gpio_lookup_lock);
}

// The mode bits are only ever added here, never cleared. They go in before the direction call so
// that it already finds them on the descriptor.
int gpiod_configure_flags(struct gpio_desc *desc, const char *con_id, unsigned long lflags,
			  enum gpiod_flags dflags)
{
	if (lflags & GPIO_ACTIVE_LOW)
		set_bit(DESC_ACTIVE_LOW, &desc->flags);
	if (lflags & GPIO_OPEN_DRAIN)
		set_bit(DESC_OPEN_DRAIN, &desc->flags);
	if (lflags & GPIO_OPEN_SOURCE)
		set_bit(DESC_OPEN_SOURCE, &desc->flags);
	// Without an explicit direction the line keeps the one it has, and that counts as success.
	if (!(dflags & GPIOD_FLAGS_BIT_DIR_SET)) {
		pr_debug("no flags found for %s\n", con_id);
		return 0;
	}
	if (dflags & GPIOD_FLAGS_BIT_DIR_OUT)
		return gpiod_direction_output(desc, dflags & GPIOD_FLAGS_BIT_DIR_VAL);
	return gpiod_direction_input(desc);
}

// On success the caller owns the requested line and gives it back with gpiod_put(). No path
// returns null; failures are ERR_PTR codes.
struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx, enum gpiod_flags flags)
{
	enum gpio_lookup_flags lookupflags = GPIO_ACTIVE_HIGH;

	dev_dbg(dev, "GPIO lookup for consumer %s\n", con_id);
	dev_dbg(dev, "using lookup tables for GPIO lookup\n");
	struct gpio_desc *desc = gpiod_find(dev, con_id, idx, &lookupflags);
	if (IS_ERR(desc)) {
		dev_dbg(dev, "lookup for GPIO %s failed\n", con_id);
		return desc;
	}
	int status = gpiod_request(desc, con_id);
	if (status < 0)
		return static_cast<struct gpio_desc *>(ERR_PTR(status));
	status = gpiod_configure_flags(desc, con_id, lookupflags, flags);
	if (status < 0) {
		dev_dbg(dev, "setup of GPIO %s failed\n", con_id);
		// The request has already succeeded, so the line must be put back or it would stay taken
		// with no owner.
		gpiod_put(desc);
		return static_cast<struct gpio_desc *>(ERR_PTR(status));
	}
	return desc;
}
EXPORT_SYMBOL_GPL(gpiod_get_index);

struct gpio_desc *gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return gpiod_get_index(dev, con_id, 0, flags);
}
EXPORT_SYMBOL_GPL(gpiod_get);

struct gpio_desc *gpiod_get_optional(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return gpiod_get_index_optional(dev, con_id, 0, flags);
}
EXPORT_SYMBOL_GPL(gpiod_get_optional);

struct gpio_desc *gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index,
					   enum gpiod_flags flags)
{
	return optional(gpiod_get_index(dev, con_id, index, flags));
}
EXPORT_SYMBOL_GPL(gpiod_get_index_optional);

int gpiod_count(struct device *dev, const char *con_id)
{
	return dt_gpio_count(dev, con_id);
}
EXPORT_SYMBOL_GPL(gpiod_count);

// Gets indexes 0 to count - 1, so the entries of a function must be numbered from zero without
// gaps. With indexes 0 and 2 the count is 2, and asking for index 1 fails the whole call with
// -ENOENT.
struct gpio_descs *gpiod_get_array(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	int count = gpiod_count(dev, con_id);
	if (count < 0)
		return static_cast<struct gpio_descs *>(ERR_PTR(count));
	// One block holds the header and the pointers behind it: for three lines, the struct plus
	// three pointers. A single kfree() therefore releases it all.
	auto *descs = static_cast<struct gpio_descs *>(
		kzalloc(sizeof(struct gpio_descs) + sizeof(struct gpio_desc *) * (size_t)count, GFP_KERNEL));
	if (!descs)
		return static_cast<struct gpio_descs *>(ERR_PTR(-ENOMEM));
	// ndescs grows only after a line has been obtained and stored, so on failure gpiod_put_array()
	// puts exactly the lines held so far.
	for (descs->ndescs = 0; descs->ndescs < (unsigned int)count;) {
		struct gpio_desc *desc = gpiod_get_index(dev, con_id, descs->ndescs, flags);
		if (IS_ERR(desc)) {
			gpiod_put_array(descs);
			return static_cast<struct gpio_descs *>(ERR_PTR(PTR_ERR(desc)));
		}
		descs->desc[descs->ndescs] = desc;
		descs->ndescs++;
	}
	return descs;
}
EXPORT_SYMBOL_GPL(gpiod_get_array);

struct gpio_descs *gpiod_get_array_optional(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return optional(gpiod_get_array(dev, con_id, flags));
}
EXPORT_SYMBOL_GPL(gpiod_get_array_optional);

// Takes a real array: null or an ERR_PTR would be dereferenced. The array is freed too and must
// not be used afterwards.
void gpiod_put_array(struct gpio_descs *descs)
{
	for (unsigned int i = 0; i < descs->ndescs; i++)
		gpiod_put(descs->desc[i]);
	kfree(descs);
}
EXPORT_SYMBOL_GPL(gpiod_put_array);

struct gpio_desc *fwnode_get_named_gpiod(struct fwnode_handle *fwnode, const char *propname)
{
	if (!fwnode)
		return static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
	/* Only firmware (ACPI) nodes name lines, and none exists without the interpreter. */
	return static_cast<struct gpio_desc *>(ERR_PTR(-ENODEV));
}
EXPORT_SYMBOL_GPL(fwnode_get_named_gpiod);

/* ---- managed forms ---- */

struct gpio_desc *devm_gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx,
				       enum gpiod_flags flags)
{
	// The resource is allocated before the line is taken, so running out of memory leaves no line
	// to undo.
	auto **dr = static_cast<struct gpio_desc **>(
		devres_alloc(devm_gpiod_release, sizeof(struct gpio_desc *), GFP_KERNEL));
	if (!dr)
		return static_cast<struct gpio_desc *>(ERR_PTR(-ENOMEM));
	struct gpio_desc *desc = gpiod_get_index(dev, con_id, idx, flags);
	if (IS_ERR(desc)) {
		devres_free(dr);
		return desc;
	}
	*dr = desc;
	// From here the device owns the line and releases it through devm_gpiod_release(). Give it
	// back early with devm_gpiod_put(), not gpiod_put(), or it would be put twice.
	devres_add(dev, dr);
	return desc;
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_index);

struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return devm_gpiod_get_index(dev, con_id, 0, flags);
}
EXPORT_SYMBOL_GPL(devm_gpiod_get);

struct gpio_desc *devm_gpiod_get_optional(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return optional(devm_gpiod_get_index(dev, con_id, 0, flags));
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_optional);

struct gpio_desc *devm_gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index,
						enum gpiod_flags flags)
{
	return optional(devm_gpiod_get_index(dev, con_id, index, flags));
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_index_optional);

struct gpio_desc *devm_get_gpiod_from_child(struct device *dev, const char *con_id, struct fwnode_handle *child)
{
	static const char *const suffixes[] = { "gpios", "gpio" };
	char prop_name[32];
	struct gpio_desc *desc = static_cast<struct gpio_desc *>(ERR_PTR(-ENOENT));

	auto **dr = static_cast<struct gpio_desc **>(
		devres_alloc(devm_gpiod_release, sizeof(struct gpio_desc *), GFP_KERNEL));
	if (!dr)
		return static_cast<struct gpio_desc *>(ERR_PTR(-ENOMEM));
	// For con_id "reset" this tries "reset-gpios", then "reset-gpio"; for null, the bare suffixes.
	// Only -ENOENT moves on to the next spelling, so any other error ends the search at once.
	for (const char *suffix : suffixes) {
		if (con_id)
			snprintf(prop_name, sizeof(prop_name), "%s-%s", con_id, suffix);
		else
			snprintf(prop_name, sizeof(prop_name), "%s", suffix);
		desc = fwnode_get_named_gpiod(child, prop_name);
		if (!IS_ERR(desc) || PTR_ERR(desc) != -ENOENT)
			break;
	}
	if (IS_ERR(desc)) {
		devres_free(dr);
		return desc;
	}
	*dr = desc;
	devres_add(dev, dr);
	return desc;
}
EXPORT_SYMBOL_GPL(devm_get_gpiod_from_child);

struct gpio_descs *devm_gpiod_get_array(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	auto **dr = static_cast<struct gpio_descs **>(
		devres_alloc(devm_gpiod_release_array, sizeof(struct gpio_descs *), GFP_KERNEL));
	if (!dr)
		return static_cast<struct gpio_descs *>(ERR_PTR(-ENOMEM));
	struct gpio_descs *descs = gpiod_get_array(dev, con_id, flags);
	if (IS_ERR(descs)) {
		devres_free(dr);
		return descs;
	}
	*dr = descs;
	devres_add(dev, dr);
	return descs;
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_array);

struct gpio_descs *devm_gpiod_get_array_optional(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return optional(devm_gpiod_get_array(dev, con_id, flags));
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_array_optional);

void devm_gpiod_put(struct device *dev, struct gpio_desc *desc)
{
	// The call inside WARN_ON() does the work: it finds the resource holding this descriptor and
	// runs its release. The warning fires if the device holds no such resource.
	WARN_ON(devres_release(dev, devm_gpiod_release, devm_gpiod_match, desc));
}
EXPORT_SYMBOL_GPL(devm_gpiod_put);

void devm_gpiod_put_array(struct device *dev, struct gpio_descs *descs)
{
	WARN_ON(devres_release(dev, devm_gpiod_release_array, devm_gpiod_match_array, descs));
}
EXPORT_SYMBOL_GPL(devm_gpiod_put_array);

} // extern "C"
