/*
 * The security mount options as text: separating them from a file
 * system's own options, parsing them into an option set, and writing them
 * back for the mount table. Nothing here looks at a superblock.
 */
#define pr_fmt(fmt) fmt

#include "include/mnt_opts.h"
#include "include/objsec.h"

#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/parser.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/page.h>

namespace {

enum {
	Opt_error = -1,
	Opt_context = 1,
	Opt_fscontext = 2,
	Opt_defcontext = 3,
	Opt_rootcontext = 4,
	Opt_labelsupport = 5,
};

constinit const struct match_token tokens[] = {
	{ Opt_context, CONTEXT_STR "%s" },
	{ Opt_fscontext, FSCONTEXT_STR "%s" },
	{ Opt_defcontext, DEFCONTEXT_STR "%s" },
	{ Opt_rootcontext, ROOTCONTEXT_STR "%s" },
	{ Opt_labelsupport, LABELSUPP_STR },
	{ Opt_error, nullptr },
};

constexpr int NUM_SEL_MNT_OPTS = 5;

inline bool match_prefix(const char *prefix, size_t plen, const char *option, size_t olen)
{
	return plen <= olen && !memcmp(prefix, option, plen);
}

bool sevarno_option(const char *option, size_t len)
{
	return match_prefix(CONTEXT_STR, sizeof(CONTEXT_STR) - 1, option, len) ||
	       match_prefix(FSCONTEXT_STR, sizeof(FSCONTEXT_STR) - 1, option, len) ||
	       match_prefix(DEFCONTEXT_STR, sizeof(DEFCONTEXT_STR) - 1, option, len) ||
	       match_prefix(ROOTCONTEXT_STR, sizeof(ROOTCONTEXT_STR) - 1, option, len) ||
	       match_prefix(LABELSUPP_STR, sizeof(LABELSUPP_STR) - 1, option, len);
}

/* Appends one option; the caller's pages are one page long and the text never is longer. */
void take_option(char **to, const char *from, bool *first, size_t len)
{
	if (!*first) {
		**to = ',';
		*to += 1;
	} else {
		*first = false;
	}
	memcpy(*to, from, len);
	*to += len;
}

/* The security text loses its quotes: they only kept commas inside a context together. */
void take_sevarno_option(char **to, const char *from, bool *first, size_t len)
{
	if (!*first) {
		**to = '|';
		*to += 1;
	} else {
		*first = false;
	}
	for (size_t i = 0; i < len; i++) {
		if (from[i] != '"') {
			**to = from[i];
			*to += 1;
		}
	}
}

} // namespace

extern "C" {

void sevarno_init_mnt_opts(struct security_mnt_opts *opts)
{
	opts->mnt_opts = nullptr;
	opts->mnt_opts_flags = nullptr;
	opts->num_mnt_opts = 0;
}

void sevarno_free_mnt_opts(struct security_mnt_opts *opts)
{
	if (opts->mnt_opts)
		for (int i = 0; i < opts->num_mnt_opts; i++)
			kfree(opts->mnt_opts[i]);
	kfree(opts->mnt_opts);
	kfree(opts->mnt_opts_flags);
	sevarno_init_mnt_opts(opts);
}

int sevarno_sb_copy_data(char *orig, char *copy)
{
	bool fnosec = true, fsec = true, open_quote = false;
	char *in_curr = orig, *in_end = orig;
	char *sec_curr = copy;
	auto *nosec_save = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!nosec_save)
		return -ENOMEM;
	char *nosec = nosec_save;

	do {
		if (*in_end == '"')
			open_quote = !open_quote;
		if ((*in_end == ',' && !open_quote) || *in_end == '\0') {
			size_t len = in_end - in_curr;
			if (sevarno_option(in_curr, len))
				take_sevarno_option(&sec_curr, in_curr, &fsec, len);
			else
				take_option(&nosec, in_curr, &fnosec, len);
			in_curr = in_end + 1;
		}
	} while (*in_end++);

	strcpy(orig, nosec_save);
	kfree(nosec_save);
	return 0;
}

