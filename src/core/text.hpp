// Trimming and letter case, each in the one form the callers agree on. The ASCII forms never look
// at the locale, so that command output and protocol text read the same on every computer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Removes ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return)
// from both ends: command output before it is compared.
std::string_view trimAsciiSpace(std::string_view s);

// Removes spaces and tabs from both ends, nothing else: the optional white space of a header
// field.
std::string_view trimBlanks(std::string_view s);

// Removes spaces, tabs, carriage returns and line feeds from both ends, but no vertical tab or
// form feed: a header line as it arrives with its line end.
std::string_view trimBlanksAndLineEnds(std::string_view s);

// True for the code points Unicode calls white space.
bool isUnicodeSpace(char32_t c);

// Removes white space as Unicode defines it from both ends of UTF-8 text; bytes that are no
// valid UTF-8 are kept as they are.
std::string trimUnicodeSpace(std::string_view s);

// ASCII lower case: only "A" to "Z" change; every other byte, UTF-8 included, stays.
char lowerAscii(char c);
std::string lowerAscii(std::string_view s);

// Spaces and tabs: the blanks of a shell's word splitting or of awk.
inline constexpr std::string_view kBlanks = " \t";
// Every ASCII white space character but the line feed: what separates the figures within one
// line of a command's table output.
inline constexpr std::string_view kLineSpace = " \t\r\v\f";

// The fields of a line separated by runs of the blanks (by default as a shell's word splitting
// or awk sees them); empty fields do not exist. Each field is a view into the line.
std::vector<std::string_view> blankSeparatedFields(std::string_view line,
                                                   std::string_view blanks = kBlanks);

// Equal apart from ASCII letter case.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Lower case of the letters of the Latin, Greek and Cyrillic scripts, enough to sort names as a
// person expects; other code points and invalid bytes stay as they are.
char32_t lowerUnicode(char32_t c);
std::string lowerUnicode(std::string_view s);

}  // namespace qv
