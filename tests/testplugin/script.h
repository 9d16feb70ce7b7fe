#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "internal/base/result.h"
#include "tests/testplugin/config_store_steps.h"
#include "tests/testplugin/process_steps.h"
#include "tests/testplugin/test_plugin.h"

namespace belmoric::testplugin {

// Runs a script of steps, one per line ("verb key=value ..."; "#" starts a comment), and writes
// one JSON line per step to `transcript`: {"step", "op", "code", "message"} and what the step
// observed. A step whose call fails is recorded and the script goes on; a line that cannot be
// understood ends the run with an error. `otp` is the password a "register" without otp= uses.
//
// Steps:
//   register [otp=T] [name=N] [version=V] [no_manifest] [policy=P] [restart_delay=S]
//   secret issued|none|<text>               what later calls present
//   publish exchange=E topic=T [payload=P] [payload_size=N] [payload_file=F] [meta.K=V ...]
//                                            payload_file: the file's bytes when the step runs
//   subscribe exchange=E topic=T            unsubscribe exchange=E topic=T
//   receive                                  opens the Receive stream (a new one, after an end)
//   receive-pause   receive-resume           stops and resumes reading it, as a plugin that
//                                            stalls; a read already asked for still completes
//   receive-end [timeout_ms=N]               waits for its end; records its status and how many
//                                            messages it delivered: {"received"}
//   expect-message [topic=PREFIX] [contains=TEXT] [timeout_ms=N]
//                                            the first message whose payload holds TEXT
//   rpc-open   rpc-pause   rpc-resume   rpc-close
//   rpc-handler exchange=E [method=M] [wildcard]
//   rpc-serve echo|ignore|error=<text>
//   rpc-request exchange=E method=M [payload=P] [timeout_ms=N] [renew_ms=R]
//                                            renew_ms: asks again every R ms while only the
//                                            agent's own failures (its time-out) have answered
//   rpc-oversized bytes=N                    a PLUGIN_REQUEST whose payload has N bytes
//   ready   start-failed [message=M]   drain [reason=R]
//   workload state=IDLE|BUSY|<number> [class=C] [detail=D]
//   sleep ms=N
// the steps of ConfigStoreSteps, RunRecordStep, RunHostTransitionStep, RunHexRequestStep and
// FloodSteps
// and, with `process`, those of ProcessSteps.
base::Result<> RunScript(TestPlugin& plugin, std::istream& script, std::ostream& transcript,
                         const std::string& otp, ProcessSteps* process = nullptr);

}  // namespace belmoric::testplugin
