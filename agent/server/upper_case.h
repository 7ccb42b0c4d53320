// ASCII upper-casing of byte strings, for comparisons that ignore case.
#ifndef ZAN_AGENT_UPPER_CASE_H_
#define ZAN_AGENT_UPPER_CASE_H_

#include <string>

// A copy of `text` with every byte passed through toupper(); the agent
// keeps the "C" locale, so only a to z change.
std::string upper_case(std::string text);

#endif  // ZAN_AGENT_UPPER_CASE_H_
