#pragma once

// The free space a package download leaves on its volume: one rule, used by
// the updater's download and by the publisher's tool (the installers' size
// check, the bound that check reports). Portable: no system headers.

#include <cstdint>

// At most this much: enough for an installer to unpack a version of a common
// size and for the session's own writes (profile, browser cache, page file
// growth) to go on; the same order as the point at which Windows itself warns
// of low disk space.
inline constexpr std::uint64_t download_reserve_cap_bytes = std::uint64_t{256} << 20;

// The reserve on a volume of volume_bytes: the smaller of the cap and 5 % of
// the volume (rounded down), so that a small or nearly full volume can still
// take a small package (about 5 MiB on a 100 MiB volume). A size that cannot
// be read (negative) gives the cap.
[[nodiscard]] constexpr std::uint64_t download_reserve_bytes(std::int64_t volume_bytes) {
    if (volume_bytes < 0) return download_reserve_cap_bytes;
    const std::uint64_t twentieth = static_cast<std::uint64_t>(volume_bytes) / 20;
    return twentieth < download_reserve_cap_bytes ? twentieth : download_reserve_cap_bytes;
}
