#pragma once

// XML text of the property lists the product writes and reads.

#include <string>
#include <string_view>

namespace ostra {

// Text with "&", "<" and ">" written as XML character entities (property
// list keys and strings).
std::string XmlEscape(std::string_view text);

// The text that XML character data `text` stands for: the five predefined
// entities ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;") become their
// characters; any other "&" stays as it is.
std::string XmlUnescape(std::string_view text);

}  // namespace ostra
