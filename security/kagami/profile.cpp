/*
 * Profiles: per operation the mode a domain's requests are judged in and
 * whether they are logged; the "profile" control file; the activation
 * check when the policy loader is done.
 */
#define pr_fmt(fmt) "KAGAMI: " fmt

#include "common.h"

#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

extern "C" {

// The position is the mode number kept in the low bits of a config byte; set_mode() and
// print_config() both depend on this order.
const char *const kagami_mode[KAGAMI_CONFIG_MAX_MODE] = { "disabled", "learning", "permissive", "enforcing" };

// The operations come first at their index, followed by the three categories. With 39 operations,
// "file" is entry 39, "network" 40 and "misc" 41, the same layout as the config array of a
// profile.
const char *const kagami_mac_keywords[KAGAMI_MAX_MAC_CONFIG] = {
	"execute", "open", "create", "unlink", "getattr", "mkdir", "rmdir", "mkfifo", "mksock", "truncate",
	"symlink", "mkblock", "mkchar", "link", "rename", "chmod", "chown", "chgrp", "ioctl", "chroot", "mount",
	"unmount", "pivot_root", "inet_stream_bind", "inet_stream_listen", "inet_stream_connect",
	"inet_dgram_bind", "inet_dgram_send", "inet_raw_bind", "inet_raw_send", "unix_stream_bind",
	"unix_stream_listen", "unix_stream_connect", "unix_dgram_bind", "unix_dgram_send",
	"unix_seqpacket_bind", "unix_seqpacket_listen", "unix_seqpacket_connect", "env", "file", "network",
	"misc",
};

const char *const kagami_category_keywords[KAGAMI_MAX_MAC_CATEGORY_INDEX] = { "file", "network", "misc" };

} // extern "C"

namespace {

// Works by ranges, so it depends on the order of the operation indices: file up to pivot_root,
// then network up to the entry before env, then misc. An operation added in the wrong range would
// take its default from the wrong category.
constexpr u8 category_of(int index)
{
	return index <= KAGAMI_MAC_FILE_PIVOT_ROOT ? KAGAMI_MAC_CATEGORY_FILE
	       : index < KAGAMI_MAC_ENVIRON	   ? KAGAMI_MAC_CATEGORY_NETWORK
						   : KAGAMI_MAC_CATEGORY_MISC;
}

// Evaluates category_of() for all operations at compile time, giving set_mode_line() a plain table
// lookup.
struct CategoryTable {
	u8 v[KAGAMI_MAX_MAC_INDEX];
	constexpr CategoryTable() : v()
	{
		for (int i = 0; i < KAGAMI_MAX_MAC_INDEX; i++)
			v[i] = category_of(i);
	}
};

constexpr CategoryTable categories;

const char *const pref_keywords[KAGAMI_MAX_PREF] = { "max_audit_log", "max_learning_entry" };

// Stands in for profiles that are not defined. All its bytes are zero, so its mode comes out as 0,
// "disabled".
constinit struct kagami_profile kagami_null_profile;
// Guards the swap of a profile's comment pointer, so two writers cannot both take and release the
// same old name.
constinit DEFINE_SPINLOCK(comment_lock);

// Returns the profile in the slot, creating it on first use. NULL means a number out of range, an
// interrupted wait for the lock or a record that was not accepted.
struct kagami_profile *assign_profile(struct kagami_policy_namespace *ns, const unsigned int profile)
{
	struct kagami_profile *ptr;
	struct kagami_profile *entry;

