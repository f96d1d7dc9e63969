// How many database attachments this process holds, for the server's metrics. Counted by
// Connection as it attaches and detaches; lock-free, readable from any thread.
#pragma once

#include <cstdint>

namespace qor::db {

// Attachments open now.
std::int64_t OpenAttachments();
// Attachments made since the process started (reopenings included).
std::uint64_t AttachmentsMade();

}  // namespace qor::db
