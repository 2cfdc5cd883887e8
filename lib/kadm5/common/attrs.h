// The principal attribute words of the administration tools ("allow_tix", "requires_preauth",
// ...). An "allow_" word stands for the inverse of a DISALLOW bit.
#ifndef KADM5_ATTRS_H
#define KADM5_ATTRS_H

#include <string>

#include "riv5/types.h"

namespace kadm5 {

// For "+word" / "-word": the bits to set and to clear. False for an unknown word.
bool attribute_word(const std::string &word, bool plus, riv5_flags *set, riv5_flags *clear);

// Applies a list of words separated by blanks, tabs or commas, each "+" or "-" and a word
// (a word without a sign counts as "+"). False on the first unknown word.
bool apply_attribute_words(const std::string &list, riv5_flags *flags, std::string *bad);

}  // namespace kadm5

#endif
