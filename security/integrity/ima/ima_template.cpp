/*
 * Measurement-entry templates: the descriptors ("ima", "ima-ng", "ima-sig"
 * and one custom format), the field kinds that build an entry's data from an
 * event, and how each field is shown in the binary and text lists.
 */
#include "ima.h"
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

void ima_show_template_digest(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
void ima_show_template_digest_ng(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
void ima_show_template_string(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
void ima_show_template_sig(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
int ima_eventdigest_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventname_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventdigest_ng_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventname_ng_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventsig_init(struct ima_event_data *event_data, struct ima_field_data *field_data);

struct ima_template_desc defined_templates[] = {
	{ .name = IMA_TEMPLATE_IMA_NAME, .fmt = IMA_TEMPLATE_IMA_FMT, .num_fields = 0, .fields = nullptr },
	{ .name = "ima-ng", .fmt = "d-ng|n-ng", .num_fields = 0, .fields = nullptr },
	{ .name = "ima-sig", .fmt = "d-ng|n-ng|sig", .num_fields = 0, .fields = nullptr },
	{ .name = "", .fmt = "", .num_fields = 0, .fields = nullptr },
};

constexpr struct ima_template_field supported_fields[] = {
	{ .field_id = "d", .field_init = ima_eventdigest_init, .field_show = ima_show_template_digest },
	{ .field_id = "n", .field_init = ima_eventname_init, .field_show = ima_show_template_string },
	{ .field_id = "d-ng", .field_init = ima_eventdigest_ng_init, .field_show = ima_show_template_digest_ng },
	{ .field_id = "n-ng", .field_init = ima_eventname_ng_init, .field_show = ima_show_template_string },
	{ .field_id = "sig", .field_init = ima_eventsig_init, .field_show = ima_show_template_sig },
};

struct ima_template_desc *ima_template;
/* The custom format's text, kept for the life of the system. */
char custom_fmt[IMA_TEMPLATE_NUM_FIELDS_MAX * (IMA_TEMPLATE_FIELD_ID_MAX_LEN + 1) + 1];

const struct ima_template_field *lookup_template_field(const char *field_id, size_t len)
{
	for (const auto &f : supported_fields)
		if (strnlen(f.field_id, IMA_TEMPLATE_FIELD_ID_MAX_LEN) == len && !strncmp(f.field_id, field_id, len))
			return &f;
	return nullptr;
}

int template_setup(char *str)
{
	if (ima_template)
		return 1;

	struct ima_template_desc *template_desc = lookup_template_desc(str);
	if (!template_desc) {
		pr_err("ima: template %s not found, using %s\n", str, "ima-ng");
		return 1;
	}
	/* The original template holds 20-byte digests only. */
	if (!strcmp(str, IMA_TEMPLATE_IMA_NAME) && ima_hash_algo != HASH_ALGO_SHA1 && ima_hash_algo != HASH_ALGO_MD5) {
		pr_err("ima: template does not support hash alg\n");
		return 1;
	}
	ima_template = template_desc;
	return 1;
}

int template_fmt_setup(char *str)
{
	if (ima_template)
		return 1;

	if (strlen(str) >= sizeof(custom_fmt) || template_desc_init_fields(str, nullptr, nullptr) < 0) {
		pr_err("ima: format string '%s' not valid, using template %s\n", str, "ima-ng");
		return 1;
	}
	strscpy(custom_fmt, str, sizeof(custom_fmt));
	defined_templates[ARRAY_SIZE(defined_templates) - 1].fmt = custom_fmt;
	ima_template = &defined_templates[ARRAY_SIZE(defined_templates) - 1];
	return 1;
}

/* ---- field data ---- */

int ima_write_template_field_data(const void *data, const u32 datalen, enum data_formats datafmt,
				  struct ima_field_data *field_data)
{
	u32 buflen = datalen;
	if (datafmt == DATA_FMT_STRING)
		buflen = datalen + 1;

	u8 *buf = static_cast<u8 *>(kzalloc(buflen, GFP_NOFS));
	if (!buf)
		return -ENOMEM;
	memcpy(buf, data, datalen);

	/* Blanks would split a name into two words of the text list. */
	if (datafmt == DATA_FMT_STRING)
		for (u8 *p = buf; p < buf + datalen; p++)
			if (*p == ' ')
				*p = '_';

	field_data->data = buf;
	field_data->len = buflen;
	return 0;
}

void ima_show_template_data_ascii(struct seq_file *m, enum ima_show_type show, enum data_formats datafmt,
				  struct ima_field_data *field_data)
{
	u8 *buf_ptr = field_data->data;
	u32 buflen = field_data->len;

	switch (datafmt) {
	case DATA_FMT_DIGEST_WITH_ALGO: {
		u8 *sep = static_cast<u8 *>(memchr(buf_ptr, ':', buflen));
		if (sep) {
			sep += 2; /* past ':' and its NUL */
			seq_printf(m, "%s", reinterpret_cast<char *>(buf_ptr));
			buflen -= (u32)(sep - buf_ptr);
			buf_ptr = sep;
		}
	}
		[[fallthrough]];
	case DATA_FMT_DIGEST:
	case DATA_FMT_HEX:
		for (u32 i = 0; i < buflen; i++)
			seq_printf(m, "%02x", buf_ptr[i]);
		break;
	case DATA_FMT_STRING:
		seq_printf(m, "%s", reinterpret_cast<char *>(buf_ptr));
		break;
	}
}

void ima_show_template_data_binary(struct seq_file *m, enum ima_show_type show, enum data_formats datafmt,
				   struct ima_field_data *field_data)
{
	u32 len = (show == IMA_SHOW_BINARY_OLD_STRING_FMT) ? (u32)strlen(reinterpret_cast<char *>(field_data->data))
							   : field_data->len;
	if (show != IMA_SHOW_BINARY_NO_FIELD_LEN)
		ima_putc(m, &len, sizeof(len));
	if (len)
		ima_putc(m, field_data->data, (int)len);
}

void ima_show_template_field_data(struct seq_file *m, enum ima_show_type show, enum data_formats datafmt,
				  struct ima_field_data *field_data)
{
	if (show == IMA_SHOW_ASCII)
		ima_show_template_data_ascii(m, show, datafmt, field_data);
	else
		ima_show_template_data_binary(m, show, datafmt, field_data);
}

void ima_show_template_digest(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data)
{
	ima_show_template_field_data(m, show, DATA_FMT_DIGEST, field_data);
}

void ima_show_template_digest_ng(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data)
{
	ima_show_template_field_data(m, show, DATA_FMT_DIGEST_WITH_ALGO, field_data);
}

void ima_show_template_string(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data)
{
	ima_show_template_field_data(m, show, DATA_FMT_STRING, field_data);
}

void ima_show_template_sig(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data)
{
	ima_show_template_field_data(m, show, DATA_FMT_HEX, field_data);
}

int ima_eventdigest_init_common(const u8 *digest, u32 digestsize, int hash_algo, struct ima_field_data *field_data)
{
	/* The algorithm's name, ':' and a NUL, then the digest. */
	u8 buffer[IMA_MAX_DIGEST_SIZE + 2 + IMA_MAX_DIGEST_SIZE] = {};
	enum data_formats fmt = DATA_FMT_DIGEST;
	u32 offset = 0;

	if (hash_algo >= 0 && hash_algo < HASH_ALGO__LAST) {
		size_t n = strnlen(hash_algo_name[hash_algo], IMA_MAX_DIGEST_SIZE);
		memcpy(buffer, hash_algo_name[hash_algo], n);
		offset = (u32)n;
		buffer[offset++] = ':';
		buffer[offset++] = '\0';
		fmt = DATA_FMT_DIGEST_WITH_ALGO;
	}
	if (digest)
		memcpy(buffer + offset, digest, digestsize);
	else
		digestsize = IMA_DIGEST_SIZE; /* a violation: twenty zero bytes */

	return ima_write_template_field_data(buffer, offset + digestsize, fmt, field_data);
}

int ima_eventdigest_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	struct ima_digest_data hash = {};
	const u8 *cur_digest = nullptr;
	u32 cur_digestsize = 0;

	if (event_data->violation)
		return ima_eventdigest_init_common(nullptr, 0, HASH_ALGO__LAST, field_data);

	struct integrity_iint_cache *iint = event_data->iint;
	if (iint->ima_hash->algo == HASH_ALGO_SHA1 || iint->ima_hash->algo == HASH_ALGO_MD5) {
		cur_digest = iint->ima_hash->digest;
		cur_digestsize = iint->ima_hash->length;
	} else {
		/* The entry holds 20 bytes at most: hash the file again with an algorithm that fits. */
		if (!event_data->file)
			return -EINVAL;
		hash.algo = (ima_hash_algo == HASH_ALGO_SHA1 || ima_hash_algo == HASH_ALGO_MD5) ? ima_hash_algo
												     : HASH_ALGO_SHA1;
		int result = ima_calc_file_hash(event_data->file, &hash);
		if (result) {
			integrity_audit_msg(AUDIT_INTEGRITY_DATA, file_inode(event_data->file), event_data->filename,
					    "collect_data", "failed", result, 0);
			return result;
		}
		cur_digest = hash.digest;
		cur_digestsize = hash.length;
	}
	return ima_eventdigest_init_common(cur_digest, cur_digestsize, HASH_ALGO__LAST, field_data);
}

int ima_eventdigest_ng_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	if (event_data->violation)
		return ima_eventdigest_init_common(nullptr, 0, HASH_ALGO_SHA1, field_data);

	struct ima_digest_data *h = event_data->iint->ima_hash;
	return ima_eventdigest_init_common(h->digest, h->length, h->algo, field_data);
}

int ima_eventname_init_common(struct ima_event_data *event_data, struct ima_field_data *field_data,
			      bool size_limit)
{
	const char *cur_filename = nullptr;
	u32 cur_filename_len = 0;

	BUG_ON(!event_data->filename && !event_data->file);

	if (event_data->filename) {
		cur_filename = reinterpret_cast<const char *>(event_data->filename);
		cur_filename_len = (u32)strlen(cur_filename);
		if (!size_limit || cur_filename_len <= IMA_EVENT_NAME_LEN_MAX)
			goto out;
	}
	if (event_data->file) {
		cur_filename = reinterpret_cast<const char *>(event_data->file->f_path.dentry->d_name.name);
		cur_filename_len = (u32)strlen(cur_filename);
	} else {
		cur_filename_len = IMA_EVENT_NAME_LEN_MAX;
	}
out:
	return ima_write_template_field_data(cur_filename, cur_filename_len, DATA_FMT_STRING, field_data);
}

int ima_eventname_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	return ima_eventname_init_common(event_data, field_data, true);
}

int ima_eventname_ng_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	return ima_eventname_init_common(event_data, field_data, false);
}

