#pragma once
// The free space a download or an installation leaves for the user: the
// smaller of 256 MiB and 5 % of the volume, so that a small or nearly full
// volume can still take a small package. One rule for the updater, the
// installers that pack builds and the publisher's check.
#include <cstdint>

inline constexpr std::uint64_t reserve_cap_bytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t reserve_volume_percent = 5;

// The reserve on a volume of volume_bytes; the cap when the size is unknown (0).
[[nodiscard]] constexpr std::uint64_t reserve_bytes(std::uint64_t volume_bytes) {
    if (volume_bytes == 0) return reserve_cap_bytes;
    // Divided first, as the installers' script computes it: no overflow, the same bytes.
    const std::uint64_t share = volume_bytes / 100 * reserve_volume_percent;
    return share < reserve_cap_bytes ? share : reserve_cap_bytes;
}
