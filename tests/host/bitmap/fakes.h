#pragma once
extern unsigned int fake_random_value;
extern int fake_warnings;
