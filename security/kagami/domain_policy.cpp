/*
 * "domain_policy" and "exception_policy": the line dispatch on input and
 * the exact text both files give back, one entry at a time so that a full
 * user buffer can interrupt printing anywhere.
 */
#include "common.h"

#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/rculist.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
// Turns policy lines into domain settings and ACL entries, and prints the stored policy back as
// lines. On input, keywords lead a line to a setting, a rule list, a group or, through
// kagami_write_domain2, the writer for its kind of entry. On output, the position is kept in
// head->r: step names the section, and the domain, group and acl cursors name the entry. When
// kagami_flush reports that queued text has not gone out, the readers return with the cursors in
// place, and the next call resumes at the same entry.
const char *const kagami_dif[KAGAMI_MAX_DOMAIN_INFO_FLAGS] = { "quota_exceeded\n", "transition_failed\n" };
}

namespace {

// The index is the rule's type number: kagami_write_exception passes it to the writer and
// read_policy prints by it. The order must therefore follow the KAGAMI_TRANSITION_CONTROL values.
const char *const transition_type[KAGAMI_MAX_TRANSITION_TYPE] = {
	"no_reset_domain ",	 "reset_domain ",  "no_initialize_domain ",
	"initialize_domain ", "no_keep_domain ", "keep_domain ",
};

// The index also selects the list in ns->group_list, so input and output depend on the same order.
const char *const group_name[KAGAMI_MAX_GROUP] = { "path_group ", "number_group ", "address_group " };

// kagami_write_domain2 strips the keyword, so a writer sees only what follows it.
const struct {
	const char *keyword;
	int (*write)(struct kagami_acl_param *);
} callbacks[] = {
	{ "file ", kagami_write_file },
	{ "network inet ", kagami_write_inet_network },
	{ "network unix ", kagami_write_unix_network },
	{ "misc ", kagami_write_misc },
	{ "task ", kagami_write_task },
};

/*
 * A decimal index below limit at the start of s, the end of its digits in
 * *end. A number too large for the index is refused, not cut down to the
 * index's width: "acl_group 4294967303" must not name ACL group 7.
 */
bool parse_index(const char *s, const char **end, unsigned int limit, unsigned int *index)
{
	unsigned long long v;
	const unsigned int rv = _parse_integer(s, 10, &v);

	// Refuses a string without digits, a value that overflowed while parsing and a value at or
	// above limit. The comparison uses the full 64-bit value, before the cast narrows it. On
	// refusal *end and *index stay unset.
	if (!(rv & ~PARSE_OVERFLOW_BIT) || (rv & PARSE_OVERFLOW_BIT) || v >= limit)
		return false;
	*end = s + (rv & ~PARSE_OVERFLOW_BIT);
	*index = (unsigned int)v;
	return true;
}

bool same_task_acl(const struct kagami_acl_info *a, const struct kagami_acl_info *b)
{
	return container_of(a, struct kagami_task_acl, head)->domainname ==
	       container_of(b, struct kagami_task_acl, head)->domainname;
}

// head->r.ns points at the list node inside a namespace, so it must stand on a real entry here,
// not on the list head.
struct kagami_policy_namespace *cursor_ns(struct kagami_io_buffer *head)
{
	return container_of(head->r.ns, struct kagami_policy_namespace, namespace_list);
}

// Starts an entry's line. A domain's entries begin directly with the category, but in the
// exception policy the same entry needs its namespace and group in front, as in "acl_group 3 file
// ", so that it can be read back into the right list.
void set_group(struct kagami_io_buffer *head, const char *category)
{
	if (head->type == KAGAMI_EXCEPTIONPOLICY) {
		kagami_print_namespace(head);
		kagami_io_printf(head, "acl_group %u ", head->r.acl_group_index);
	}
	kagami_set_string(head, category);
}

void print_name_union(struct kagami_io_buffer *head, const struct kagami_name_union *ptr)
{
	kagami_set_space(head);
	if (ptr->group) {
		kagami_set_string(head, "@");
		kagami_set_string(head, ptr->group->group_name->name);
	} else {
		kagami_set_string(head, ptr->filename->name);
	}
}

void print_number_union_nospace(struct kagami_io_buffer *head, const struct kagami_number_union *ptr)
{
	if (ptr->group) {
		kagami_set_string(head, "@");
		kagami_set_string(head, ptr->group->group_name->name);
		return;
	}
	char buffer[128] = "";
	const unsigned long min = ptr->values[0];
	const unsigned long max = ptr->values[1];
	const u8 min_type = ptr->value_type[0];
	const u8 max_type = ptr->value_type[1];

	for (int i = 0; i < 2; i++) {
		const unsigned long v = i ? max : min;
		const u8 t = i ? max_type : min_type;

		if (i) {
			// A single value prints alone, and 1 to 0xFF prints as "1-0xFF". Equal values given in
			// different radices still print as a range, such as "8-010", which keeps both
			// spellings.
			if (min == max && min_type == max_type)
				break;
			kagami_addprintf(buffer, sizeof(buffer), "-");
		}
		if (t == KAGAMI_VALUE_TYPE_HEXADECIMAL)
			kagami_addprintf(buffer, sizeof(buffer), "0x%lX", v);
		else if (t == KAGAMI_VALUE_TYPE_OCTAL)
			kagami_addprintf(buffer, sizeof(buffer), "0%lo", v);
		else
			kagami_addprintf(buffer, sizeof(buffer), "%lu", v);
	}
	kagami_io_printf(head, "%s", buffer);
}

void print_number_union(struct kagami_io_buffer *head, const struct kagami_number_union *ptr)
{
	kagami_set_space(head);
	print_number_union_nospace(head, ptr);
}

// Joins the names of the set bits with slashes. With path_kw, a mask of 6 has bits 1 and 2 set and
// prints "read/write", the form kagami_write_file takes apart again.
void print_perms(struct kagami_io_buffer *head, unsigned int perm, int count, const char *(*keyword)(int))
{
	bool first = true;

	for (int bit = 0; bit < count; bit++) {
		if (!(perm & (1u << bit)))
			continue;
		if (!first)
			kagami_set_slash(head);
		first = false;
		kagami_set_string(head, keyword(bit));
	}
}

const char *path_kw(int bit)
{
	return kagami_path_keyword[bit];
}

// Goes from the bit to a MAC index and from there to the keyword. kagami_write_file matches names
// through the same two tables, so what is printed here is what it accepts.
const char *path2_kw(int bit)
{
	return kagami_mac_keywords[kagami_pp2mac[bit]];
}

const char *pn_kw(int bit)
{
	return kagami_mac_keywords[kagami_pn2mac[bit]];
}

const char *mkdev_kw(int bit)
{
	return kagami_mac_keywords[kagami_pnnn2mac[bit]];
}

const char *socket_kw(int bit)
{
	return kagami_socket_keyword[bit];
}

// Prints one entry. True means done with it, including entries that print nothing; false means the
// output is stuck and the same entry must be passed again.
bool print_entry(struct kagami_io_buffer *head, struct kagami_acl_info *acl)
{
	const u8 acl_type = acl->type;
	const bool transition_only = head->r.print_transition_related_only;

	// The body of this entry was queued by an earlier call and only its condition is left. This
	// test comes before the one for is_deleted, so an entry deleted in between still gets the rest
	// of its line.
	if (head->r.print_cond_part)
		goto print_cond_part;
	if (acl->is_deleted)
		return true;
	if (!kagami_flush(head))
		return false;
	if (acl_type == KAGAMI_TYPE_PATH_ACL) {
		struct kagami_path_acl *ptr = container_of(acl, struct kagami_path_acl, head);
		u16 perm = ptr->perm;

		// perm is a local copy, so masking it down to the execute bit leaves the entry itself
		// unchanged.
		if (transition_only)
			perm &= 1 << KAGAMI_TYPE_EXECUTE;
		if (!perm)
			return true;
		set_group(head, "file ");
		print_perms(head, perm, KAGAMI_MAX_PATH_OPERATION, path_kw);
		print_name_union(head, &ptr->name);
	} else if (acl_type == KAGAMI_TYPE_MANUAL_TASK_ACL) {
		struct kagami_task_acl *ptr = container_of(acl, struct kagami_task_acl, head);

		set_group(head, "task ");
		kagami_set_string(head, "manual_domain_transition ");
		kagami_set_string(head, ptr->domainname->name);
	} else if (transition_only) {
		return true;
	} else if (acl_type == KAGAMI_TYPE_PATH2_ACL) {
		struct kagami_path2_acl *ptr = container_of(acl, struct kagami_path2_acl, head);

		if (!ptr->perm)
			return true;
		set_group(head, "file ");
		print_perms(head, ptr->perm, KAGAMI_MAX_PATH2_OPERATION, path2_kw);
		print_name_union(head, &ptr->name1);
		print_name_union(head, &ptr->name2);
	} else if (acl_type == KAGAMI_TYPE_PATH_NUMBER_ACL) {
		struct kagami_path_number_acl *ptr = container_of(acl, struct kagami_path_number_acl, head);

		if (!ptr->perm)
			return true;
		set_group(head, "file ");
		print_perms(head, ptr->perm, KAGAMI_MAX_PATH_NUMBER_OPERATION, pn_kw);
		print_name_union(head, &ptr->name);
		print_number_union(head, &ptr->number);
	} else if (acl_type == KAGAMI_TYPE_MKDEV_ACL) {
		struct kagami_mkdev_acl *ptr = container_of(acl, struct kagami_mkdev_acl, head);

		if (!ptr->perm)
			return true;
		set_group(head, "file ");
		print_perms(head, ptr->perm, KAGAMI_MAX_MKDEV_OPERATION, mkdev_kw);
		print_name_union(head, &ptr->name);
		print_number_union(head, &ptr->mode);
		print_number_union(head, &ptr->major);
		print_number_union(head, &ptr->minor);
	} else if (acl_type == KAGAMI_TYPE_INET_ACL) {
		struct kagami_inet_acl *ptr = container_of(acl, struct kagami_inet_acl, head);

		if (!ptr->perm)
			return true;
		set_group(head, "network inet ");
		kagami_set_string(head, kagami_proto_keyword[ptr->protocol]);
		kagami_set_space(head);
		print_perms(head, ptr->perm, KAGAMI_MAX_NETWORK_OPERATION, socket_kw);
		kagami_set_space(head);
		if (ptr->address.group) {
			kagami_set_string(head, "@");
			kagami_set_string(head, ptr->address.group->group_name->name);
		} else {
			char buf[128];

			kagami_print_ip(buf, sizeof(buf), &ptr->address);
			kagami_io_printf(head, "%s", buf);
		}
		print_number_union(head, &ptr->port);
	} else if (acl_type == KAGAMI_TYPE_UNIX_ACL) {
		struct kagami_unix_acl *ptr = container_of(acl, struct kagami_unix_acl, head);

		if (!ptr->perm)
			return true;
		set_group(head, "network unix ");
		kagami_set_string(head, kagami_proto_keyword[ptr->protocol]);
		kagami_set_space(head);
		print_perms(head, ptr->perm, KAGAMI_MAX_NETWORK_OPERATION, socket_kw);
		print_name_union(head, &ptr->name);
	} else if (acl_type == KAGAMI_TYPE_MOUNT_ACL) {
		struct kagami_mount_acl *ptr = container_of(acl, struct kagami_mount_acl, head);

		// No space at the end, unlike the other categories: print_name_union puts one in front of
		// each operand.
		set_group(head, "file mount");
		print_name_union(head, &ptr->dev_name);
		print_name_union(head, &ptr->dir_name);
		print_name_union(head, &ptr->fs_type);
		print_number_union(head, &ptr->flags);
	} else if (acl_type == KAGAMI_TYPE_ENV_ACL) {
		struct kagami_env_acl *ptr = container_of(acl, struct kagami_env_acl, head);

		set_group(head, "misc env ");
		kagami_set_string(head, ptr->env->name);
	} else {
		return true;
	}
	if (acl->cond) {
		// The state is saved before the flush. If the flush fails, the next call then jumps to the
		// condition instead of printing the body a second time.
		head->r.print_cond_part = true;
		head->r.cond_step = 0;
		if (!kagami_flush(head))
			return false;
print_cond_part:
		if (!kagami_print_condition(head, acl->cond))
			return false;
		head->r.print_cond_part = false;
	} else {
		kagami_set_lf(head);
	}
	return true;
}

bool read_domain2(struct kagami_io_buffer *head, struct list_head *list)
{
	// A null cursor means "start of the list". On a stop it keeps pointing at the unfinished
	// entry, and it is cleared at the end so that the next list begins at its own head.
	if (!head->r.acl)
		head->r.acl = list->next;
	for (; head->r.acl != list; head->r.acl = head->r.acl->next) {
		struct kagami_acl_info *ptr = list_entry(head->r.acl, struct kagami_acl_info, list);

		if (!print_entry(head, ptr))
			return false;
	}
	head->r.acl = nullptr;
	return true;
}

bool read_group(struct kagami_io_buffer *head, const int idx)
{
	struct kagami_policy_namespace *ns = cursor_ns(head);
	struct list_head *list = &ns->group_list[idx];

	if (!head->r.group)
		head->r.group = list->next;
	for (; head->r.group != list; head->r.group = head->r.group->next) {
		struct kagami_group *group = list_entry(head->r.group, struct kagami_group, head.list);

		if (!head->r.acl)
			head->r.acl = group->member_list.next;
		for (; head->r.acl != &group->member_list; head->r.acl = head->r.acl->next) {
			struct kagami_acl_head *ptr = list_entry(head->r.acl, struct kagami_acl_head, list);

			if (ptr->is_deleted)
				continue;
			if (!kagami_flush(head))
				return false;
			kagami_print_namespace(head);
			kagami_set_string(head, group_name[idx]);
			kagami_set_string(head, group->group_name->name);
			if (idx == KAGAMI_PATH_GROUP) {
				kagami_set_space(head);
				kagami_set_string(head, container_of(ptr, struct kagami_path_group, head)->member_name->name);
			} else if (idx == KAGAMI_NUMBER_GROUP) {
				print_number_union(head, &container_of(ptr, struct kagami_number_group, head)->number);
			} else {
				char buf[128];

				kagami_print_ip(buf, sizeof(buf), &container_of(ptr, struct kagami_address_group, head)->address);
				kagami_set_space(head);
				kagami_io_printf(head, "%s", buf);
			}
			kagami_set_lf(head);
		}
		// The member cursor must be cleared before the next group: left on this group's list head,
		// it would never meet the end test of the next group's list.
		head->r.acl = nullptr;
	}
	head->r.group = nullptr;
	return true;
}

bool read_policy(struct kagami_io_buffer *head, const int idx)
{
	struct kagami_policy_namespace *ns = cursor_ns(head);
	struct list_head *list = &ns->policy_list[idx];

	if (!head->r.acl)
		head->r.acl = list->next;
	for (; head->r.acl != list; head->r.acl = head->r.acl->next) {
		struct kagami_acl_head *acl = container_of(head->r.acl, struct kagami_acl_head, list);

		if (acl->is_deleted)
			continue;
		if (!kagami_flush(head))
			return false;
		if (idx == KAGAMI_ID_TRANSITION_CONTROL) {
			struct kagami_transition_control *ptr = container_of(acl, struct kagami_transition_control, head);

			kagami_print_namespace(head);
			kagami_set_string(head, transition_type[ptr->type]);
			// A null name prints as "any", the word kagami_write_transition_control stores as
			// null.
			kagami_set_string(head, ptr->program ? ptr->program->name : "any");
			kagami_set_string(head, " from ");
			kagami_set_string(head, ptr->domainname ? ptr->domainname->name : "any");
		} else if (idx == KAGAMI_ID_AGGREGATOR) {
			struct kagami_aggregator *ptr = container_of(acl, struct kagami_aggregator, head);

			kagami_print_namespace(head);
			kagami_set_string(head, "aggregator ");
			kagami_set_string(head, ptr->original_name->name);
			kagami_set_space(head);
			kagami_set_string(head, ptr->aggregated_name->name);
		} else {
			// A list of another kind prints nothing here; the loop just runs to its end.
			continue;
		}
		kagami_set_lf(head);
	}
	head->r.acl = nullptr;
	return true;
}

} // namespace

