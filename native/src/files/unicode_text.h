// The few Unicode rules that paths and search texts follow: White_Space trimming, full
// lower-casing and cutting a text to a number of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmora {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end. Bytes that are not valid UTF-8
// are never trimmed.
std::string_view trim_white_space(std::string_view text);

// True when the text holds nothing but White_Space (or nothing at all).
bool is_blank(std::string_view text);

// Whether the character is cased (a letter with case, or one that case mapping treats
// so), and whether it is case-ignorable (word-internal punctuation, combining marks):
// the two properties that place a final sigma.
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);

// The Unicode lower-case form of valid UTF-8 `text` (full mapping: U+0130 becomes "i" and
// U+0307, a capital sigma that ends a word becomes the final sigma). Appends to `out`;
// ASCII runs take a fast path.
void append_lower(std::string_view text, std::string& out);
std::string to_lower(std::string_view text);

// The first `max_chars` scalar values of valid UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

}  // namespace pelmora
