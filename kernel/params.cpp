/*
 * Typed parameters: the name=value tokenizer shared by every option pass,
 * the table lookup, and the operations of the standard value types.
 */
#include <varno/moduleparam.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/ctype.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/irqflags.h>
#include <varno/cmdline.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>

/* Every get operation writes into a buffer of this size. */
#define PARAM_BUF_SIZE 4096

/*
 * Serialises setting parameters. A set operation may sleep (a charp copy
 * allocates), so this is a mutex. Built-in parameters share it; a module's
 * parameters will take the module's own lock.
 */
static DEFINE_MUTEX(param_lock);

/* Copies of charp values made once the slab allocator is up. */
struct kmalloced_param {
	// Links the copy into kmalloced_params, under kmalloced_params_lock.
	struct list_head list;
	// The text follows the list header in the same allocation. A charp variable points here, so
	// this address is also the key by which maybe_kfree_parameter finds the header again.
	char val[];
};
static LIST_HEAD(kmalloced_params);
static DEFINE_SPINLOCK(kmalloced_params_lock);

// mod is ignored. parse_one holds this mutex around each set operation, so a set operation must
// not take it again.
extern "C" void kernel_param_lock(struct module *mod)
{
	mutex_lock(&param_lock);
}

extern "C" void kernel_param_unlock(struct module *mod)
{
	mutex_unlock(&param_lock);
}

static char dash2underscore(char c)
{
	return c == '-' ? '_' : c;
}

// Compares exactly n bytes, with '-' and '_' counting as equal. It does not stop at a terminator
// by itself, so the caller picks n such that a mismatch or the end of both strings comes first.
extern "C" bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	}
	return true;
}

// The extra byte takes in the terminator of a, so a prefix is no match: "pan" against "panic"
// fails when '\0' meets 'i'. A shorter b fails the same way at its own terminator, before anything
// past it is read. "panic-on-warn" does match "panic_on_warn".
extern "C" bool parameq(const char *a, const char *b)
{
	return parameqn(a, b, strlen(a) + 1);
}

static void param_check_unsafe(const struct kernel_param *kp)
{
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_warn("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
}

// Handles one argument: the first table entry with a matching name decides the result, and
// handle_unknown sees only names that the table does not hold.
static int parse_one(char *param, char *val, const char *doing,
		     const struct kernel_param *params, unsigned int num_params,
		     s16 min_level, s16 max_level, void *arg, parse_unknown_fn handle_unknown)
{
	for (unsigned int i = 0; i < num_params; i++) {
		const struct kernel_param *kp = &params[i];
		int err;

		if (!parameq(param, kp->name))
			continue;
		// A known parameter outside the level range counts as success. It is neither set nor
		// reported as unknown, so several passes with different ranges can run over the same
		// options.
		if (kp->level < min_level || kp->level > max_level)
			return 0;
		// Only operations with the NOARG flag get a null val; others, such as param_set_charp, use
		// the pointer without testing it.
		if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		pr_debug("handling %s with %p\n", param, (void *)kp->ops->set);
		kernel_param_lock(kp->mod);
		// The taint comes before the set operation, so it stays even when the value is then
		// refused.
		param_check_unsafe(kp);
		err = kp->ops->set(val, kp);
		kernel_param_unlock(kp->mod);
		return err;
	}

	if (handle_unknown) {
		pr_debug("doing %s: %s='%s'\n", doing, param, val);
		return handle_unknown(param, val, doing, arg);
	}
	pr_debug("Unknown argument '%s'\n", param);
	return -ENOENT;
}

/*
 * Cuts the next argument out of args in place: *param is its name, *val its
 * value (null without "="). Double quotes group blanks and are removed.
 * Returns the start of the following argument.
 */
extern "C" char *next_arg(char *args, char **param, char **val)
{
	// equals doubles as the "not found" mark: 0 means no separator yet, which is why a leading "="
	// cannot be one.
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;
	char *next;

	// Here the quote opens the whole argument. For "foo=a b" in quotes, the scan passes the inner
	// blank, the name becomes foo, and the closing quote is cut from the value further down.
	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		/* An "=" in first position belongs to the name. */
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		// Here only the value is quoted, as in foo="a b": the pointer steps over the opening quote
		// and the closing one becomes the terminator. Quotes in the middle of a value stay in the
		// text.
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	// i is unsigned, so without the test for 0 a lone quote would make i - 1 wrap to a huge index.
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	// The blank becomes the terminator of the name or value. At the end of the text, next stays on
	// the existing terminator, which is what ends the loop in parse_args.
	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		next = args + i;
	}
	return skip_spaces(next);
}

