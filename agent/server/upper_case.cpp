/*
 * Upper-cases the by-value copy in place, widening through unsigned char because toupper is
 * undefined for negative values.
 */
#include "upper_case.h"

#include <cctype>

std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
