// The lane slot and shared tile bucket locks of every live processor are
// taken around a fork (pthread_atfork), so that a forked child never inherits
// one held by a worker thread it does not have: the next cached call of that
// lane, or frame_cache_results, would wait for it for ever.
//
// The fork waits for lane work in hand to leave its locks (one cached frame
// per lane at most); that work never needs the forking thread, which holds
// the interpreter lock when Python forks.
#pragma once

#include "engine/image_processor.h"

namespace etg {

// From the end of construction to release; both are harmless for a
// processor without lane slots, and untracking twice is harmless.
void track_fork_locks(ImageProcessor& processor);
void untrack_fork_locks(ImageProcessor& processor);

}  // namespace etg
