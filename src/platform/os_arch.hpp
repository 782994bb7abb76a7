#pragma once
// The operating system and processor architecture of the machine the program
// runs on, as the Info tab shows them: "linux/x86_64", "linux/aarch64".

#include <string>

namespace vantrel::platform {

// uname's system name in lower case, a slash, and its machine name;
// "unknown/unknown" when uname fails.
std::string os_arch();

}  // namespace vantrel::platform