// Cuts args up in place, so the text must be writable. Returns null when all went well, the text
// after a bare "--", or an ERR_PTR code. A bad argument does not stop the pass.
extern "C" char *parse_args(const char *doing, char *args, const struct kernel_param *params,
			    unsigned int num, s16 min_level, s16 max_level, void *arg,
			    parse_unknown_fn unknown)
{
	char *param, *val, *err = nullptr;

	args = skip_spaces(args);
	if (!*args)
		return nullptr;
	pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);

	while (*args) {
		bool irq_was_disabled;
		int ret;

		args = next_arg(args, &param, &val);
		/* A bare "--" ends the options; the rest belongs to the caller. */
		if (!val && strcmp(param, "--") == 0)
			return err ? err : args;

		// Remembered so that an option whose handler turns interrupts on too early can be named in
		// the log.
		irq_was_disabled = irqs_disabled();
		ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			// Continues the while loop, not the switch, so a good argument leaves an earlier error
			// in place.
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
			break;
		}
		// A later failure replaces an earlier one, so the caller learns the last error.
		err = (char *)ERR_PTR(ret);
	}
	return err;
}

/* Integer types: strict conversion with base detection, printed without a newline. */
#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                       \
	extern "C" int param_set_##name(const char *val, const struct kernel_param *kp) \
	{                                                                      \
		return strtolfn(val, 0, (type *)kp->arg);                      \
	}                                                                      \
	extern "C" int param_get_##name(char *buffer, const struct kernel_param *kp) \
	{                                                                      \
		return scnprintf(buffer, PARAM_BUF_SIZE, format, *((type *)kp->arg)); \
	}                                                                      \
	extern "C" const struct kernel_param_ops param_ops_##name = {          \
		0, param_set_##name, param_get_##name, nullptr,                \
	}

// Base 0 lets the prefix choose, so "0x10" stores 16. The converter matches the width of the type,
// so "256" for a byte is an error and does not wrap to 0.
STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8);
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16);
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint);
STANDARD_PARAM_DEF(long, long, "%li", kstrtol);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul);
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull);

static void *kmalloc_parameter(size_t size)
{
	struct kmalloced_param *p = (struct kmalloced_param *)kmalloc(sizeof(*p) + size, GFP_KERNEL);

	if (!p)
		return nullptr;
	// The allocation may sleep and so has to be finished before the spinlock is taken.
	spin_lock(&kmalloced_params_lock);
	list_add(&p->list, &kmalloced_params);
	spin_unlock(&kmalloced_params_lock);
	return p->val;
}

/* Frees a charp value only when it is one of our copies; text of the command line stays. */
static void maybe_kfree_parameter(void *param)
{
	struct kmalloced_param *p;

	spin_lock(&kmalloced_params_lock);
	list_for_each_entry(p, &kmalloced_params, list) {
		// The match is by address, so a null pointer or command line text finds no entry and
		// nothing is freed.
		if (p->val == param) {
			list_del(&p->list);
			kfree(p);
			// The loop must end here, since its next step would read the list link inside the
			// freed entry.
			break;
		}
	}
	spin_unlock(&kmalloced_params_lock);
}

extern "C" int param_set_charp(const char *val, const struct kernel_param *kp)
{
	char **slot = (char **)kp->arg;
	// Looking one byte past the limit tells a string of exactly the maximum length from a longer
	// one without scanning all of it.
	size_t len = strnlen(val, MAX_CHARP_PARAM_LEN + 1);

	if (len > MAX_CHARP_PARAM_LEN) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}

	// Comes after the length check, so a value that is too long leaves the old one in place. From
	// here on the old copy is gone, and a failed allocation leaves the variable null.
	maybe_kfree_parameter(*slot);

	/* Before the slab allocator the text is the command line itself, which is kept. */
	if (slab_is_available()) {
		*slot = (char *)kmalloc_parameter(len + 1);
		if (!*slot)
			return -ENOMEM;
		memcpy(*slot, val, len + 1);
	} else {
		*slot = const_cast<char *>(val);
	}
	return 0;
}