int sevarno_parse_opts_str(char *options, struct security_mnt_opts *opts)
{
	char *p;
	char *context = nullptr, *defcontext = nullptr, *fscontext = nullptr, *rootcontext = nullptr;
	int rc, num_mnt_opts = 0;

	opts->num_mnt_opts = 0;

	while ((p = strsep(&options, "|")) != nullptr) {
		substring_t args[MAX_OPT_ARGS];
		if (!*p)
			continue;
		int token = match_token(p, tokens, args);
		switch (token) {
		case Opt_context:
			if (context || defcontext)
				goto incompatible;
			context = match_strdup(&args[0]);
			if (!context)
				goto nomem;
			break;
		case Opt_fscontext:
			if (fscontext)
				goto incompatible;
			fscontext = match_strdup(&args[0]);
			if (!fscontext)
				goto nomem;
			break;
		case Opt_rootcontext:
			if (rootcontext)
				goto incompatible;
			rootcontext = match_strdup(&args[0]);
			if (!rootcontext)
				goto nomem;
			break;
		case Opt_defcontext:
			if (context || defcontext)
				goto incompatible;
			defcontext = match_strdup(&args[0]);
			if (!defcontext)
				goto nomem;
			break;
		case Opt_labelsupport:
			break;
		default:
			rc = -EINVAL;
			pr_warn("SEVarno:  unknown mount option\n");
			goto out_err;
		}
	}

	rc = -ENOMEM;
	opts->mnt_opts = static_cast<char **>(kcalloc(NUM_SEL_MNT_OPTS, sizeof(char *), GFP_KERNEL));
	if (!opts->mnt_opts)
		goto out_err;
	opts->mnt_opts_flags = static_cast<int *>(kcalloc(NUM_SEL_MNT_OPTS, sizeof(int), GFP_KERNEL));
	if (!opts->mnt_opts_flags) {
		kfree(opts->mnt_opts);
		opts->mnt_opts = nullptr;
		goto out_err;
	}

	if (fscontext) {
		opts->mnt_opts[num_mnt_opts] = fscontext;
		opts->mnt_opts_flags[num_mnt_opts++] = SB_OPT_FSCONTEXT;
	}
	if (context) {
		opts->mnt_opts[num_mnt_opts] = context;
		opts->mnt_opts_flags[num_mnt_opts++] = SB_OPT_CONTEXT;
	}
	if (rootcontext) {
		opts->mnt_opts[num_mnt_opts] = rootcontext;
		opts->mnt_opts_flags[num_mnt_opts++] = SB_OPT_ROOTCONTEXT;
	}
	if (defcontext) {
		opts->mnt_opts[num_mnt_opts] = defcontext;
		opts->mnt_opts_flags[num_mnt_opts++] = SB_OPT_DEFCONTEXT;
	}
	opts->num_mnt_opts = num_mnt_opts;
	return 0;

nomem:
	rc = -ENOMEM;
	goto out_err;
incompatible:
	rc = -EINVAL;
	pr_warn("SEVarno:  duplicate or incompatible mount options\n");
out_err:
	kfree(context);
	kfree(defcontext);
	kfree(fscontext);
	kfree(rootcontext);
	return rc;
}

size_t sevarno_escape_opt(char *out, const char *ctx)
{
	/* The mount table's own escapes for the characters that would break its lines. */
	bool quote = strchr(ctx, ',') != nullptr;
	size_t n = 0;
	auto put = [&](char c) {
		if (out)
			out[n] = c;
		n++;
	};
	if (quote)
		put('"');
	for (const char *s = ctx; *s; s++) {
		if (*s == '"' || *s == '\n' || *s == '\\') {
			put('\\');
			put(static_cast<char>('0' + ((static_cast<unsigned char>(*s) >> 6) & 7)));
			put(static_cast<char>('0' + ((static_cast<unsigned char>(*s) >> 3) & 7)));
			put(static_cast<char>('0' + (static_cast<unsigned char>(*s) & 7)));
		} else {
			put(*s);
		}
	}
	if (quote)
		put('"');
	if (out)
		out[n] = '\0';
	return n;
}

} // extern "C"
