/*
 * The kernel log as a list of lines, for host fakes of printk: each call's
 * level prefix is read, continuation text joins the open line, and the text
 * is split at newlines. One recorder per test area.
 */
#pragma once
#include <cstdarg>
#include <string>
#include <vector>

struct HostLogLine {
	int level;        /* 0..7, -1 without a level */
	std::string text; /* without the newline */
	bool operator==(const HostLogLine &o) const { return level == o.level && text == o.text; }
};

class HostLogLines {
public:
	/* Formats with the kernel's own vsnprintf; returns what it returned. */
	int add(const char *fmt, va_list ap);
	const std::vector<HostLogLine> &lines() const { return lines_; }
	void clear()
	{
		lines_.clear();
		open_ = false;
	}

private:
	std::vector<HostLogLine> lines_;
	bool open_ = false;
};
