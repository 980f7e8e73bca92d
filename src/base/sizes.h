// The fixed sizes of send's own run: the names, addresses and paths it
// holds in buffers of a set length, as its callers have always seen them.
#pragma once

inline constexpr int kTextSize = 256;  // names, addresses, paths
