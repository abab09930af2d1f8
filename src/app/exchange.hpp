// One message exchange: read one request, run it, write one response.
#pragma once

#include "app/context.hpp"
#include "nativehost/io.hpp"
#include "protocol/envelope.hpp"

namespace mf::app {

// Reads one request from reader, executes it and writes the response to
// writer. Returns the exit status of the process: 0, or 1 when the response
// could not be written. At end of input before a request nothing is written
// and the update check runs instead; its network failure gives status 1.
int Receive(RunContext& context, nativehost::ByteReader& reader, nativehost::ByteWriter& writer);

// Writes one response framed in little-endian order.
Error send(nativehost::ByteWriter& writer, const protocol::ResponseCommand& response);

}  // namespace mf::app
