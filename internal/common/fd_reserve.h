// One descriptor held back for the receivers. When the process runs out of
// descriptors (a flood of web clients), a receiver's reconnect gives the
// reserve up for its socket; listeners take it back before they accept
// again, so they never take the last one.
#pragma once

namespace corvane::common::fdreserve {

// Takes a descriptor into the reserve unless one is held; false when none
// could be had (the process is out of descriptors).
bool Hold();
// Gives the reserve up; false when none was held.
bool Release();

}  // namespace corvane::common::fdreserve
