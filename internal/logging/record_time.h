#pragma once

#include <chrono>
#include <string>

namespace belmoric::logging {

// Appends a text line's time: RFC 3339 to the second in the host's zone, as
// base::AppendRFC3339 writes it. Records come many to the second, so each thread keeps the text
// of the last second it wrote and asks the zone again only when the second or the zone changes.
void AppendRecordTime(std::string& out, std::chrono::system_clock::time_point time);

}  // namespace belmoric::logging
