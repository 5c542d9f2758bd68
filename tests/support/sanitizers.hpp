// Whether this test binary runs under AddressSanitizer. ASan replaces the
// allocator and adds shadow memory and a quarantine, so what a test reads
// from the allocator's counters or a process's peak says nothing about our
// code there; such checks are skipped in that build.
#pragma once

namespace nolu::testing {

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

}  // namespace nolu::testing
