/*
 * The lexical layer of KAGAMI policy: words (names in the printable
 * encoding), wildcard patterns and their matching, numbers that remember
 * their radix, and the tokenisers that cut policy lines in place.
 */
#include "common.h"

#include <varno/dcache.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

inline bool is_alphachar(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline bool is_decimal(char c)
{
	return c >= '0' && c <= '9';
}

inline bool is_hexadecimal(char c)
{
	return is_decimal(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Accepts three octal digits from 000 to 377. The tests run left to right and stop at the first
// mismatch, so a string that ends early isn't read past its terminator.
inline bool is_byte_range(const char *str)
{
	return *str >= '0' && *str++ <= '3' && *str >= '0' && *str++ <= '7' && *str >= '0' && *str <= '7';
}

// Expects digits already checked: '1', '0', '1' gives 64 + 0 + 1 = 65.
inline u8 make_byte(u8 c, u8 d, u8 e)
{
	return ((c - '0') << 6) + ((d - '0') << 3) + (e - '0');
}

// Checks len bytes in one pass. Every read of a further escape character is paid for by
// decrementing len, so a truncated escape is refused.
bool correct_word2(const char *string, size_t len)
{
	const char *const start = string;
	bool in_repetition = false;

	if (!len)
		return false;
	while (len--) {
		unsigned char c = *string++;

		if (c == '\\') {
			if (!len--)
				return false;
			c = *string++;
			if (c >= '0' && c <= '3') {
				unsigned char d, e;

				if (!len-- || !len--)
					return false;
				d = *string++;
				e = *string++;
				if (d < '0' || d > '7' || e < '0' || e > '7')
					return false;
				// An octal escape is valid only for a byte that can't stand for itself: "\040"
				// passes, "\101" fails because 'A' must be written plainly. This gives each name
				// one spelling, which comparison by strcmp relies on.
				c = make_byte(c, d, e);
				if (c <= ' ' || c >= 127)
					continue;
				return false;
			}
			switch (c) {
			case '\\':
			case '+':
			case '?':
			case 'x':
			case 'a':
			case '-':
			case '*':
			case '@':
			case '$':
			case 'X':
			case 'A':
				continue;
			// string is already past the brace, so string - 3 is the character before the
			// backslash. A repetition must span a whole path component, because
			// path_matches_pattern2 recognises it only between two slashes.
			case '{':
				if (string - 3 < start || *(string - 3) != '/')
					return false;
				in_repetition = true;
				continue;
			case '}':
				if (*string != '/')
					return false;
				if (!in_repetition)
					return false;
				in_repetition = false;
				continue;
			}
			return false;
		} else if (in_repetition && c == '/') {
			return false;
		} else if (c <= ' ' || c >= 127) {
			return false;
		}
	}
	// An opened repetition must have been closed.
	return !in_repetition;
}

/* One backslash escape of a name that counts as one character: "\\" or an octal byte. */
inline int escape_len(const char *s)
{
	if (s[1] == '\\')
		return 2;
	if (is_byte_range(s + 1))
		return 4;
	return 0;
}

/*
 * Searches of one match that found nothing. A wildcard at a pattern position
 * that failed from name position "from" tried every split point up to "to";
 * started anywhere in between it would try only some of the same split points
 * against the same rest of the pattern, so it fails there too. Remembering one
 * such range per wildcard keeps a pattern with many wildcards ("\*a\*a\*a...",
 * "/\{\*\}/\{\*\}/...") from taking time exponential in their number. Slots
 * are picked by pattern position; an evicted range only costs the search again.
 */
struct failed_searches {
	static constexpr unsigned int SLOTS = 16;
	// The only member that needs clearing before a match, as a range is read only when its bit
	// here is set.
	u32 valid;
	struct {
		const char *pattern;
		const char *from;
		const char *to;
	} range[SLOTS];

	static unsigned int slot(const char *pattern)
	{
		// Wildcards are two characters long, so adjacent ones fall into different slots after the
		// shift.
		return ((unsigned long)pattern >> 1) % SLOTS;
	}

	bool covers(const char *pattern, const char *at) const
	{
		const unsigned int i = slot(pattern);

		return (valid & (1u << i)) && range[i].pattern == pattern && range[i].from <= at && at <= range[i].to;
	}

	void note(const char *pattern, const char *from, const char *to)
	{
		const unsigned int i = slot(pattern);

		valid |= 1u << i;
		range[i].pattern = pattern;
		range[i].from = from;
		range[i].to = to;
	}
};

// The record in failed is shared by all recursion levels of one match. It doesn't store the two
// end pointers, so it holds only while they stay the same.
bool segment_matches(const char *filename, const char *filename_end, const char *pattern, const char *pattern_end,
		     failed_searches *failed)
{
	while (filename < filename_end && pattern < pattern_end) {
		char c;
		int i, j;

		if (*pattern != '\\') {
			if (*filename++ != *pattern++)
				return false;
			continue;
		}
		c = *filename;
		pattern++;
		switch (*pattern) {
		// One character of the name may be a whole escape: for "\040" n is 4, so 3 are skipped
		// here and the increment below the switch takes the last.
		case '?':
			if (c == '/')
				return false;
			if (c == '\\') {
				int n = escape_len(filename);
				if (!n)
					return false;
				filename += n - 1;
			}
			break;
		case '\\':
			if (c != '\\')
				return false;
			if (*++filename != '\\')
				return false;
			break;
		case '+':
			if (!is_decimal(c))
				return false;
			break;
		case 'x':
			if (!is_hexadecimal(c))
				return false;
			break;
		case 'a':
			if (!is_alphachar(c))
				return false;
			break;
		case '0':
		case '1':
		case '2':
		case '3':
			if (c == '\\' && is_byte_range(filename + 1) && strncmp(filename + 1, pattern, 3) == 0) {
				filename += 3;
				pattern += 2;
				break;
			}
			return false;
		case '*':
		case '@':
			if (failed->covers(pattern, filename))
				return false;
			// The bound is inclusive, so the wildcard may match nothing or everything up to the
			// end.
			for (i = 0; i <= filename_end - filename; i++) {
				if (segment_matches(filename + i, filename_end, pattern + 1, pattern_end, failed))
					return true;
				c = filename[i];
				// "\@" may stop at a dot but not cross it: against "a.b.txt", "\*.txt" matches and
				// "\@.txt" doesn't.
				if (c == '.' && *pattern == '@')
					break;
				if (c != '\\')
					continue;
				{
					// Steps over an escape as a unit, so that the rest of the pattern is not tried
					// from its middle.
					int n = escape_len(filename + i);
					if (!n)
						break;
					i += n - 1;
				}
			}
			failed->note(pattern, filename, filename + i);
			return false;
		default:
			j = 0;
			c = *pattern;
			if (c == '$') {
				while (is_decimal(filename[j]))
					j++;
			} else if (c == 'X') {
				while (is_hexadecimal(filename[j]))
					j++;
			} else if (c == 'A') {
				while (is_alphachar(filename[j]))
					j++;
			} else {
				return false;
			}
			if (failed->covers(pattern, filename))
				return false;
			// Starts at 1 because these wildcards need at least one character: "\$" against "123"
			// tries "1", "12" and "123".
			for (i = 1; i <= j; i++) {
				if (segment_matches(filename + i, filename_end, pattern + 1, pattern_end, failed))
					return true;
			}
			failed->note(pattern, filename, filename + j);
			return false;
		}
		filename++;
		pattern++;
	}
	// The name may run out first, and these wildcards match nothing too: "ab" fits "ab\*".
	while (*pattern == '\\' && (*(pattern + 1) == '*' || *(pattern + 1) == '@'))
		pattern += 2;
	return filename == filename_end && pattern == pattern_end;
}

// Each call starts a fresh record, since the pieces between "\-" operators have different ends.
bool file_matches_pattern2(const char *filename, const char *filename_end, const char *pattern,
			   const char *pattern_end)
{
	failed_searches failed;

	failed.valid = 0;
	return segment_matches(filename, filename_end, pattern, pattern_end, &failed);
}

// Handles exclusion within one component: the first piece must match and no later one may.
// "\*\-a\-b" accepts "c" but refuses "a" and "b".
bool file_matches_pattern(const char *filename, const char *filename_end, const char *pattern,
			  const char *pattern_end)
{
	const char *pattern_start = pattern;
	bool first = true;
	bool result;

	while (pattern < pattern_end - 1) {
		// When the first character is a backslash, the second is consumed as well. An escaped
		// backslash is thus passed over as a pair, and a '-' after it remains an ordinary
		// character.
		if (*pattern++ != '\\' || *pattern++ != '-')
			continue;
		result = file_matches_pattern2(filename, filename_end, pattern_start, pattern - 2);
		if (first)
			result = !result;
		if (result)
			return false;
		first = false;
		pattern_start = pattern;
	}
	result = file_matches_pattern2(filename, filename_end, pattern_start, pattern_end);
	return first ? result : !result;
}

// Compares component by component, so a wildcard can't match across a slash; only "\{" P "\}"
// spans several components. With the pattern "\{\*\}/x" and the name "a/b/x", "a" is consumed, "x"
// fails against "b/x", "b" is consumed, and then "x" matches.
bool path_matches_pattern2(const char *f, const char *p, failed_searches *failed)
{
	const char *f_delimiter;
	const char *p_delimiter;

	while (*f && *p) {
		f_delimiter = strchr(f, '/');
		if (!f_delimiter)
			f_delimiter = f + strlen(f);
		p_delimiter = strchr(p, '/');
		if (!p_delimiter)
			p_delimiter = p + strlen(p);
		if (*p == '\\' && *(p + 1) == '{')
			goto recursive;
		if (!file_matches_pattern(f, f_delimiter, p, p_delimiter))
			return false;
		f = f_delimiter;
		if (*f)
			f++;
		p = p_delimiter;
		if (*p)
			p++;
	}
	while (*p == '\\' && (*(p + 1) == '*' || *(p + 1) == '@'))
		p += 2;
	return !*f && !*p;
recursive:
	/* The pattern component is "\{" P "\}"; the caller's prefix made sure it follows a "/". */
	if (*(p - 1) != '/' || p_delimiter <= p + 3 || *p_delimiter != '/' || *(p_delimiter - 1) != '}' ||
	    *(p_delimiter - 2) != '\\')
		return false;
	if (failed->covers(p, f))
		return false;
	{
		// f moves in the loop, and the range noted as failed must begin where the search did.
		const char *const from = f;

		do {
			if (!file_matches_pattern(f, f_delimiter, p + 2, p_delimiter - 2))
				break;
			f = f_delimiter;
			if (!*f)
				break;
			f++;
			// After each repetition the rest of the pattern is tried first, and another component
			// is consumed only if that fails. At least one repetition is therefore required.
			if (path_matches_pattern2(f, p_delimiter + 1, failed))
				return true;
			f_delimiter = strchr(f, '/');
		} while (f_delimiter);
		failed->note(p, from, f);
	}
	return false;
}

} // namespace

extern "C" {

bool kagami_correct_word(const char *string)
{
	return correct_word2(string, strlen(string));
}

bool kagami_correct_path(const char *filename)
{
	return *filename == '/' && kagami_correct_word(filename);
}

// Looks only at the first word. A length under 3 is refused first, which excludes "<>" and keeps
// len - 2 positive.
bool kagami_domain_def(const unsigned char *buffer)
{
	const unsigned char *cp;
	int len;

	if (*buffer != '<')
		return false;
	cp = (const unsigned char *)strchr((const char *)buffer, ' ');
	if (!cp)
		len = strlen((const char *)buffer);
	else
		len = cp - buffer;
	if (len < 3 || buffer[len - 1] != '>')
		return false;
	return correct_word2((const char *)buffer + 1, len - 2);
}

// Expects one bracketed word followed by any number of words starting with '/', separated by
// single spaces, as in "<a> /b /c". With two spaces in a row the next word starts with a space and
// is refused.
bool kagami_correct_domain(const unsigned char *domainname)
{
	if (!domainname || !kagami_domain_def(domainname))
		return false;
	domainname = (const unsigned char *)strchr((const char *)domainname, ' ');
	if (!domainname)
		return true;
	while (true) {
		const unsigned char *cp;

		domainname++;
		if (*domainname != '/')
			return false;
		cp = (const unsigned char *)strchr((const char *)domainname, ' ');
		if (!cp)
			break;
		if (!correct_word2((const char *)domainname, cp - domainname))
			return false;
		domainname = cp;
	}
	return kagami_correct_word((const char *)domainname);
}

// Must run again whenever the name changes, as matching trusts these fields. const_len counts the
// text before the first wildcard, and escapes for literal bytes belong to it: "/a\040b\*" has 9
// characters and a const_len of 7, so it is patterned.
void kagami_fill_path_info(struct kagami_path_info *ptr)
{
	const char *name = ptr->name;
	const int len = strlen(name);
	int i = 0;

	while (true) {
		const char c = name[i];

		if (c == '\0')
			break;
		if (c == '\\') {
			if (name[i + 1] == '\\') {
				i += 2;
				continue;
			}
			if (is_byte_range(name + i + 1)) {
				i += 4;
				continue;
			}
			break;
		}
		i++;
	}
	ptr->const_len = i;
	ptr->is_dir = len && (name[len - 1] == '/');
	ptr->is_patterned = (ptr->const_len < len);
	ptr->hash = full_name_hash(nullptr, name, len);
}

// Cheap tests come first: equality for a pattern without wildcards, then the directory flag, then
// the literal prefix. Only what follows the prefix goes to the matcher. Both arguments must have
// been through kagami_fill_path_info.
bool kagami_path_matches_pattern(const struct kagami_path_info *filename, const struct kagami_path_info *pattern)
{
	const char *f = filename->name;
	const char *p = pattern->name;
	const int len = pattern->const_len;

	if (!pattern->is_patterned)
		return !kagami_pathcmp(filename, pattern);
	if (filename->is_dir != pattern->is_dir)
		return false;
	if (strncmp(f, p, len))
		return false;
	f += len;
	p += len;
	failed_searches failed;

	failed.valid = 0;
	return path_matches_pattern2(f, p, &failed);
}

// Returns 0 for equal names, like strcmp. Differing hashes settle it without reading the strings.
int kagami_pathcmp(const struct kagami_path_info *a, const struct kagami_path_info *b)
{
	return a->hash != b->hash || strcmp(a->name, b->name);
}

// Returns the radix so that kagami_print_ulong can write the number back as it was given: "0755"
// is octal 493, "0x1F" hexadecimal 31, and a lone "0" decimal. On failure, as for "0x" without
// digits, *str stays where it was.
u8 kagami_parse_ulong(unsigned long *result, char **str)
{
	const char *cp = *str;
	char *ep;
	int base = 10;

	if (*cp == '0') {
		char c = *(cp + 1);

		if (c == 'x' || c == 'X') {
			base = 16;
			cp += 2;
		} else if (c >= '0' && c <= '7') {
			base = 8;
			cp++;
		}
	}
	*result = simple_strtoul(cp, &ep, base);
	if (cp == ep)
		return KAGAMI_VALUE_TYPE_INVALID;
	*str = ep;
	switch (base) {
	case 16:
		return KAGAMI_VALUE_TYPE_HEXADECIMAL;
	case 8:
		return KAGAMI_VALUE_TYPE_OCTAL;
	default:
		return KAGAMI_VALUE_TYPE_DECIMAL;
	}
}

void kagami_print_ulong(char *buffer, int buffer_len, unsigned long value, u8 type)
{
	if (type == KAGAMI_VALUE_TYPE_DECIMAL)
		snprintf(buffer, buffer_len, "%lu", value);
	else if (type == KAGAMI_VALUE_TYPE_OCTAL)
		snprintf(buffer, buffer_len, "0%lo", value);
	else if (type == KAGAMI_VALUE_TYPE_HEXADECIMAL)
		snprintf(buffer, buffer_len, "0x%lX", value);
	else
		snprintf(buffer, buffer_len, "type(%u)", type);
}

// The token stays in the line's own buffer and lives only as long as that does. At the end of the
// line data rests on the terminator, so a further call returns an empty string.
char *kagami_read_token(struct kagami_acl_param *param)
{
	char *pos = param->data;
	char *del = strchr(pos, ' ');

	if (del)
		*del++ = '\0';
	else
		del = pos + strlen(pos);
	param->data = del;
	return pos;
}

// A single number is stored as a range with equal ends: "5" becomes 5 to 5, "10-20" becomes 10 to
// 20. Each end keeps its own radix.
bool kagami_parse_number_union(struct kagami_acl_param *param, struct kagami_number_union *ptr)
{
	char *data;
	u8 type;
	unsigned long v;

	memset(ptr, 0, sizeof(*ptr));
	if (param->data[0] == '@') {
		param->data++;
		ptr->group = kagami_get_group(param, KAGAMI_NUMBER_GROUP);
		return ptr->group != nullptr;
	}
	data = kagami_read_token(param);
	type = kagami_parse_ulong(&v, &data);
	if (type == KAGAMI_VALUE_TYPE_INVALID)
		return false;
	ptr->values[0] = v;
	ptr->value_type[0] = type;
	if (!*data) {
		ptr->values[1] = v;
		ptr->value_type[1] = type;
		return true;
	}
	if (*data++ != '-')
		return false;
	type = kagami_parse_ulong(&v, &data);
	// Refuses trailing characters and reversed ranges such as "20-10".
	if (type == KAGAMI_VALUE_TYPE_INVALID || *data || ptr->values[0] > v)
		return false;
	ptr->values[1] = v;
	ptr->value_type[1] = type;
	return true;
}

bool kagami_parse_name_union(struct kagami_acl_param *param, struct kagami_name_union *ptr)
{
	char *filename;

	// The '@' is dropped before the group lookup reads the name.
	if (param->data[0] == '@') {
		param->data++;
		ptr->group = kagami_get_group(param, KAGAMI_PATH_GROUP);
		return ptr->group != nullptr;
	}
	filename = kagami_read_token(param);
	if (!kagami_correct_word(filename))
		return false;
	ptr->filename = kagami_get_name(filename);
	return ptr->filename != nullptr;
}

// A domain name contains spaces itself, so it ends at the first space not followed by '/'. From
// "<a> /b read" it takes "<a> /b" and leaves data at "read". data advances even when the name is
// refused.
const struct kagami_path_info *kagami_get_domainname(struct kagami_acl_param *param)
{
	char *start = param->data;
	char *pos = start;

	while (*pos) {
		if (*pos++ != ' ' || *pos == '/')
			continue;
		*(pos - 1) = '\0';
		break;
	}
	param->data = pos;
	if (kagami_correct_domain((const unsigned char *)start))
		return kagami_get_name(start);
	return nullptr;
}

// Moves *src past the prefix only on a match, so callers can try several prefixes in turn.
bool kagami_str_starts(char **src, const char *find)
{
	const int len = strlen(find);
	char *tmp = *src;

	if (strncmp(tmp, find, len))
		return false;
	tmp += len;
	*src = tmp;
	return true;
}

// Squeezes each run of blanks, control and non-ASCII bytes into one space and drops those at
// either end. It can work in place because a space is written only where at least one byte was
// skipped, so dp doesn't overtake sp.
void kagami_normalize_line(unsigned char *buffer)
{
	unsigned char *sp = buffer;
	unsigned char *dp = buffer;
	bool first = true;

	while (*sp && (*sp <= ' ' || *sp >= 127))
		sp++;
	while (*sp) {
		if (!first)
			*dp++ = ' ';
		first = false;
		while (*sp > ' ' && *sp < 127)
			*dp++ = *sp++;
		while (*sp && (*sp <= ' ' || *sp >= 127))
			sp++;
	}
	*dp = '\0';
}

// A keyword counts at the start of the string or after a slash: "write" is found in "read/write"
// but not in "overwrite".
bool kagami_permstr(const char *string, const char *keyword)
{
	const char *cp = strstr(string, keyword);

	if (cp)
		return cp == string || *(cp - 1) == '/';
	return false;
}

const char *kagami_last_word(const char *name)
{
	const char *cp = strrchr(name, ' ');

	if (cp)
		return cp + 1;
	return name;
}

// Peels off seconds, minutes and hours, leaving whole days since 1970, from which years and then
// months are taken. The tables hold the days elapsed by the end of each month.
void kagami_convert_time(time64_t time64, struct kagami_time *stamp)
{
	static const u16 common[12] = { 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 };
	static const u16 leap[12] = { 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 };
	unsigned long time = time64;
	u16 y;
	u8 m;

	stamp->sec = time % 60;
	time /= 60;
	stamp->min = time % 60;
	time /= 60;
	stamp->hour = time % 24;
	time /= 24;
	for (y = 1970;; y++) {
		const unsigned short days = (y & 3) ? 365 : 366;

		if (time < days)
			break;
		time -= days;
	}
	const u16 *table = (y & 3) ? common : leap;
	for (m = 0; m < 11; m++) {
		if (time < table[m])
			break;
	}
	// Subtracts the days of the months already over. Day 59 of 1970 isn't below 31 or 59 but is
	// below 90, so m is 2 and 0 days remain; the increments below turn that into 1 March.
	if (m)
		time -= table[m - 1];
	stamp->year = y;
	stamp->month = ++m;
	stamp->day = ++time;
}

} // extern "C"
