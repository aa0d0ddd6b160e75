#pragma once

// XML text for the property lists the product writes.

#include <string>
#include <string_view>

namespace ostra {

// Text with "&", "<" and ">" written as XML character entities (property
// list keys and strings).
std::string XmlEscape(std::string_view text);

}  // namespace ostra
