// The test plugin: speaks "plugin.v1.PluginService" from the plugin's side, driven by a script.
//
//   belmoric-testplugin
//   belmoric-testplugin --fd N --script PATH [--transcript PATH]
//
// Without arguments it runs as the agent starts plugins: our yamux server on its standard input
// and output, the script read from "testplugin.script" beside the path it was started by, and the
// transcript written to "testplugin.transcript" there; once the script is done it runs until the
// session ends (or for good after "ignore-eof"). With --fd it talks gRPC directly on a connected
// socket, and the transcript goes to the given file, else to standard error.
//
// The one-time password comes from BELMORIC_AGENT_OTP, as the agent hands it to its plugins.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "tests/testplugin/process_steps.h"
#include "tests/testplugin/script.h"
#include "tests/testplugin/stdio_session.h"
#include "tests/testplugin/transport.h"

namespace {

using belmoric::testplugin::ProcessSteps;
using belmoric::testplugin::StartupSnapshot;

int Usage() {
  std::cerr << "usage: belmoric-testplugin [--fd N --script PATH [--transcript PATH]]\n";
  return 2;
}

std::string OTP() {
  const char* otp = std::getenv("BELMORIC_AGENT_OTP");
  return otp ? otp : "";
}

// The directory of the path the process was started by, else of its executable.
std::string OwnDirectory(const char* argv0) {
  std::string path = argv0 ? argv0 : "";
  if (path.find('/') == std::string::npos) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    path = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "./";
  }
  return path.substr(0, path.rfind('/'));
}

int RunOverStdio(const char* argv0, const StartupSnapshot& startup) {
  // Once the agent has closed our input a write to the output must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string dir = OwnDirectory(argv0);
  std::ifstream script(dir + "/testplugin.script");
  if (!script) {
    std::cerr << "belmoric-testplugin: cannot read " << dir << "/testplugin.script\n";
    return 2;
  }
  std::ofstream transcript(dir + "/testplugin.transcript");
  auto session = belmoric::testplugin::StdioSession::Start();
  if (!session) {
    std::cerr << "belmoric-testplugin: " << session.error().Message() << '\n';
    return 2;
  }
  auto plugin = std::make_unique<belmoric::testplugin::TestPlugin>((*session)->Connect());
  ProcessSteps process(session->get(), &startup, dir);
  auto ran = belmoric::testplugin::RunScript(*plugin, script, transcript, OTP(), &process);
  if (ran) {
    (*session)->WaitEnd();
    if (process.ignore_end_of_input()) {
      std::cerr << "belmoric-testplugin: session ended; going on regardless" << std::endl;
      for (;;)
        ::pause();
    }
  } else {
    std::cerr << "belmoric-testplugin: " << ran.error().Message() << '\n';
  }
  // The channel goes before the session under it.
  plugin.reset();
  session->reset();
  return ran ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const StartupSnapshot startup = belmoric::testplugin::CaptureStartup(argc, argv);
  if (argc == 1) return RunOverStdio(argv[0], startup);

  int fd = -1;
  std::string script_path;
  std::string transcript_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--fd") {
      fd = std::atoi(argv[i + 1]);
    } else if (flag == "--script") {
      script_path = argv[i + 1];
    } else if (flag == "--transcript") {
      transcript_path = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if (fd < 0 || script_path.empty() || argc % 2 == 0) return Usage();

  std::ifstream script(script_path);
  if (!script) {
    std::cerr << "belmoric-testplugin: cannot read " << script_path << '\n';
    return 2;
  }
  std::ofstream transcript_file;
  if (!transcript_path.empty()) {
    transcript_file.open(transcript_path);
    if (!transcript_file) {
      std::cerr << "belmoric-testplugin: cannot write " << transcript_path << '\n';
      return 2;
    }
  }
  std::ostream& transcript = transcript_path.empty() ? std::cerr : transcript_file;

  auto transport = belmoric::testplugin::NewFdTransport(fd);
  belmoric::testplugin::TestPlugin plugin(transport->Connect());
  ProcessSteps process(nullptr, &startup, ".");
  auto ran = belmoric::testplugin::RunScript(plugin, script, transcript, OTP(), &process);
  if (!ran) {
    std::cerr << "belmoric-testplugin: " << ran.error().Message() << '\n';
    return 2;
  }
  return 0;
}
