/*
 * Scanners of the raw command line, for code that runs before any option
 * pass (or looks at a line no pass will see). They never write to the line
 * and never read past COMMAND_LINE_SIZE characters of it.
 */
#include <varno/init.h>
#include <varno/string.h>
#include <asm/cmdline.h>

/* Any control character counts as a separator, not only the white-space ones. */
static bool is_blank(char c)
{
	return (unsigned char)c <= ' ';
}

static bool at_end(const char *cmdline, size_t pos)
{
	return pos >= COMMAND_LINE_SIZE || cmdline[pos] == '\0';
}

/* Index of the next word start at or after pos, or COMMAND_LINE_SIZE when there is none. */
static size_t skip_blanks(const char *cmdline, size_t pos)
{
	while (!at_end(cmdline, pos) && is_blank(cmdline[pos]))
		pos++;
	return at_end(cmdline, pos) ? COMMAND_LINE_SIZE : pos;
}

static size_t skip_word(const char *cmdline, size_t pos)
{
	while (!at_end(cmdline, pos) && !is_blank(cmdline[pos]))
		pos++;
	return pos;
}

/*
 * Length of the prefix of the word at pos that equals option, or 0 when the
 * word does not start with the whole option.
 */
static size_t match_prefix(const char *cmdline, size_t pos, const char *option)
{
	size_t n = 0;

	while (option[n]) {
		if (at_end(cmdline, pos + n) || cmdline[pos + n] != option[n])
			return 0;
		n++;
	}
	return n;
}

/* 1-based position of the word equal to option, 0 when there is none, -1 without a line. */
extern "C" int cmdline_find_option_bool(const char *cmdline, const char *option)
{
	size_t pos = 0;

	if (!cmdline)
		return -1;
	for (;;) {
		size_t n;

		pos = skip_blanks(cmdline, pos);
		if (pos >= COMMAND_LINE_SIZE)
			return 0;
		n = match_prefix(cmdline, pos, option);
		/* The word must end right there; a word cut by the limit does not count. */
		if (n && pos + n < COMMAND_LINE_SIZE &&
		    (cmdline[pos + n] == '\0' || is_blank(cmdline[pos + n])))
			return (int)pos + 1;
		pos = skip_word(cmdline, pos);
	}
}

/*
 * Copies the value of the last option=value word into buffer (at most
 * bufsize - 1 bytes and a NUL; nothing when bufsize is 0). Returns the
 * value's full length, or -1 without a line or without such a word.
 */
extern "C" int cmdline_find_option(const char *cmdline, const char *option, char *buffer,
				   int bufsize)
{
	size_t pos = 0;
	size_t value = 0, value_len = 0;
	bool found = false;

	if (!cmdline)
		return -1;
	for (;;) {
		size_t n;

		pos = skip_blanks(cmdline, pos);
		if (pos >= COMMAND_LINE_SIZE)
			break;
		n = match_prefix(cmdline, pos, option);
		if (n && !at_end(cmdline, pos + n) && cmdline[pos + n] == '=') {
			found = true;
			value = pos + n + 1;
			value_len = skip_word(cmdline, value) - value;
		}
		pos = skip_word(cmdline, pos);
	}
	if (!found)
		return -1;

	if (bufsize > 0) {
		size_t copy = value_len < (size_t)bufsize - 1 ? value_len : (size_t)bufsize - 1;

		memcpy(buffer, cmdline + value, copy);
		buffer[copy] = '\0';
	}
	return (int)value_len;
}
