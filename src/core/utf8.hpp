// UTF-8 one code point at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// What decodeUtf8 gives for a byte that starts no valid sequence.
inline constexpr char32_t notACharacter = 0xFFFFFFFF;

// Length of the valid UTF-8 sequence at s[i], 1 to 4 (strict: no overlong forms, no surrogates,
// nothing beyond U+10FFFF); 0 when the bytes there are no valid UTF-8, kUtf8CutOff when the text
// ends inside a sequence that its next bytes could still complete.
inline constexpr int kUtf8CutOff = -1;
int utf8SequenceLength(std::string_view s, std::size_t i);

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back as notACharacter with length 1.
char32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& len);

// Appends the code point's UTF-8 form.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace qv
