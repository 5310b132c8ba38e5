/* Warnings and log lines the library code under test produced. */
#pragma once
#include <string>
#include <vector>

struct CapturedReport {
	std::string file; /* empty for log lines */
	int line;
	std::string text;
};

std::vector<CapturedReport> &captured_reports();
