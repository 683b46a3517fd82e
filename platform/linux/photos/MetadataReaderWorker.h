#pragma once
// The helper's side of the metadata reader protocol (MetadataReaderProtocol.h):
// greets, then answers one request at a time with `read` until its input
// ends. kelvane-metadata-reader runs it on its standard input and output.
//
// Blocking; not thread-safe (one loop per pair of descriptors). Budgets are
// the caller's: `read` is where the helper applies them.
#include "platform/linux/photos/MetadataReader.h"

namespace kv {

// The process exit status: 0 when the input ended (the application closed
// its end), 2 when a message could not be understood or an answer could not
// be written.
int serveMetadataRequests(int in, int out, const MetadataReadFunction& read);

}  // namespace kv