int ima_eventsig_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	struct evm_ima_xattr_data *xattr_value = event_data->xattr_value;
	if (!xattr_value || xattr_value->type != EVM_IMA_XATTR_DIGSIG)
		return 0;
	return ima_write_template_field_data(xattr_value, (u32)event_data->xattr_len, DATA_FMT_HEX, field_data);
}

} // namespace

__setup("ima_template=", template_setup);
__setup("ima_template_fmt=", template_fmt_setup);

extern "C" {

struct ima_template_desc *lookup_template_desc(const char *name)
{
	/* The custom entry is a template only once "ima_template_fmt=" gave it a format. */
	for (auto &t : defined_templates)
		if (!strcmp(t.name, name) && *t.fmt)
			return &t;
	return nullptr;
}

struct ima_template_desc *ima_template_desc_current(void)
{
	if (!ima_template)
		ima_template = lookup_template_desc("ima-ng");
	return ima_template;
}

int template_desc_init_fields(const char *template_fmt, const struct ima_template_field ***fields, int *num_fields)
{
	int template_num_fields = 1;
	for (const char *p = template_fmt; *p; p++)
		if (*p == '|')
			template_num_fields++;
	if (template_num_fields > IMA_TEMPLATE_NUM_FIELDS_MAX) {
		pr_err("ima: format string '%s' contains too many fields\n", template_fmt);
		return -EINVAL;
	}

	const struct ima_template_field *found[IMA_TEMPLATE_NUM_FIELDS_MAX];
	const char *field = template_fmt;
	for (int i = 0; i < template_num_fields; i++) {
		const char *end = strchrnul(field, '|');
		int len = (int)(end - field);
		if (len == 0 || len > IMA_TEMPLATE_FIELD_ID_MAX_LEN) {
			pr_err("ima: Invalid field with length %d\n", len);
			return -EINVAL;
		}
		found[i] = lookup_template_field(field, (size_t)len);
		if (!found[i]) {
			char id[IMA_TEMPLATE_FIELD_ID_MAX_LEN + 1] = {};
			memcpy(id, field, (size_t)len);
			pr_err("ima: field '%s' not found\n", id);
			return -ENOENT;
		}
		field = *end ? end + 1 : end;
	}

	if (fields && num_fields) {
		auto **f = static_cast<const struct ima_template_field **>(
			kmalloc_array(template_num_fields, sizeof(struct ima_template_field *), GFP_KERNEL));
		if (!f)
			return -ENOMEM;
		memcpy(f, found, template_num_fields * sizeof(*f));
		*fields = f;
		*num_fields = template_num_fields;
	}
	return 0;
}

int ima_init_template(void)
{
	struct ima_template_desc *template_desc = ima_template_desc_current();
	int result = template_desc_init_fields(template_desc->fmt, &template_desc->fields, &template_desc->num_fields);
	if (result < 0)
		pr_err("ima: template %s init failed, result: %d\n",
		       *template_desc->name ? template_desc->name : template_desc->fmt, result);
	return result;
}

void ima_free_template_entry(struct ima_template_entry *entry)
{
	for (int i = 0; i < entry->template_desc->num_fields; i++)
		kfree(entry->template_data[i].data);
	kfree(entry);
}

int ima_alloc_init_template(struct ima_event_data *event_data, struct ima_template_entry **entry)
{
	struct ima_template_desc *template_desc = ima_template_desc_current();

	*entry = static_cast<struct ima_template_entry *>(
		kzalloc(sizeof(**entry) + template_desc->num_fields * sizeof(struct ima_field_data), GFP_NOFS));
	if (!*entry)
		return -ENOMEM;

	(*entry)->template_desc = template_desc;
	for (int i = 0; i < template_desc->num_fields; i++) {
		const struct ima_template_field *field = template_desc->fields[i];
		int result = field->field_init(event_data, &(*entry)->template_data[i]);
		if (result != 0) {
			ima_free_template_entry(*entry);
			*entry = nullptr;
			return result;
		}
		(*entry)->template_data_len += sizeof(u32) + (*entry)->template_data[i].len;
	}
	return 0;
}

} // extern "C"
