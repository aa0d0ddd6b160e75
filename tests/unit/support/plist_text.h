// The frame of an XML property list as the launchd job writer lays it out,
// for byte-exact expectations: the prolog, then the body, then the end tag.
#pragma once

#include <string>
#include <string_view>

namespace ostra::testing_support {

inline std::string PlistDocument(std::string_view body) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n") +
         std::string(body) + "</plist>\n";
}

}  // namespace ostra::testing_support