extern "C" int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PARAM_BUF_SIZE, "%s", *((char **)kp->arg));
}

// arg is the address of the pointer variable, not of the text.
extern "C" void param_free_charp(void *arg)
{
	maybe_kfree_parameter(*((char **)arg));
}

extern "C" const struct kernel_param_ops param_ops_charp = {
	0, param_set_charp, param_get_charp, param_free_charp,
};

extern "C" int param_set_bool(const char *val, const struct kernel_param *kp)
{
	/* A bare name means true. */
	if (!val)
		val = "1";
	return kstrtobool(val, (bool *)kp->arg);
}

extern "C" int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PARAM_BUF_SIZE, "%c", *(bool *)kp->arg ? 'Y' : 'N');
}

// The NOARG flag is what lets parse_one pass on the null val that param_set_bool turns into "1".
extern "C" const struct kernel_param_ops param_ops_bool = {
	KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool, nullptr,
};

/* Parses into a scratch bool, so the variable is untouched on error. */
static int parse_bool_into(const char *val, const struct kernel_param *kp, bool *out)
{
	// The copy keeps the name and the other fields while arg is redirected to out.
	struct kernel_param scratch = *kp;

	scratch.arg = out;
	return param_set_bool(val, &scratch);
}

extern "C" int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool *var = (bool *)kp->arg;
	bool new_value;
	int err = parse_bool_into(val, kp, &new_value);

	if (err)
		return err;
	/* Once on, it stays on. */
	if (!new_value && *var)
		return -EROFS;
	// Turning on is accepted even when already on, and "off" while still off succeeds without a
	// write.
	if (new_value)
		*var = true;
	return 0;
}

extern "C" const struct kernel_param_ops param_ops_bool_enable_only = {
	KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only, param_get_bool, nullptr,
};

// Stores the opposite of what was given, and param_get_invbool inverts again, so a reader sees the
// value as it was set.
extern "C" int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool value;
	int err = parse_bool_into(val, kp, &value);

	if (err == 0)
		*(bool *)kp->arg = !value;
	return err;
}

extern "C" int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PARAM_BUF_SIZE, "%c", *(bool *)kp->arg ? 'N' : 'Y');
}

// Without the NOARG flag, parse_one refuses a bare name for this type.
extern "C" const struct kernel_param_ops param_ops_invbool = {
	0, param_set_invbool, param_get_invbool, nullptr,
};

// Accepts boolean text but stores 0 or 1 in an int, so param_get_int prints a digit and not Y or
// N.
extern "C" int param_set_bint(const char *val, const struct kernel_param *kp)
{
	bool value;
	int err = parse_bool_into(val, kp, &value);

	if (err == 0)
		*(int *)kp->arg = value;
	return err;
}

extern "C" const struct kernel_param_ops param_ops_bint = {
	KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int, nullptr,
};