	if (profile >= KAGAMI_MAX_PROFILES)
		return nullptr;
	ptr = ns->profile_ptr[profile];
	if (ptr)
		return ptr;
	// Allocated before the lock is taken, which keeps the locked part short; the price is a record
	// that may turn out not to be needed.
	entry = (struct kagami_profile *)kzalloc(sizeof(*entry), GFP_NOFS);
	if (mutex_lock_interruptible(&kagami_policy_lock))
		goto out;
	// Looked up again under the lock, since another writer may have filled the slot in the
	// meantime. That record is then used and ours is freed.
	ptr = ns->profile_ptr[profile];
	if (!ptr && kagami_memory_ok(entry)) {
		ptr = entry;
		ptr->default_config = KAGAMI_CONFIG_DISABLED | KAGAMI_CONFIG_WANT_GRANT_LOG |
				      KAGAMI_CONFIG_WANT_REJECT_LOG;
		memset(ptr->config, KAGAMI_CONFIG_USE_DEFAULT, sizeof(ptr->config));
		ptr->pref[KAGAMI_PREF_MAX_AUDIT_LOG] = 1024;
		ptr->pref[KAGAMI_PREF_MAX_LEARNING_ENTRY] = 2048;
		smp_mb(); /* the record is whole before checks can see it */
		ns->profile_ptr[profile] = ptr;
		// The slot now owns the record; clearing entry turns the kfree() below into a no-op.
		entry = nullptr;
	}
	mutex_unlock(&kagami_policy_lock);
out:
	kfree(entry);
	return ptr;
}

// Applies one "{ mode=... grant_log=... reject_log=... }" value to a config byte. Parts that are
// not mentioned keep their setting, and the byte is stored once at the end, so checks never see a
// half-changed value.
void set_mode(char *value, const char *name, u8 *config)
{
	u8 config_value = *config;

	if (strstr(value, "use_default")) {
		config_value = KAGAMI_CONFIG_USE_DEFAULT;
	} else {
		// Searches the whole text for mode names. If several occur, the one latest in kagami_mode
		// wins: "learning enforcing" gives 3.
		for (u8 mode = 0; mode < KAGAMI_CONFIG_MAX_MODE; mode++) {
			if (strstr(value, kagami_mode[mode]))
				config_value = (config_value & ~7) | mode;
		}
		// A cell that still means "use default" has no log flags of its own, so flags given
		// without a mode are ignored; setting bits would destroy the marker.
		if (config_value != KAGAMI_CONFIG_USE_DEFAULT) {
			switch (kagami_find_yesno(value, "grant_log")) {
			case 1:
				config_value |= KAGAMI_CONFIG_WANT_GRANT_LOG;
				break;
			case 0:
				config_value &= ~KAGAMI_CONFIG_WANT_GRANT_LOG;
				break;
			}
			switch (kagami_find_yesno(value, "reject_log")) {
			case 1:
				config_value |= KAGAMI_CONFIG_WANT_REJECT_LOG;
				break;
			case 0:
				config_value &= ~KAGAMI_CONFIG_WANT_REJECT_LOG;
				break;
			}
		}
	}
	// The profile-wide default is the end of the fallback chain in kagami_get_mode() and so may
	// not itself refer to a default.
	if (strcmp(name, "CONFIG") == 0 && config_value == KAGAMI_CONFIG_USE_DEFAULT)
		return;
	*config = config_value;
}

// Finds the config byte a name refers to. "CONFIG::file::open" is matched as category "file", then
// "::", then "open" at offset 6, while "CONFIG::file" has no second part and matches the category
// entry.
int set_mode_line(char *name, char *value, struct kagami_profile *profile)
{
	u8 i;
	u8 *config;

	if (!strcmp(name, "CONFIG")) {
		i = KAGAMI_MAX_MAC_CONFIG;
		config = &profile->default_config;
	} else if (kagami_str_starts(&name, "CONFIG::")) {
		config = nullptr;
		for (i = 0; i < KAGAMI_MAX_MAC_CONFIG; i++) {
			int len = 0;

			if (i < KAGAMI_MAX_MAC_INDEX) {
				const u8 c = categories.v[i];
				const char *category = kagami_category_keywords[c];

				len = strlen(category);
				// The order matters: the separators are looked at only after the category matched,
				// and the second only after the first, so a short name is not read past its end.
				// Each test also moves len on.
				if (strncmp(name, category, len) || name[len++] != ':' || name[len++] != ':')
					continue;
			}
			if (strcmp(name + len, kagami_mac_keywords[i]))
				continue;
			config = &profile->config[i];
			break;
		}
		if (!config)
			return -EINVAL;
	} else {
		return -EINVAL;
	}
	set_mode(value, name, config);
	return 0;
}

void print_config(struct kagami_io_buffer *head, const u8 config)
{
	kagami_io_printf(head, "={ mode=%s grant_log=%s reject_log=%s }\n", kagami_mode[config & 3],
			 (config & KAGAMI_CONFIG_WANT_GRANT_LOG) ? "yes" : "no",
			 (config & KAGAMI_CONFIG_WANT_REJECT_LOG) ? "yes" : "no");
}

} // namespace

