#pragma once

#include <string>

namespace belmoric::cron {

// A random (version 4) UUID in its 36-character lower-case text form: the identifier of a job.
std::string NewJobId();

}  // namespace belmoric::cron