extern "C" int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;

	// The + 1 counts the terminator: with maxlen 8, seven characters fit and eight are refused.
	// This check is what bounds the strcpy below.
	if (strnlen(val, kps->maxlen) + 1 > kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

extern "C" int param_get_string(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;

	// The smaller of the two sizes limits the copy, so neither the stored string's buffer nor the
	// output page is overrun.
	return (int)strlcpy(buffer, kps->string, min_t(size_t, kps->maxlen, PARAM_BUF_SIZE));
}

extern "C" const struct kernel_param_ops param_ops_string = {
	0, param_set_copystring, param_get_string, nullptr,
};

// Splits the value at commas and hands each piece to the element type's set. For "1,2" the first
// round stores "1" and steps over the comma, the second stores "2" and finds the terminator, and
// the count ends at 2. The text must be writable and its commas are not put back. On an error, the
// elements stored so far stay and the count covers just those.
extern "C" int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int scratch_num;
	unsigned int *num = arr->num ? arr->num : &scratch_num;
	struct kernel_param elem_kp = {};
	char *text = const_cast<char *>(val);
	char save;

	elem_kp.name = kp->name;
	elem_kp.mod = kp->mod;
	elem_kp.level = kp->level;
	*num = 0;
	/* At least one element, even for an empty value. */
	do {
		size_t len;
		int ret;

		// Tested before storing, so with max 2 the text "1,2,3" fails at the third element, after
		// two were set.
		if (*num == arr->max) {
			pr_err("%s: can only take %i arguments\n", kp->name, (int)arr->max);
			return -EINVAL;
		}
		/* Elements keep pointing into the text (charp), so it is cut, not copied. */
		len = strcspn(text, ",");
		// Kept because the next line overwrites the comma that the loop condition asks about.
		save = text[len];
		text[len] = '\0';
		elem_kp.arg = (char *)arr->elem + (size_t)arr->elemsize * *num;
		ret = arr->ops->set(text, &elem_kp);
		if (ret != 0)
			return ret;
		text += len + 1;
		(*num)++;
	} while (save == ',');
	return 0;
}

/*
 * Each element is formatted into this scratch page and copied into what is
 * left of the caller's buffer: an element's get assumes a whole page.
 */
static char array_get_scratch[PARAM_BUF_SIZE];
static DEFINE_SPINLOCK(array_get_lock);

extern "C" int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int count = arr->num ? *arr->num : arr->max;
	struct kernel_param elem_kp = *kp;
	size_t off = 0;

	buffer[0] = '\0';
	for (unsigned int i = 0; i < count; i++) {
		// One byte is held back for the terminator. With elements 5 and 7, off goes from 1 to 2
		// for the comma and to 3 for the digit, giving "5,7". Once the page is full, room is 0 and
		// further elements add nothing.
		size_t room = PARAM_BUF_SIZE - 1 - off;
		int ret;

		if (i && room) {
			buffer[off++] = ',';
			room--;
		}
		elem_kp.arg = (char *)arr->elem + (size_t)arr->elemsize * i;
		// The scratch page is shared by all arrays, so the lock covers both the formatting and the
		// copy. An element's get therefore runs under a spinlock and must not sleep.
		spin_lock(&array_get_lock);
		ret = arr->ops->get(array_get_scratch, &elem_kp);
		if (ret > 0) {
			size_t n = min_t(size_t, (size_t)ret, room);
			memcpy(buffer + off, array_get_scratch, n);
			off += n;
		}
		spin_unlock(&array_get_lock);
		if (ret < 0)
			return ret;
		buffer[off] = '\0';
	}
	return (int)off;
}

extern "C" void param_array_free(void *arg)
{
	// arg is the array description itself, not the element storage. Where a count is kept, only
	// the elements it covers are freed.
	const struct kparam_array *arr = (const struct kparam_array *)arg;
	unsigned int count = arr->num ? *arr->num : arr->max;

	if (!arr->ops->free)
		return;
	for (unsigned int i = 0; i < count; i++)
		arr->ops->free((char *)arr->elem + (size_t)arr->elemsize * i);
}

// With no NOARG flag, parse_one turns a bare name away before param_array_set would search a null
// text for commas.
extern "C" const struct kernel_param_ops param_array_ops = {
	0, param_array_set, param_array_get, param_array_free,
};

extern "C" void destroy_params(const struct kernel_param *params, unsigned int num)
{
	for (unsigned int i = 0; i < num; i++) {
		// Types that own no memory leave free null and are skipped.
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
	}
}

/* Module files' parameters use the same operations. */
EXPORT_SYMBOL(param_ops_byte);
EXPORT_SYMBOL(param_ops_short);
EXPORT_SYMBOL(param_ops_ushort);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_ops_long);
EXPORT_SYMBOL(param_ops_ulong);
EXPORT_SYMBOL(param_ops_ullong);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_bool_enable_only);
EXPORT_SYMBOL(param_ops_invbool);
EXPORT_SYMBOL(param_ops_bint);
EXPORT_SYMBOL(param_ops_string);
EXPORT_SYMBOL(param_array_ops);