extern "C" {

// Must have one entry per operation, 0 to 38 here; an entry left out at the end would silently
// become 0.
const u8 kagami_index2category[KAGAMI_MAX_MAC_INDEX] = {
#define C(i) category_of(i)
	C(0),  C(1),  C(2),  C(3),  C(4),  C(5),  C(6),  C(7),  C(8),  C(9),  C(10), C(11), C(12),
	C(13), C(14), C(15), C(16), C(17), C(18), C(19), C(20), C(21), C(22), C(23), C(24), C(25),
	C(26), C(27), C(28), C(29), C(30), C(31), C(32), C(33), C(34), C(35), C(36), C(37), C(38),
#undef C
};

// Never returns NULL, so callers can read the settings without a test. The number must be below
// KAGAMI_MAX_PROFILES, as it is not checked here.
struct kagami_profile *kagami_profile(const struct kagami_policy_namespace *ns, const u8 profile)
{
	struct kagami_profile *ptr = READ_ONCE(ns->profile_ptr[profile]);

	return ptr ? ptr : &kagami_null_profile;
}

// Takes the most specific setting: the operation's own, then its category's, then the profile's
// default. If "open" and "file" are unset and CONFIG is enforcing, the result is 3.
int kagami_get_mode(const struct kagami_policy_namespace *ns, const u8 profile, const u8 index)
{
	u8 config;
	const struct kagami_profile *p;

	if (!kagami_policy_loaded)
		return KAGAMI_CONFIG_DISABLED;
	p = kagami_profile(ns, profile);
	config = p->config[index];
	if (config == KAGAMI_CONFIG_USE_DEFAULT)
		config = p->config[kagami_index2category[index] + KAGAMI_MAX_MAC_INDEX];
	if (config == KAGAMI_CONFIG_USE_DEFAULT)
		config = p->default_config;
	return config & 3;
}

// Returns 1 for "name=yes", 0 for "name=no" and -1 for anything else, which callers take as "leave
// unchanged". Only the first occurrence of the name is looked at.
s8 kagami_find_yesno(const char *string, const char *find)
{
	const char *cp = strstr(string, find);

	if (cp) {
		cp += strlen(find);
		if (!strncmp(cp, "=yes", 4))
			return 1;
		else if (!strncmp(cp, "=no", 3))
			return 0;
	}
	return -1;
}

// Accepts "PROFILE_VERSION=n" or "n-NAME=value", where NAME is COMMENT, PREFERENCE or a CONFIG
// form. For "3-COMMENT=web", i is 3, data becomes "COMMENT" and cp "web". A valid number creates
// the profile even if the rest of the line is then rejected.
int kagami_write_profile(struct kagami_io_buffer *head)
{
	char *data = head->write_buf;
	unsigned int i;
	char *cp;
	struct kagami_profile *profile;

	if (sscanf(data, "PROFILE_VERSION=%u", &head->w.ns->profile_version) == 1)
		return 0;
	/* The number is read whole but stops growing past the last profile, so no long number wraps to a small one. */
	i = 0;
	for (cp = data; *cp >= '0' && *cp <= '9'; cp++)
		if (i < KAGAMI_MAX_PROFILES)
			i = i * 10 + (*cp - '0');
	if (*cp != '-')
		return -EINVAL;
	data = cp + 1;
	profile = assign_profile(head->w.ns, i);
	if (!profile)
		return -EINVAL;
	cp = strchr(data, '=');
	if (!cp)
		return -EINVAL;
	*cp++ = '\0';
	if (!strcmp(data, "COMMENT")) {
		const struct kagami_path_info *n = kagami_get_name(cp);
		const struct kagami_path_info *old;

		if (!n)
			return -ENOMEM;
		// Only the pointer swap is done under the spinlock; the new name is obtained before it and
		// the old one released after it.
		spin_lock(&comment_lock);
		old = profile->comment;
		profile->comment = n;
		spin_unlock(&comment_lock);
		kagami_put_name(old);
		return 0;
	}
	if (!strcmp(data, "PREFERENCE")) {
		// Each keyword is searched for independently, so both may stand on one line in any order,
		// and one that is absent keeps its value.
		for (i = 0; i < KAGAMI_MAX_PREF; i++) {
			const char *p = strstr(cp, pref_keywords[i]);

			if (p)
				sscanf(p + strlen(pref_keywords[i]), "=%u", &profile->pref[i]);
		}
		return 0;
	}
	return set_mode_line(data, cp, profile);
}

// Prints a namespace as a state machine: step 0 the version, 1 finds the next profile, 2 the
// comment and preferences, 3 the default, 4 one setting per pass. The step moves on before the
// flush, so a full user buffer resumes after the queued text.
void kagami_read_profile(struct kagami_io_buffer *head)
{
	u8 index;
	struct kagami_policy_namespace *ns = container_of(head->r.ns, struct kagami_policy_namespace, namespace_list);
	const struct kagami_profile *profile;

	if (head->r.eof)
		return;
next:
	// Reloaded on each pass, because step 1 may have moved r.index on to another profile.
	index = head->r.index;
	profile = ns->profile_ptr[index];
	switch (head->r.step) {
	case 0:
		kagami_print_namespace(head);
		kagami_io_printf(head, "PROFILE_VERSION=%u\n", ns->profile_version);
		head->r.step++;
		break;
	case 1:
		for (; head->r.index < KAGAMI_MAX_PROFILES; head->r.index++)
			if (ns->profile_ptr[head->r.index])
				break;
		if (head->r.index == KAGAMI_MAX_PROFILES) {
			head->r.eof = true;
			return;
		}
		head->r.step++;
		break;
	case 2: {
		const struct kagami_path_info *comment = profile->comment;

		kagami_print_namespace(head);
		kagami_io_printf(head, "%u-COMMENT=", index);
		kagami_set_string(head, comment ? comment->name : "");
		kagami_set_lf(head);
		kagami_print_namespace(head);
		kagami_io_printf(head, "%u-PREFERENCE={ ", index);
		for (u8 i = 0; i < KAGAMI_MAX_PREF; i++)
			kagami_io_printf(head, "%s=%u ", pref_keywords[i], profile->pref[i]);
		kagami_set_string(head, "}\n");
		head->r.step++;
		break;
	}
	case 3:
		kagami_print_namespace(head);
		kagami_io_printf(head, "%u-%s", index, "CONFIG");
		print_config(head, profile->default_config);
		// Step 4 counts on from here, so it must be cleared for each profile.
		head->r.bit = 0;
		head->r.step++;
		break;
	case 4:
		for (; head->r.bit < KAGAMI_MAX_MAC_CONFIG; head->r.bit++) {
			const u8 i = head->r.bit;
			const u8 config = profile->config[i];

			// Settings that follow a default are left out; written back to a fresh profile, the
			// output gives the same result.
			if (config == KAGAMI_CONFIG_USE_DEFAULT)
				continue;
			kagami_print_namespace(head);
			if (i < KAGAMI_MAX_MAC_INDEX)
				kagami_io_printf(head, "%u-CONFIG::%s::%s", index,
						 kagami_category_keywords[kagami_index2category[i]], kagami_mac_keywords[i]);
			else
				kagami_io_printf(head, "%u-CONFIG::%s", index, kagami_mac_keywords[i]);
			print_config(head, config);
			// Moved on by hand because the break skips the loop's own increment; otherwise the
			// same line would be printed again.
			head->r.bit++;
			break;
		}
		// All settings are done: back to step 1, starting the search at the following number.
		if (head->r.bit == KAGAMI_MAX_MAC_CONFIG) {
			head->r.index++;
			head->r.step = 1;
		}
		break;
	}
	if (kagami_flush(head))
		goto next;
}

// Switches enforcement on once the policy is loaded. Each domain must belong to a namespace with
// the supported profile version and use a profile that exists; the first one that does not stops
// the kernel.
void kagami_check_profile(void)
{
	struct kagami_domain_info *domain;
	const int idx = kagami_read_lock();

	// From here on kagami_get_mode() uses the profiles instead of answering "disabled", and
	// kagami_manager() starts to check writers.
	kagami_policy_loaded = true;
	pr_info("2.5.0\n");
	list_for_each_entry_rcu(domain, &kagami_domain_list, list) {
		const u8 profile = domain->profile;
		struct kagami_policy_namespace *ns = domain->ns;

		if (ns->profile_version != KAGAMI_PROFILE_VERSION)
			pr_err("Profile version %u is not supported.\n", ns->profile_version);
		else if (!ns->profile_ptr[profile])
			pr_err("Profile %u (used by '%s') is not defined.\n", profile, domain->domainname->name);
		else
			continue;
		pr_err("Userland tools for KAGAMI 2.5 must be installed and policy must be initialized.\n");
		panic("STOP!");
	}
	kagami_read_unlock(idx);
	pr_info("Mandatory Access Control activated.\n");
}

} // extern "C"
