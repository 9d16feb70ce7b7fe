// The test plugin: speaks "plugin.v1.PluginService" from the plugin's side, driven by a script.
//
//   belmoric-testplugin --fd N --script PATH [--transcript PATH]
//
// The one-time password comes from BELMORIC_AGENT_OTP, as the agent hands it to its plugins. The
// transcript (one JSON line per step) goes to the given file, else to standard error, so that
// standard output stays free for a transport on the process's stdio.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "tests/testplugin/script.h"
#include "tests/testplugin/transport.h"

namespace {

int Usage() {
  std::cerr << "usage: belmoric-testplugin --fd N --script PATH [--transcript PATH]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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

  const char* otp = std::getenv("BELMORIC_AGENT_OTP");
  auto transport = belmoric::testplugin::NewFdTransport(fd);
  belmoric::testplugin::TestPlugin plugin(transport->Connect());
  auto ran = belmoric::testplugin::RunScript(plugin, script, transcript, otp ? otp : "");
  if (!ran) {
    std::cerr << "belmoric-testplugin: " << ran.error().Message() << '\n';
    return 2;
  }
  return 0;
}
