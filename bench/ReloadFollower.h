#pragma once

#include <cstdint>

class MessageChannel;
class ScratchHome;

// A follower of the reload-latency benchmark runs in a worker process: it follows the file of
// home's store and tells the writer over its line, first kFollowerReady once it follows the file
// (kFollowerFailed when it cannot), then for each read of the file when it had the contents
// (CLOCK_MONOTONIC, ns) and the generation they carry. It leaves once it has read generation
// `last`, or when the writer hangs up (the writer sends nothing, so the line turns readable only
// then).
using Follower = int (*)(MessageChannel& line, const ScratchHome& home, std::int64_t last);

inline constexpr std::int64_t kFollowerReady = -2;
inline constexpr std::int64_t kFollowerFailed = -1;