extern "C" {

bool kagami_check_task_acl(struct kagami_request_info *r, const struct kagami_acl_info *ptr)
{
	const struct kagami_task_acl *acl = container_of(ptr, struct kagami_task_acl, head);

	return !kagami_pathcmp(r->param.task.domainname, acl->domainname);
}

int kagami_write_task(struct kagami_acl_param *param)
{
	int error = -EINVAL;

	if (kagami_str_starts(&param->data, "manual_domain_transition ")) {
		struct kagami_task_acl e = {};

		e.head.type = KAGAMI_TYPE_MANUAL_TASK_ACL;
		e.domainname = kagami_get_domainname(param);
		// A name that can't be obtained leaves -EINVAL in place. No merge function is passed,
		// since these entries carry no permission bits to combine.
		if (e.domainname)
			error = kagami_update_domain(&e.head, sizeof(e), param, same_task_acl, nullptr);
		kagami_put_name(e.domainname);
	}
	return error;
}

// Serves both a domain's own entries and the ACL groups of a namespace; param.list tells the
// writer which list to change. The text in data may be modified by the writers.
int kagami_write_domain2(struct kagami_policy_namespace *ns, struct list_head *list, char *data, const bool is_delete)
{
	struct kagami_acl_param param = {};

	param.data = data;
	param.list = list;
	param.ns = ns;
	param.is_delete = is_delete;
	for (const auto &cb : callbacks) {
		if (!kagami_str_starts(&param.data, cb.keyword))
			continue;
		return cb.write(&param);
	}
	return -EINVAL;
}

// Handles one line. A line that begins with '<' chooses the domain, which is remembered in
// head->w.domain, and the lines after it change that domain.
int kagami_write_domain(struct kagami_io_buffer *head)
{
	char *data = head->write_buf;
	struct kagami_policy_namespace *ns;
	struct kagami_domain_info *domain = head->w.domain;
	const bool is_delete = head->w.is_delete;
	const bool is_select = !is_delete && kagami_str_starts(&data, "select ");
	unsigned int profile;
	const char *end;

	if (*data == '<') {
		domain = nullptr;
		if (is_delete) {
			struct kagami_domain_info *d;
			struct kagami_path_info name;

			name.name = data;
			kagami_fill_path_info(&name);
			if (mutex_lock_interruptible(&kagami_policy_lock))
				return -EINTR;
			list_for_each_entry_rcu(d, &kagami_domain_list, list) {
				// The kernel domain can't be deleted. Other domains are marked, not unlinked, so
				// the pointers that tasks and readers hold stay valid.
				if (d == &kagami_kernel_domain || d->is_deleted || kagami_pathcmp(d->domainname, &name))
					continue;
				d->is_deleted = true;
				break;
			}
			mutex_unlock(&kagami_policy_lock);
		} else if (is_select) {
			domain = kagami_find_domain(data);
		} else {
			domain = kagami_assign_domain(data, false);
		}
		// After a delete or a failed lookup this is null, so the lines that follow get -EINVAL
		// instead of changing the domain chosen before.
		head->w.domain = domain;
		return 0;
	}
	if (!domain)
		return -EINVAL;
	ns = domain->ns;
	if (!strncmp(data, "use_profile ", 12) && parse_index(data + 12, &end, KAGAMI_MAX_PROFILES, &profile)) {
		// Before the policy is loaded any number in range is accepted, because the profile may not
		// be defined yet. Later the profile must exist in this namespace.
		if (!kagami_policy_loaded || ns->profile_ptr[profile])
			domain->profile = (u8)profile;
		return 0;
	}
	if (!strncmp(data, "use_group ", 10) && parse_index(data + 10, &end, KAGAMI_MAX_ACL_GROUPS, &profile)) {
		if (!is_delete)
			domain->group = (u8)profile;
		return 0;
	}
	for (profile = 0; profile < KAGAMI_MAX_DOMAIN_INFO_FLAGS; profile++) {
		const char *cp = kagami_dif[profile];

		// The table strings end in a line feed that the input line lacks, so the last character is
		// left out: for "quota_exceeded\n" 14 of 15 characters are compared.
		if (strncmp(data, cp, strlen(cp) - 1))
			continue;
		domain->flags[profile] = !is_delete;
		return 0;
	}
	return kagami_write_domain2(ns, &domain->acl_info_list, data, is_delete);
}

int kagami_write_exception(struct kagami_io_buffer *head)
{
	const bool is_delete = head->w.is_delete;
	struct kagami_acl_param param = {};

	param.ns = head->w.ns;
	param.is_delete = is_delete;
	param.data = head->write_buf;
	if (kagami_str_starts(&param.data, "aggregator "))
		return kagami_write_aggregator(&param);
	for (u8 i = 0; i < KAGAMI_MAX_TRANSITION_TYPE; i++)
		if (kagami_str_starts(&param.data, transition_type[i]))
			return kagami_write_transition_control(&param, i);
	for (u8 i = 0; i < KAGAMI_MAX_GROUP; i++)
		if (kagami_str_starts(&param.data, group_name[i]))
			return kagami_write_group(&param, i);
	if (kagami_str_starts(&param.data, "acl_group ")) {
		unsigned int group;
		const char *end;

		// The number must end at a space. In "acl_group 3 file read /etc/hosts", end stands on the
		// space after 3, and the text from "file" on goes to group 3.
		if (parse_index(param.data, &end, KAGAMI_MAX_ACL_GROUPS, &group) && *end == ' ')
			return kagami_write_domain2(head->w.ns, &head->w.ns->acl_group[group], (char *)end + 1,
						    is_delete);
	}
	return -EINVAL;
}

void kagami_read_domain(struct kagami_io_buffer *head)
{
	if (head->r.eof)
		return;
	if (!head->r.domain)
		head->r.domain = kagami_domain_list.next;
	for (; head->r.domain != &kagami_domain_list; head->r.domain = head->r.domain->next) {
		struct kagami_domain_info *domain = list_entry(head->r.domain, struct kagami_domain_info, list);

		switch (head->r.step) {
		case 0:
			// A deleted domain is left out of the full listing but still shown when the reader
			// asked for this one alone.
			if (domain->is_deleted && !head->r.print_this_domain_only)
				continue;
			kagami_set_string(head, domain->domainname->name);
			kagami_set_lf(head);
			kagami_io_printf(head, "use_profile %u\n", domain->profile);
			kagami_io_printf(head, "use_group %u\n", domain->group);
			for (u8 i = 0; i < KAGAMI_MAX_DOMAIN_INFO_FLAGS; i++)
				if (domain->flags[i])
					kagami_set_string(head, kagami_dif[i]);
			head->r.step++;
			kagami_set_lf(head);
			[[fallthrough]];
		case 1:
			if (!read_domain2(head, &domain->acl_info_list))
				return;
			// Step moves on before the flush. If the flush fails, the next call enters at case 2
			// and does not print the entries again.
			head->r.step++;
			if (!kagami_set_lf_flush(head))
				return;
			[[fallthrough]];
		case 2:
			head->r.step = 0;
			if (head->r.print_this_domain_only)
				goto done;
		}
	}
done:
	head->r.eof = true;
}

void kagami_read_exception(struct kagami_io_buffer *head)
{
	struct kagami_policy_namespace *ns = cursor_ns(head);

	if (head->r.eof)
		return;
	// One counter runs through three sections: the policy lists, then the groups, then the ACL
	// groups. Each helper returns false when interrupted, which leaves step on the unfinished
	// list.
	while (head->r.step < KAGAMI_MAX_POLICY && read_policy(head, head->r.step))
		head->r.step++;
	// Both ways out of the loop above lead here. A step still inside the section means the output
	// got stuck, so the later sections must wait for another call.
	if (head->r.step < KAGAMI_MAX_POLICY)
		return;
	while (head->r.step < (int)KAGAMI_MAX_POLICY + (int)KAGAMI_MAX_GROUP && read_group(head, head->r.step - KAGAMI_MAX_POLICY))
		head->r.step++;
	if (head->r.step < (int)KAGAMI_MAX_POLICY + (int)KAGAMI_MAX_GROUP)
		return;
	while (head->r.step < (int)KAGAMI_MAX_POLICY + (int)KAGAMI_MAX_GROUP + KAGAMI_MAX_ACL_GROUPS) {
		// The number is kept in head->r because set_group prints it on each line. Step
		// KAGAMI_MAX_POLICY + KAGAMI_MAX_GROUP gives group 0.
		head->r.acl_group_index = head->r.step - (int)KAGAMI_MAX_POLICY - (int)KAGAMI_MAX_GROUP;
		if (!read_domain2(head, &ns->acl_group[head->r.acl_group_index]))
			return;
		head->r.step++;
	}
	head->r.eof = true;
}

} // extern "C"
