// Python string literals as the language reads them: the value of a literal
// token (prefixes, quotes, escape sequences), and docstring cleaning the way
// Python 3.11's inspect.cleandoc does it.
#pragma once

#include <string>
#include <string_view>

namespace brivet::python {

enum class LiteralKind { text, bytes, formatted };

struct StringLiteral {
  LiteralKind kind = LiteralKind::text;
  std::string value;  // decoded UTF-8 value; only filled for LiteralKind::text
};

// Decodes one literal token such as r'a\n', """doc""" or u"\u00e9".
// Unknown escapes stay as written; \N{...} names are kept literally.
StringLiteral decode_string_literal(std::string_view token);

// Expands tabs (8 columns), strips the first line's leading white space and
// the common indentation of the later non-blank lines, drops empty lines at
// both ends and joins with "\n".
std::string clean_docstring(std::string_view doc);

}  // namespace brivet::python
