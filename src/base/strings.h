#pragma once
// Text helpers with the service's rules: white space and letter case are Unicode-aware.

#include <string>
#include <string_view>
#include <vector>

namespace veridy::base {

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// Unicode lower-casing (root locale).
std::string ToLower(std::string_view text);

// Unicode full case folding: two texts that differ only in letter case fold to the same bytes
// ("Straße" and "STRASSE" included). For matching names, never for display.
std::string FoldCase(std::string_view text);

// ASCII-only lower-casing, for protocol tokens (schemes, header names, methods).
std::string AsciiLower(std::string_view text);
bool AsciiEqualFold(std::string_view a, std::string_view b);
bool AsciiStartsWithFold(std::string_view text, std::string_view prefix);

std::vector<std::string> Split(std::string_view text, char sep);

// UTF-8 characters: every byte that does not continue a sequence.
std::size_t CountCharacters(std::string_view text);

// A C0 control character other than tab, or DEL: line breaks, bells and terminal escapes that
// have no place in a name and would break the lines of logs, exports and messages.
bool HasControlCharacter(std::string_view text);

// Escapes & < > " ' for HTML text and attributes.
std::string EscapeHtml(std::string_view text);
// The reverse of EscapeHtml, for a text escaped once already that is shown through a template
// which escapes it again.
std::string UnescapeHtml(std::string_view text);

}  // namespace veridy::base
