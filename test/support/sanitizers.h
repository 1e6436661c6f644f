#pragma once

// Which sanitizers the tree is built with, for tests whose bounds they make meaningless (resident
// memory under AddressSanitizer's shadow memory and quarantine, say).

namespace portix::test {

// Whether this tree is built with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace portix::test
